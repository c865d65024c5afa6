// What the dashboard costs the browser over a large fleet: run by tests/browser/run.sh --scale
// against a node filled with `scaleFleet`. Prints first paint, the time to open the CRIT list,
// to scroll through it and to run one refresh cycle, and the longest task of the page's main
// thread while scrolling and refreshing. Exits 1 when that task reaches 200 ms or the page
// reports a problem. A measurement, not a test: ctest does not run it.
//
//   node scale.mjs HOSTS

import { afterMark, awaitFleet, gotoDashboard, launch, openPage, screenshot } from './harness.mjs';

const hosts = Number(process.argv[2] || 10000);
const LONG_TASK_BUDGET_MS = 200;
const lastHost = `node${String(hosts).padStart(5, '0')}`;

await awaitFleet(lastHost);
const browser = await launch();
const page = await openPage(browser);
await page.addInitScript(() => {
  window.hivrelLongTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.hivrelLongTasks.push({ start: e.startTime, ms: e.duration });
  }).observe({ type: 'longtask', buffered: true });
});

const now = () => page.evaluate(() => performance.now());
const lastMark = (name) => page.evaluate((n) => performance.getEntriesByName(n, 'mark').at(-1).startTime, name);
const longest = (from, to) => page.evaluate(([a, b]) =>
  Math.max(0, ...window.hivrelLongTasks.filter((t) => t.start + t.ms > a && t.start < b).map((t) => t.ms)), [from, to]);

const figures = {};
await gotoDashboard(page);
figures.firstPaintMs = await page.evaluate(() =>
  (performance.getEntriesByName('first-contentful-paint')[0] ?? performance.getEntriesByType('paint')[0])?.startTime);
figures.firstViewMs = await lastMark('hivrel:view');
figures.pageBytes = await page.evaluate(() => performance.getEntriesByType('navigation')[0].transferSize);

// Opening the CRIT list: from the click to the rendered first slice.
const openStart = await now();
await afterMark(page, 'hivrel:view', () => page.click('#tiles a.tile[data-s="2"]'));
figures.openCritMs = (await lastMark('hivrel:view')) - openStart;
const total = await page.evaluate(() => Number(document.querySelector('#pg-info').textContent.match(/of (\d+)/)[1]));
figures.critRows = total;

// Scrolling through it a screen at a time, each step waiting until rows fill the view.
const scrollStart = await now();
const steps = await page.evaluate(() => {
  const box = document.querySelector('#statusbox');
  return Math.ceil((box.scrollHeight - box.clientHeight) / box.clientHeight);
});
for (let i = 1; i <= steps; i++) {
  await page.evaluate((k) => { const box = document.querySelector('#statusbox'); box.scrollTop = k * box.clientHeight; }, i);
  await page.waitForFunction(() => {
    const box = document.querySelector('#statusbox');
    const r = box.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + 40, r.top + r.height / 2);
    return at && at.closest('#statusbox .row');
  });
}
await page.waitForFunction((n) => new RegExp(`–${n} of ${n}$`).test(document.querySelector('#pg-info').textContent), total);
const scrollEnd = await now();
figures.scrollThroughMs = scrollEnd - scrollStart;
figures.scrollSteps = steps;
figures.longestTaskScrollMs = await longest(scrollStart, scrollEnd);

// One live refresh cycle (every 10 s): from its request for the page to its mark.
await afterMark(page, 'hivrel:refresh', async () => {}, 15000);
const refreshEnd = await lastMark('hivrel:refresh');
const refreshStart = await page.evaluate((end) => {
  const pages = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/' && e.startTime < end);
  return pages.at(-1)?.startTime ?? end;
}, refreshEnd);
figures.refreshCycleMs = refreshEnd - refreshStart;
figures.longestTaskRefreshMs = await longest(refreshStart, refreshEnd);
await screenshot(page, 'scale-crit');

const round = (v) => (typeof v === 'number' ? Math.round(v * 10) / 10 : v);
console.log(`dashboard over ${hosts} hosts:`);
for (const [k, v] of Object.entries(figures)) console.log(`  ${k.padEnd(22)} ${round(v)}`);
const worst = Math.max(figures.longestTaskScrollMs, figures.longestTaskRefreshMs);
const problems = page.problems;
await browser.close();
if (problems.length) console.log('page problems:\n  ' + problems.join('\n  '));
if (worst >= LONG_TASK_BUDGET_MS) console.log(`longest task ${round(worst)} ms: over the ${LONG_TASK_BUDGET_MS} ms budget`);
process.exit(worst >= LONG_TASK_BUDGET_MS || problems.length ? 1 : 0);
