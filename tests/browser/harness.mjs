// What every browser test shares: the dashboard's address, a headless browser with a fresh
// profile, pages in contexts of their own that record every console error, uncaught exception
// and security-policy violation, waits on the page's own performance marks, and the JSON API
// read directly.
//
// The tests run inside the node's network namespace (tests/browser/run.sh), so the dashboard is
// at http://localhost:5580 for them and for the browser alike.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const BASE = process.env.HIVREL_DASHBOARD || 'http://localhost:5580';
export const ARTIFACTS =
  process.env.HIVREL_BROWSER_ARTIFACTS || fileURLToPath(new URL('../../build/browser-artifacts', import.meta.url));

const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// A browser with a fresh profile of its own (playwright-core makes one per launch and removes
// it on close).
export function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ARGS,
  });
}

// A page in a context of its own (its own storage), whose problems land in
// `page.problems`: console errors, uncaught exceptions and security-policy violations (reported
// from inside the page through a binding, which the policy does not govern). Closing the page
// closes its context.
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.on('close', () => context.close().catch(() => {}));
  // Every wait is for an event the page should bring within a second or two.
  page.setDefaultTimeout(10000);
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => page.problems.push(`uncaught: ${e.message}`));
  await page.exposeBinding('hivrelPolicyViolation', (_, text) => page.problems.push(`policy: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.hivrelPolicyViolation(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber}`));
  });
  return page;
}

// The number of marks of `name` the page has set so far.
export const markCount = (page, name) =>
  page.evaluate((n) => performance.getEntriesByName(n, 'mark').length, name);

// Runs `action` and waits until the page sets the mark `name` once more after it.
export async function afterMark(page, name, action, timeout = undefined) {
  const before = await markCount(page, name);
  await action();
  await page.waitForFunction(
    ([n, b]) => performance.getEntriesByName(n, 'mark').length > b, [name, before], { timeout });
}

// Loads the dashboard (`action` navigates: goto by default, or a reload) and waits for the new
// document's first view.
export async function gotoDashboard(page, action = () => page.goto(BASE + '/')) {
  await action();
  await page.waitForFunction(() => performance.getEntriesByName('hivrel:view', 'mark').length > 0);
}

// Waits for the reply to a request whose path is `route` and whose query holds every pair of
// `params`, while `action` runs; returns the reply.
export async function replyTo(page, route, params, action) {
  const matches = (r) => {
    const u = new URL(r.url());
    return u.pathname === route && Object.entries(params).every(([k, v]) => u.searchParams.get(k) === String(v));
  };
  const [reply] = await Promise.all([page.waitForResponse(matches), action()]);
  return reply;
}

// The row elements of the status box.
export const rows = (page, extra = '') => page.locator(`#statusbox .row${extra}`);

export async function api(pathAndQuery) {
  const r = await fetch(BASE + pathAndQuery, { cache: 'no-store' });
  if (!r.ok) throw new Error(`${pathAndQuery}: ${r.status} ${await r.text()}`);
  return r.json();
}

// Waits until the node's page shows the fed fleet: the store takes the reports at once, but the
// page is rendered at most every five seconds.
export async function awaitFleet(host = 'web01') {
  const deadline = Date.now() + 20000;
  for (;;) {
    const html = await (await fetch(BASE + '/', { cache: 'no-store' })).text();
    if (html.includes(host)) return;
    if (Date.now() > deadline) throw new Error(`the page never showed ${host}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}
