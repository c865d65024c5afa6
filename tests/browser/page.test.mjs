// The dashboard page against a node holding the test fleet: it loads clean under its security
// policy, its panes and tiles show the fleet, its lists page and scroll, search narrows the
// panes, hosts and tests open their views, long values expand, and the theme survives a reload.
// Read-only: the operations are in ops.test.mjs.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { AMP_HOST, LONG_VALUE, SPACE_HOST, dbHosts, webHosts } from './fleet.mjs';
import { afterMark, api, awaitFleet, gotoDashboard, launch, openPage, replyTo, rows } from './harness.mjs';

let browser;
before(async () => {
  await awaitFleet();
  browser = await launch();
});
after(() => browser?.close());

// A page on the dashboard's start-up view; each test checks at its end that nothing went wrong.
async function dashboard() {
  const page = await openPage(browser);
  await gotoDashboard(page);
  return page;
}
async function done(page) {
  assert.deepEqual(page.problems, []);
  await page.close();
}

const visibleHosts = (page) =>
  page.locator('#hostpane a[data-host]:visible').evaluateAll((as) => as.map((a) => a.dataset.host));

describe('start-up view', () => {
  it('loads under its policy with the fleet in tiles, panes and the critical summary', async () => {
    const page = await dashboard();
    assert.equal(await page.title(), 'Hivrel');
    assert.ok(await page.$eval('#logo', (img) => img.complete && img.naturalWidth > 0), 'logo drawn');
    assert.equal(await page.locator('#nhosts').innerText(), String(webHosts.length + dbHosts.length + 3));
    const tiles = await page.$$eval('#tiles a.tile', (as) => as.map((a) => [a.dataset.s, Number(a.querySelector('b')?.textContent ?? a.textContent.match(/\d+/)?.[0])]));
    assert.deepEqual(tiles.map((t) => t[0]), ['0', '1', '2', 'ack']);
    // The node's own report adds lines of its own (failed RTT to the fed hosts after a minute),
    // so the counts are the API's; the fleet alone has five critical lines.
    const listed = async (status) => (await api(`/api/status?status=${status}&start=0&count=200`)).length;
    assert.equal(tiles[1][1], await listed('warning'));
    assert.equal(tiles[2][1], await listed('critical'));
    assert.ok(tiles[2][1] >= 5);
    assert.equal(await page.locator('button.view.on').getAttribute('data-view'), 'summary');

    // The web hosts fold into one segment; odd names are linked encoded and shown as they are.
    const segs = await page.$$eval('#hostpane span.seg[data-nodes]', (ss) => ss.map((s) => JSON.parse(s.dataset.nodes)));
    assert.ok(segs.some((s) => JSON.stringify(s) === JSON.stringify(webHosts)), JSON.stringify(segs));
    assert.match(await page.locator(`#hostpane a[data-host="${SPACE_HOST}"]`).getAttribute('href'), /host=cache\+1$/);
    assert.match(await page.locator(`#hostpane a[data-host="${AMP_HOST}"]`).getAttribute('href'), /host=r%26d-box$/);
    assert.equal(await page.locator(`#hostpane a[data-host="${AMP_HOST}"]`).innerText(), AMP_HOST);

    // The daemon's own metrics hide behind one fold chip.
    assert.ok(await page.locator('#testpane a.chip[data-test="http"]').isVisible());
    const fold = page.locator('#testpane .foldchip[data-fold="Hivrel."]');
    assert.match(await fold.innerText(), /^Hivrel\.\* \(\d+\)$/);
    assert.equal(await page.locator('#testpane a.chip[data-fold-member]:visible').count(), 0);
    await fold.click();
    assert.ok(await page.locator('#testpane a.chip[data-test="Hivrel.Version"]').isVisible());

    // The critical summary: identical lines of web13 and web14 grouped.
    assert.match(await page.locator('#crumb').innerText(), /Critical summary/);
    const http = page.locator('#statusbox .row.grow.crit', { hasText: 'connection refused' });
    assert.equal(await http.count(), 1);
    await done(page);
  });

  // The cycle runs on the page's own 10-second timer: a fake clock would hide the performance
  // marks the wait is for.
  it('keeps running clean through a live refresh cycle', async () => {
    const page = await dashboard();
    const pageAgain = page.waitForResponse((r) => new URL(r.url()).pathname === '/', { timeout: 15000 });
    await afterMark(page, 'hivrel:refresh', async () => {}, 15000);
    assert.equal((await pageAgain).status(), 200);
    assert.ok((await rows(page).count()) > 0);
    assert.match(await page.locator('#clock').innerText(), /^\d\d:\d\d:\d\d$/);
    await done(page);
  });
});

