// The client as a front end loads it: a page on another origin imports /sdk/bridge.mjs from the bridge in
// headless Chromium (Debian's), reads the status, sells a receipt safely and reads a replay's mark; a page
// reloaded during its sale resumes it and the register prints once; a page on an origin the bridge refuses
// is told so.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';
import { TestBridge, until } from './support/bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const SALE_EXPORT = 'Json_FP3_MultipleCommand';

let bridge;
let closed; // a bridge whose Server.AllowedOrigins does not name the page's site
let site;
let browser;

before(async () => {
  bridge = await TestBridge.create();
  closed = await TestBridge.create({ settings: { Server: { AllowedOrigins: ['https://pos.example.com'] } } });
  // The front end's own site: one empty page, on a port (so an origin) of its own, and the client as a
  // till that ships it with its own files serves it.
  const client = await fs.readFile(path.join(here, '../../clients/js/bridge.mjs'));
  site = http.createServer((req, res) => {
    if (req.url === '/bridge.mjs') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      res.end(client);
      return;
    }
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
  await Promise.all([bridge.start(), closed.start()]);
});

after(async () => {
  await browser?.close();
  site?.close();
  await Promise.all([bridge?.dispose(), closed?.dispose()]);
});

// A fresh browser profile with one page of the till's site open; `problems` collects the page's errors.
async function tillPage(run) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(String(e)));
    await page.goto(`http://127.0.0.1:${site.address().port}/`);
    await run(page);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
}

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

test('a page reloaded during its sale resumes it from localStorage, and the register prints once', async () => {
  await bridge.sim({ op: 'clearJournal' });
  await bridge.sim({ op: 'fault', export: SALE_EXPORT, delayMs: 3000, times: 1 });
  await tillPage(async (page) => {
    // The README's recipe: the prepared sale goes to localStorage before the first send.
    const key = await page.evaluate(async (bridgeUrl) => {
      const { Bridge } = await import(`${bridgeUrl}/sdk/bridge.mjs`);
      const bridge = new Bridge({ baseUrl: bridgeUrl });
      const prepared = bridge.prepareSale([
        { export: 'prepare_Start', uniqueId: 'WEB-RELOAD-1' },
        { export: 'prepare_ItemSale', json: { name: 'ŞEKER', price: 1250 } },
        { export: 'prepare_Payment', json: { type: 'cash', amount: 2000 } },
        { export: 'prepare_Close' },
      ]);
      localStorage.setItem('sale', JSON.stringify(prepared));
      bridge.send(prepared).then(() => localStorage.removeItem('sale'));
      return prepared.key;
    }, bridge.url);
    await until(async () => (await bridge.getJSON(`/api/calls/${key}`)).state === 'running', 'the sale to run');
    await page.reload();
    const resumed = await page.evaluate(async (bridgeUrl) => {
      const { Bridge } = await import(`${bridgeUrl}/sdk/bridge.mjs`);
      const stored = localStorage.getItem('sale');
      if (stored === null) return null;
      const prepared = JSON.parse(stored);
      const answer = await new Bridge({ baseUrl: bridgeUrl }).resume(prepared);
      localStorage.removeItem('sale');
      return { key: prepared.key, success: answer.success, ticket: answer.result.ticket, left: localStorage.getItem('sale') };
    }, bridge.url);
    assert.ok(resumed, 'the sale was not in localStorage after the reload');
    assert.equal(resumed.key, key);
    assert.equal(resumed.success, true);
    assert.match(resumed.ticket, /ŞEKER/);
    assert.equal(resumed.left, null);
  });
  assert.deepEqual((await bridge.journalExports()).filter((e) => e === SALE_EXPORT), [SALE_EXPORT]);
  const newest = await bridge.postJSON('/api/device/request', {
    export: 'Json_FP3_GetRecord',
    signature: 'intqueryjson',
    param: 0,
    json: { fields: ['uniqueId'] },
  });
  assert.equal(newest.result.uniqueId, 'WEB-RELOAD-1');
});

// Needs the bridge whose 403 for a refused origin names that origin in Access-Control-Allow-Origin.
test('a page on an origin the bridge refuses reads the refusal, and its sale is not sent', async () => {
  await tillPage(async (page) => {
    const result = await page.evaluate(async (bridgeUrl) => {
      // The bridge refuses this page its /sdk/bridge.mjs too: the client comes from the till's own site.
      const { Bridge, OriginNotAllowedError } = await import(`${location.origin}/bridge.mjs`);
      // Every request the page makes, and whether an answer came: the refusal is read from the request
      // itself, its preflight having passed, with no plain GET after a failed fetch.
      const asked = [];
      const fetching = (url, init) => {
        const request = `${init.method} ${new URL(url).pathname}`;
        return fetch(url, init).then(
          (response) => (asked.push(`${request} ${response.status}`), response),
          (error) => (asked.push(`${request} failed`), Promise.reject(error)),
        );
      };
      // A bound on the lost-answer questions, so that a refusal the page cannot read shows as such.
      const bridge = new Bridge({ baseUrl: bridgeUrl, outcomeTimeoutMs: 20000, fetch: fetching });
      const refusal = (e) => ({ kind: e instanceof OriginNotAllowedError ? 'OriginNotAllowedError' : e.name, status: e.status, message: e.message });
      const status = await bridge.status().then(() => 'answered', refusal);
      const sale = await bridge.sale([{ export: 'prepare_Start', uniqueId: 'WEB-REFUSED-1' }, { export: 'prepare_Close' }]).then(() => 'sold', refusal);
      return { status, sale, asked };
    }, closed.url);
    const refused = { kind: 'OriginNotAllowedError', status: 403, message: 'origin not allowed' };
    assert.deepEqual(result, { status: refused, sale: refused, asked: ['GET /api/status 403', 'POST /api/device/request 403'] });
  });
  assert.equal((await closed.journalExports()).filter((e) => e === SALE_EXPORT).length, 0);
  assert.match(await closed.sessionLog(), /WRN.*origin/);
});
