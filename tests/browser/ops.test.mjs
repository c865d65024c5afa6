// Operations from the page, checked through the JSON API: an acknowledgement with a comment
// and its withdrawal, a cancelled dialog that sends nothing, and a removal that hides a host.
// These change the node's store, so this file runs last.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ACK_HOST, ACK_TEST, REMOVE_HOST, webHosts } from './fleet.mjs';
import { afterMark, api, awaitFleet, gotoDashboard, launch, openPage, replyTo, rows } from './harness.mjs';

let browser;
before(async () => {
  await awaitFleet();
  browser = await launch();
});
after(() => browser?.close());

const hostRow = async (host, test) => (await api(`/api/host?host=${encodeURIComponent(host)}`)).find((r) => r.test === test);
const ackGroups = async () => (await api('/api/status?status=ack')).groups ?? [];

// Answers the open dialog: `text` typed into the comment field when given.
async function confirm(page, text) {
  await page.locator('#dlg').waitFor({ state: 'visible' });
  if (text !== undefined) await page.fill('#dlg-input', text);
  await page.click('#dlg-ok');
}

describe('acknowledgements', () => {
  it('an ACK with a comment reaches the API and the page, and its withdrawal clears both', async () => {
    const page = await openPage(browser);
    await gotoDashboard(page);
    await afterMark(page, 'hivrel:view', () => page.click('#tiles a.tile[data-s="2"]'));
    const row = rows(page, `[data-host="${ACK_HOST}"][data-test="${ACK_TEST}"]`);
    const ack = row.locator('[data-act="ack"]');

    // Escape closes the dialog and nothing is sent.
    const sent = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname.startsWith('/api/ack')) sent.push(r.url()); });
    await ack.click();
    await page.locator('#dlg').waitFor({ state: 'visible' });
    assert.ok(await page.locator('#dlg-input').isVisible(), 'an ACK asks for a comment');
    await page.keyboard.press('Escape');
    await page.locator('#dlg').waitFor({ state: 'hidden' });
    assert.deepEqual(sent, []);

    const reply = await replyTo(page, '/api/ack', {}, async () => {
      await ack.click();
      await confirm(page, 'TICKET-42 router swap');
    });
    assert.equal(reply.status(), 200);
    assert.deepEqual(JSON.parse(reply.request().postData()), { host: ACK_HOST, test: ACK_TEST, comment: 'TICKET-42 router swap' });
    assert.equal((await hostRow(ACK_HOST, ACK_TEST)).ack, 'TICKET-42 router swap');
    const group = (await ackGroups()).find((g) => g.test === ACK_TEST);
    assert.deepEqual(group?.acks, ['TICKET-42 router swap']);

    // The page reloads its view at once: the row is gone from the critical list.
    await page.waitForFunction(([h, t]) => !document.querySelector(`#statusbox .row[data-host="${h}"][data-test="${t}"]`), [ACK_HOST, ACK_TEST]);
    await afterMark(page, 'hivrel:view', () => page.click('#tiles a.tile[data-s="ack"]'));
    assert.ok((await page.locator('#statusbox').innerText()).includes('TICKET-42 router swap'));

    // Withdrawn from the host view after a confirmation without a comment.
    await replyTo(page, '/api/host', { host: ACK_HOST }, () => page.locator(`#hostpane a[data-host="${ACK_HOST}"], #statusbox a[data-host="${ACK_HOST}"]`).first().click());
    await page.waitForFunction((h) => document.querySelector(`#statusbox .row[data-host="${h}"]`), ACK_HOST);
    const unack = await replyTo(page, '/api/unack', {}, async () => {
      await rows(page, `[data-test="${ACK_TEST}"]`).locator('[data-act="unack"]').click();
      await page.locator('#dlg').waitFor({ state: 'visible' });
      assert.ok(await page.locator('#dlg-input').isHidden(), 'a withdrawal only asks for a confirmation');
      await page.keyboard.press('Enter');
    });
    assert.equal(unack.status(), 200);
    assert.equal((await hostRow(ACK_HOST, ACK_TEST)).ack, undefined);
    assert.equal((await ackGroups()).length, 0);
    await rows(page, `.crit[data-test="${ACK_TEST}"]`).waitFor();
    // The tiles come with the server's page, rendered at most every five seconds, so they may
    // follow only with the next refresh cycle.
    await page.waitForFunction(() => /\b0\b/.test(document.querySelector('#tiles a.tile[data-s="ack"]').textContent), null, { timeout: 20000 });
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});

describe('removal', () => {
  it('REMOVE in the host view hides the host from the API and the host pane', async () => {
    const page = await openPage(browser);
    await gotoDashboard(page);
    await page.fill('#search', REMOVE_HOST);
    await replyTo(page, '/api/host', { host: REMOVE_HOST }, () => page.click(`#hostpane a[data-host="${REMOVE_HOST}"]`));
    await page.fill('#search', '');
    const reply = await replyTo(page, '/api/remove', {}, async () => {
      await page.click('#hostops [data-act="remove"]');
      await confirm(page, 'decommissioned');
    });
    assert.equal(reply.status(), 200);
    assert.deepEqual(JSON.parse(reply.request().postData()), { host: REMOVE_HOST, comment: 'decommissioned' });

    const hosts = (await api('/api/summary?start=0&count=100')).map((r) => r.host);
    assert.ok(!hosts.includes(REMOVE_HOST));
    assert.ok(hosts.includes(webHosts[0]));
    // The panes are rendered again without it: the web range now ends one host earlier. The
    // server renders its page at most every five seconds, so this may take a refresh cycle.
    await page.waitForFunction((h) => [...document.querySelectorAll('#hostpane span.seg[data-nodes]')].some((s) => {
      const nodes = JSON.parse(s.dataset.nodes);
      return nodes.includes('web01') && !nodes.includes(h);
    }), REMOVE_HOST, { timeout: 20000 });
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