describe('lists', () => {
  it('each tile opens the lines of its status', async () => {
    const page = await dashboard();
    for (const [s, status, cls, host] of [['2', 'critical', 'crit', 'db2'], ['1', 'warning', 'warn', SPACE_HOST], ['0', 'ok', 'ok', SPACE_HOST]]) {
      const reply = await replyTo(page, '/api/status', { status, start: 0, count: 100 }, () =>
        afterMark(page, 'hivrel:view', () => page.click(`#tiles a.tile[data-s="${s}"]`)));
      const total = Number(reply.headers()['x-total-lines']);
      assert.ok(total > 0);
      assert.ok((await rows(page, `.${cls}`).count()) > 0, `${status} rows`);
      assert.equal(await rows(page).count(), await rows(page, `.${cls}`).count(), `only ${status} rows`);
      assert.ok(await rows(page, `[data-host="${host}"]`).count() > 0, `${host} listed under ${status}`);
      assert.match(await page.locator('#pg-info').innerText(), new RegExp(`^rows 1–\\d+ of ${total}$`));
    }
    await done(page);
  });

  it('scrolling and the pager load further slices and follow the position', async () => {
    const page = await dashboard();
    const first = await replyTo(page, '/api/status', { status: 'ok', start: 100 }, () =>
      page.click('#tiles a.tile[data-s="0"]'));
    const total = Number(first.headers()['x-total-lines']);
    assert.ok(total > 300, `the OK list runs to ${total} rows`);
    const box = page.locator('#statusbox');
    // The list is as tall as all its rows, though only those in view are drawn.
    assert.ok((await box.evaluate((b) => b.scrollHeight)) >= 23 * total);
    assert.ok((await rows(page).count()) < 100);

    // Scroll to row 250: the slice at 200 arrives and its rows are drawn.
    await replyTo(page, '/api/status', { status: 'ok', start: 200, count: 100 }, () =>
      box.evaluate((b) => { b.scrollTop = 250 * 23; }));
    await page.waitForFunction(() => /^rows 2\d\d–/.test(document.querySelector('#pg-info').textContent));
    assert.ok((await rows(page).count()) > 0);

    // The last page asks for the last slice and shows the list's end.
    await replyTo(page, '/api/status', { status: 'ok', start: Math.floor((total - 1) / 100) * 100 }, () =>
      page.click('#pager [data-pg="last"]'));
    await page.waitForFunction((n) => new RegExp(`–${n} of ${n}$`).test(document.querySelector('#pg-info').textContent), total);
    // And the first page brings the top back without asking again.
    await page.click('#pager [data-pg="first"]');
    await page.waitForFunction(() => /^rows 1–/.test(document.querySelector('#pg-info').textContent));
    assert.equal(await box.evaluate((b) => b.scrollTop), 0);
    await done(page);
  });

  it('a long value expands into the full value', async () => {
    const page = await dashboard();
    await afterMark(page, 'hivrel:view', () => page.click('#tiles a.tile[data-s="2"]'));
    const row = rows(page, '[data-host="db2"][data-test="replication"]');
    const cell = row.locator('[data-act="expand"]');
    assert.match(await cell.innerText(), /…$/);
    assert.ok(!(await row.innerText()).includes('restart after manual fix'));
    await replyTo(page, '/api/value', { host: 'db2', test: 'replication' }, () => cell.click());
    await page.locator('#statusbox div.vexp', { hasText: 'restart after manual fix' }).waitFor();
    assert.ok((await page.locator('#statusbox div.vexp').innerText()).includes(LONG_VALUE));
    await done(page);
  });
});

