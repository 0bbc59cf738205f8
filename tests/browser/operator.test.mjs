// What a shop's limits do in a real browser, and the device queue in the dashboard's toolbar.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Bridge, freePort } from './support/bridge.mjs';
import { eventually, launchBrowser, withPage } from './support/dashboard.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A web server on 127.0.0.1 that serves one empty page: the origin a test page runs under.
async function pageServer(host) {
  const port = await freePort();
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>page</title>');
  });
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return { origin: `http://${host}:${port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// A plain cross-origin POST as any page can send it: a text/plain body needs no preflight.
function postFromPage(page, url, body, type = 'text/plain') {
  return page.evaluate(
    async ({ url, body, type }) => {
      try {
        const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': type }, body });
        return { status: response.status, text: await response.text() };
      } catch (err) {
        return { error: String(err) };
      }
    },
    { url, body, type },
  );
}

const simControl = (bridge, op) =>
  bridge.postJSON('/api/device/request', { export: 'Sim_Control', signature: 'queryjson', json: op });

describe('Server.AllowedOrigins naming only the till', () => {
  let bridge;
  let till;
  let other;
  before(async () => {
    till = await pageServer('localhost');
    other = await pageServer('127.0.0.1');
    bridge = await Bridge.create({ server: { AllowedOrigins: [till.origin] } });
    await bridge.start();
  });
  after(async () => {
    await bridge?.dispose();
    await till?.close();
    await other?.close();
  });

  test('a page from another local origin cannot reach the register; the till can', () =>
    withPage(browser, async (page) => {
      await simControl(bridge, { op: 'clearJournal' });
      const sale = JSON.stringify({ export: 'FP3_Echo', signature: 'simple' });

      await page.goto(other.origin + '/');
      // The refusal names the page's origin, so the page reads why, with or without a preflight first.
      for (const type of ['text/plain', 'application/json']) {
        const refused = await postFromPage(page, bridge.url + '/api/device/request', sale, type);
        assert.deepEqual(refused, { status: 403, text: '{"error":"origin not allowed","success":false}\n' }, type);
      }
      const journal = await simControl(bridge, { op: 'journal' });
      assert.deepEqual(journal.result.calls, []);
      await eventually(() =>
        assert.match(
          bridge.output,
          new RegExp(`Refused POST /api/device/request from origin ${other.origin}: not in Server\\.AllowedOrigins`),
        ),
      );

      await page.goto(till.origin + '/');
      const served = await postFromPage(page, bridge.url + '/api/device/request', sale);
      assert.equal(served.status, 200, JSON.stringify(served));
      assert.equal(JSON.parse(served.text).success, true);
      const after = await simControl(bridge, { op: 'journal' });
      assert.deepEqual(
        after.result.calls.map((c) => c.export),
        ['FP3_Echo'],
      );
    }));

  test('the dashboard served by the bridge itself keeps its status and live log', () =>
    withPage(browser, async (page) => {
      await page.goto(bridge.url + '/');
      await eventually(async () => {
        const seen = await page.evaluate(() => ({
          text: document.getElementById('status-text').textContent,
          ws: document.getElementById('ws-indicator').className,
        }));
        assert.deepEqual(seen, { text: 'Hazir', ws: 'ws-indicator connected' });
      });
    }));
});

describe('the device queue in the toolbar', () => {
  let bridge;
  before(async () => {
    bridge = await Bridge.create();
    await bridge.start();
  });
  after(async () => {
    await bridge?.dispose();
  });

  const queueText = (page) => page.evaluate(() => document.getElementById('queue-indicator').textContent);

  test('shows the waiting count, and the call the register is busy with', () =>
    withPage(browser, async (page) => {
      await page.goto(bridge.url + '/');
      await eventually(async () => assert.equal(await queueText(page), 'Kuyruk: 0'));

      await simControl(bridge, { op: 'fault', export: 'FP3_Echo', times: 1, delayMs: 8000 });
      const slow = bridge.postJSON('/api/device/request', { export: 'FP3_Echo', signature: 'simple' });
      await eventually(async () => assert.match(await queueText(page), /^Kuyruk: 0 \u00b7 FP3_Echo \d+,\d s$/), {
        timeout: 7000,
      });
      await slow;
      await eventually(async () => assert.equal(await queueText(page), 'Kuyruk: 0'), { timeout: 7000 });
    }));
});
