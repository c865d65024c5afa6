// The latency view against the test fleet's "RTT" lines: the map is drawn, the bad edges are
// listed, a click on a cell drills into the hosts around it, and the map follows the theme.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { api, awaitFleet, gotoDashboard, launch, openPage, replyTo } from './harness.mjs';

let browser;
before(async () => {
  await awaitFleet();
  browser = await launch();
});
after(() => browser?.close());

async function latencyView(page) {
  await replyTo(page, '/api/rttmap', { meta: 1 }, () => page.click('button.view[data-view="latency"]'));
  await page.waitForFunction(() => {
    const img = document.querySelector('#rttmap');
    return img && img.complete && img.naturalWidth > 0;
  });
}

// The CSS point of the centre of cell (r, c), given the map's pixels per cell.
const cellPoint = (page, r, c, px) => page.$eval('#rttmap', (img, [r, c, px]) => {
  const box = img.getBoundingClientRect();
  return { x: ((c + 0.5) * px * box.width) / img.naturalWidth, y: ((r + 0.5) * px * box.height) / img.naturalHeight };
}, [r, c, px]);

describe('latency view', () => {
  it('draws the map and lists the bad edges', async () => {
    const page = await openPage(browser);
    await gotoDashboard(page);
    await latencyView(page);
    const meta = await api('/api/rttmap?meta=1');
    assert.equal(await page.$eval('#rttmap', (img) => img.naturalWidth), meta.w * meta.px);
    assert.match(await page.$eval('#rttmap', (img) => img.getAttribute('src')), new RegExp(`^/api/rttmap\\?v=${meta.fp}$`));
    assert.ok(await page.locator('#latency').isVisible());
    assert.ok(await page.locator('#statusbox').isHidden());
    // The legend: the colour ramp (on the legend or inside it) and millisecond labels.
    assert.ok(await page.$eval('#rttlegend', (l) => [l, ...l.querySelectorAll('*')].some((e) =>
      getComputedStyle(e).backgroundImage.includes('linear-gradient'))));
    assert.match(await page.locator('#rttlegend').innerText(), /\d(\.\d+)?\s*(ms|µs|s)\b/);

    // web05 has a slow link to db1 and a dead one to db3, web09 a slow one to db2.
    await page.locator('#rttbad tr.edge').first().waitFor();
    const bad = await page.locator('#rttbad tr.edge').allInnerTexts();
    for (const [from, to] of [['web05', 'db1'], ['web05', 'db3'], ['web09', 'db2']]) {
      assert.ok(bad.some((t) => t.includes(from) && t.includes(to)), `${from} → ${to} in ${JSON.stringify(bad)}`);
    }
    assert.equal(bad.length, (await api('/api/rtt?bad=1')).length);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it('a click on a cell lists the edges around it', async () => {
    const page = await openPage(browser);
    await gotoDashboard(page);
    await latencyView(page);
    const meta = await api('/api/rttmap?meta=1');
    // The map's rows and columns are the hosts in natural order, as the fleet view sorts them.
    const hosts = (await api('/api/summary?start=0&count=100&sort=host&dir=1')).map((r) => r.host);
    const r = hosts.indexOf('web05'), c = hosts.indexOf('db1');
    assert.ok(r >= 0 && c >= 0);
    const point = await cellPoint(page, r, c, meta.px);
    const reply = await replyTo(page, '/api/rtt', { r, c }, () => page.locator('#rttmap').click({ position: point }));
    const drill = await reply.json();
    assert.ok(drill.from.includes('web05') && drill.to.includes('db1'));
    await page.locator('#rttdrill tr.edge').first().waitFor();
    const edges = await page.locator('#rttdrill tr.edge').allInnerTexts();
    assert.equal(edges.length, drill.edges.length);
    assert.ok(edges.some((t) => t.includes('web05') && t.includes('db1')), JSON.stringify(edges));
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it('in light mode the map is fetched in the light palette', async () => {
    const page = await openPage(browser);
    await page.addInitScript(() => localStorage.setItem('hivrel-theme', 'light'));
    await gotoDashboard(page);
    const image = page.waitForResponse((res) => {
      const u = new URL(res.url());
      return u.pathname === '/api/rttmap' && u.searchParams.get('theme') === 'light' && u.searchParams.has('v');
    });
    await latencyView(page);
    assert.equal((await image).headers()['content-type'], 'image/png');
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