describe('search and navigation', () => {
  it('search narrows the host pane and the test chips, and clearing it restores them', async () => {
    const page = await dashboard();
    await replyTo(page, '/api/summary', {}, () => page.fill('#search', 'db'));
    await page.waitForFunction(() => !document.querySelector('#hostpane span.seg'));
    assert.deepEqual(await visibleHosts(page), dbHosts);
    assert.match(await page.locator('#testpane').innerText(), /no tests match/);

    await page.fill('#search', 'repl');
    await page.waitForFunction(() => document.querySelector('#hostpane').textContent.includes('no hosts match'));
    const chips = await page.locator('#testpane a.chip[data-test]:visible').evaluateAll((as) => as.map((a) => a.dataset.test));
    assert.deepEqual(chips, ['replication']);

    await page.fill('#search', '');
    await page.locator('#hostpane span.seg[data-nodes]').first().waitFor();
    assert.ok(await page.locator('#testpane a.chip[data-test="http"]').isVisible());
    await done(page);
  });

  it('a host link opens the host view and a test chip the test view', async () => {
    const page = await dashboard();
    await replyTo(page, '/api/host', { host: AMP_HOST }, () =>
      afterMark(page, 'hivrel:view', () => page.click(`#hostpane a[data-host="${AMP_HOST}"]`)));
    assert.ok((await rows(page, `[data-host="${AMP_HOST}"]`).count()) >= 3);
    assert.equal(await page.locator(`#statusbox .row[data-host]:not([data-host="${AMP_HOST}"])`).count(), 0);
    assert.ok(await rows(page, '.crit[data-test="backup"]').isVisible());
    assert.match(await page.locator('#crumb').innerText(), /r&d-box/);
    assert.ok(await page.locator('#hostops [data-act="ackhost"]').isVisible());
    assert.ok(await page.locator('#hostops [data-act="remove"]').isVisible());
    assert.equal(await page.locator('button.view.on').getAttribute('data-view'), 'hosts');

    await replyTo(page, '/api/test', { test: 'replication' }, () =>
      afterMark(page, 'hivrel:view', () => page.click('#testpane a.chip[data-test="replication"]')));
    const text = await page.locator('#statusbox').innerText();
    for (const want of ['db1', 'db3', 'lag 12 s', 'primary']) assert.ok(text.includes(want), want);
    assert.ok(await page.locator('#hostops').isHidden());
    assert.equal(await page.locator('button.view.on').getAttribute('data-view'), 'tests');

    // A host link inside a list row leads to that host as well.
    await replyTo(page, '/api/host', { host: 'db3' }, () =>
      afterMark(page, 'hivrel:view', () => page.locator('#statusbox a[data-host="db3"]').first().click()));
    assert.ok((await rows(page, '[data-host="db3"][data-test="replication"].warn').count()) === 1);
    await done(page);
  });

  it('the fleet view lists every host, a row per host', async () => {
    const page = await dashboard();
    const reply = await replyTo(page, '/api/summary', { sort: 'host', dir: 1, count: 100 }, () =>
      afterMark(page, 'hivrel:view', () => page.click('button.view[data-view="fleet"]')));
    assert.equal(Number(reply.headers()['x-total-lines']), webHosts.length + dbHosts.length + 3);
    assert.ok((await rows(page, '.frow').count()) > 0);
    assert.equal(await rows(page, '.frow').first().getAttribute('data-host'), SPACE_HOST);
    assert.equal(await rows(page, '.frow.crit[data-host="db2"]').count(), 1);
    await done(page);
  });
});

describe('theme', () => {
  it('the toggle switches to light and the choice survives a reload', async () => {
    const page = await dashboard();
    const theme = page.locator('#theme');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), false);
    assert.equal(await theme.getAttribute('title'), 'Switch to light mode');
    await theme.click();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('hivrel-theme')), 'light');
    assert.equal(await theme.getAttribute('title'), 'Switch to dark mode');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);

    await gotoDashboard(page, () => page.reload());
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
    assert.equal(await page.locator('#theme').getAttribute('title'), 'Switch to dark mode');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bg);

    await page.locator('#theme').click();
    assert.equal(await page.evaluate(() => localStorage.getItem('hivrel-theme')), 'dark');
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bg);
    await done(page);
  });
});
