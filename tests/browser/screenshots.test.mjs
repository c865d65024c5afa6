// Screenshots of the summary, fleet, host and latency views in both themes, written to the
// artefacts folder for a person to look at; nothing compares them. Each view must still render
// cleanly on the way.

import assert from 'node:assert/strict';
import { after, before, it } from 'node:test';
import { afterMark, awaitFleet, gotoDashboard, launch, openPage, screenshot } from './harness.mjs';

let browser;
before(async () => {
  await awaitFleet();
  browser = await launch();
});
after(() => browser?.close());

for (const theme of ['dark', 'light']) {
  it(`summary, fleet, host and latency views in the ${theme} theme`, async () => {
    const page = await openPage(browser);
    await page.addInitScript((t) => localStorage.setItem('hivrel-theme', t), theme);
    await gotoDashboard(page);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), theme === 'light');
    await screenshot(page, `summary-${theme}`);

    await afterMark(page, 'hivrel:view', () => page.click('button.view[data-view="fleet"]'));
    await screenshot(page, `fleet-${theme}`);

    // db2 is folded into db1-3 in the pane: the search lists it alone.
    await page.fill('#search', 'db2');
    await afterMark(page, 'hivrel:view', () => page.click('#hostpane a[data-host="db2"]'));
    await page.fill('#search', '');
    await page.locator('#hostpane span.seg[data-nodes]').first().waitFor();
    await screenshot(page, `host-${theme}`);

    await page.click('button.view[data-view="latency"]');
    await page.waitForFunction(() => {
      const img = document.querySelector('#rttmap');
      return img && img.complete && img.naturalWidth > 0 && document.querySelector('#rttbad tr.edge');
    });
    await screenshot(page, `latency-${theme}`);
    assert.deepEqual(page.problems, []);
    await page.close();
  });
}
