// The client as a front end loads it: a page on another origin imports /sdk/bridge.mjs from the bridge in
// headless Chromium (Debian's), reads the status, sells a receipt safely and reads a replay's mark.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { TestBridge } from './support/bridge.mjs';

let bridge;
let site;
let browser;

before(async () => {
  bridge = await TestBridge.create();
  // The front end's own site: one empty page, on a port (so an origin) of its own.
  site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>till</title><p>till</p>');
  });
  site.listen(0, '127.0.0.1');
  await once(site, 'listening');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  await bridge.start();
});

after(async () => {
  await browser?.close();
  site?.close();
  await bridge?.dispose();
});

test('a page on another origin imports the client from the bridge and sells a receipt', async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    const result = await page.evaluate(async (bridgeUrl) => {
      const { Bridge, OutcomeUnknownError } = await import(`${bridgeUrl}/sdk/bridge.mjs`);
      const bridge = new Bridge({ baseUrl: bridgeUrl, timeoutMs: 30000 });
      const status = await bridge.status();
      const sale = await bridge.sale([
        { export: 'prepare_Start', uniqueId: 'WEB-0001' },
        { export: 'prepare_ItemSale', json: { name: 'ŞEKER', price: 1250 } },
        { export: 'prepare_Payment', json: { type: 'card' } },
        { export: 'prepare_Close' },
      ]);
      // The replay mark is readable from this origin.
      const body = JSON.stringify({ export: 'FP3_Ping', signature: 'noargs' });
      const send = () =>
        fetch(`${bridgeUrl}/api/device/request`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Idempotency-Key': 'web-ping-1' },
          body,
        });
      await send();
      const again = await send();
      return {
        origin: location.origin,
        healthy: status.healthy,
        success: sale.success,
        codes: sale.result.returnCodes,
        replayed: again.headers.get('Idempotent-Replayed'),
        outcomeClass: typeof OutcomeUnknownError,
      };
    }, bridge.url);
    assert.notEqual(result.origin, bridge.url);
    assert.deepEqual(result, {
      origin: result.origin,
      healthy: true,
      success: true,
      codes: [0, 0, 0, 0],
      replayed: 'true',
      outcomeClass: 'function',
    });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
