// The JavaScript client against the real bridge and its simulator: every method, and the safe retry of a
// sale whose answer was lost, whose bridge stopped and started again, or whose bridge was killed.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Bridge, BridgeError, OutcomeUnknownError } from '../../clients/js/bridge.mjs';
import { TestBridge, until } from './support/bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SALE_EXPORT = 'Json_FP3_MultipleCommand';

const commands = (uniqueId) => [
  { export: 'prepare_Start', uniqueId },
  { export: 'prepare_ItemSale', json: { name: 'ŞEKER', price: 1250, quantity: 2 } },
  { export: 'prepare_Payment', json: { type: 'cash', amount: 5000 } },
  { export: 'prepare_Close' },
];
// The body the client sends for a sale: the same bytes under the same key are a repeat.
const saleBody = (list) => JSON.stringify({ export: SALE_EXPORT, signature: 'batch', commands: list });

let bridge;

// A client whose POSTs are counted, so a test can tell how often a request was really sent.
function countingClient(options) {
  const sent = [];
  const client = new Bridge({
    baseUrl: bridge.url,
    pollMs: 100,
    ...options,
    fetch: (url, init) => {
      if (init.method === 'POST') sent.push({ url, key: init.headers['Idempotency-Key'], body: init.body });
      return fetch(url, init);
    },
  });
  return { client, sent };
}

async function saleCalls() {
  return (await bridge.journalExports()).filter((e) => e === SALE_EXPORT).length;
}

async function waitBusy() {
  await until(async () => (await (await fetch(`${bridge.url}/api/queue`)).json()).busy, 'the register to be busy');
}

before(async () => {
  bridge = await TestBridge.create();
  await bridge.start();
});

after(async () => {
  await bridge?.dispose();
});

test('the bridge serves this very module, as JavaScript any origin may read', async () => {
  const response = await fetch(`${bridge.url}/sdk/bridge.mjs`, { headers: { Origin: 'http://pos.example' } });
  assert.equal(response.status, 200);
  assert.equal(response.headers.get('content-type'), 'text/javascript; charset=utf-8');
  assert.equal(response.headers.get('access-control-allow-origin'), '*');
  assert.equal(await response.text(), await fs.readFile(path.join(here, '../../clients/js/bridge.mjs'), 'utf8'));
});

test('every method answers as the bridge does', async () => {
  const client = new Bridge({ baseUrl: bridge.url });
  assert.equal(new Bridge().baseUrl, 'http://localhost:5150');

  const status = await client.status();
  assert.equal(status.healthy, true);
  assert.match(status.hTrx, /^0x[0-9A-F]{16}$/);
  const diagnose = await client.diagnose();
  assert.ok(Array.isArray(diagnose.recentRequests));
  assert.deepEqual(await client.init(), { handle: status.deviceHandle, returnCode: '0x00000000', success: true });
  assert.equal((await client.init({ interfaceId: 'COM1' })).success, true);
  assert.deepEqual(await client.queue(), { busy: false, oldestWaitingMs: null, running: null, waiting: 0 });

  const ping = await client.call({ export: 'FP3_Ping', signature: 'noargs' });
  assert.equal(ping.success, true);
  assert.equal(ping.returnCode, '0x00000000');
  // A register that refuses is an answer, not an error.
  const close = await client.call({ export: 'FP3_Close', signature: 'trxticket' });
  assert.equal(close.success, false);
  assert.notEqual(close.returnCode, '0x00000000');

  // The bridge's refusals become BridgeError with the status and the bridge's JSON error.
  const refusals = [
    [{ export: 'FP3_NoSuchExport', signature: 'noargs' }, 404, 'export not found in DLL: FP3_NoSuchExport'],
    [{ export: 'FP3_Ping' }, 400, "Missing 'export' and/or 'signature' field"],
    ['not json', 400, 'Invalid JSON'],
  ];
  for (const [request, status, error] of refusals) {
    await assert.rejects(client.call(request), (e) => {
      assert.ok(e instanceof BridgeError && !(e instanceof OutcomeUnknownError), String(e));
      assert.equal(e.status, status);
      assert.equal(e.body.error, error);
      return true;
    });
  }
  await assert.rejects(new Bridge({ baseUrl: 'http://127.0.0.1:9' }).status(), (e) => e instanceof BridgeError && e.status === 0);

  const answer = await client.sale(commands('CLIENT-0001'));
  assert.equal(answer.success, true, JSON.stringify(answer));
  assert.deepEqual(answer.result.returnCodes, [0, 0, 0, 0]);
  assert.match(answer.result.ticket, /ŞEKER/);
  assert.equal(await client.callState('never-sent'), null);

  const keyed = await client.call({ export: 'FP3_Ping', signature: 'noargs' }, { idempotencyKey: 'client-ping-1' });
  const state = await client.callState('client-ping-1');
  assert.equal(state.state, 'finished');
  assert.deepEqual(state.answer, keyed);
});

test('the live log: entries as they come, and nothing after stop', async () => {
  const client = new Bridge({ baseUrl: bridge.url });
  const messages = [];
  let opened = 0;
  const stop = client.logs((entry) => messages.push(entry), { onOpen: () => opened++ });
  await until(async () => opened === 1, 'the live log to open');
  const { requestId } = await client.call({ export: 'FP3_Ping', signature: 'noargs' });
  await until(async () => messages.some((m) => m.message.includes(`[req=${requestId}] >> FP3_Ping`)), 'the request in the live log');
  assert.ok(messages.every((m) => ['DBG', 'INF', 'WRN', 'ERR', 'CRT'].includes(m.level) && m.time));
  stop();
  const count = messages.length;
  await client.call({ export: 'FP3_Ping', signature: 'noargs' });
  await client.status();
  assert.equal(messages.length, count);
});

test('a lost answer: the client learns the outcome, and two sends make one native call', async () => {
  await bridge.sim({ op: 'clearJournal' });
  await bridge.sim({ op: 'fault', export: SALE_EXPORT, delayMs: 3000, times: 1 });
  const { client, sent } = countingClient({ timeoutMs: 1000 });
  const list = commands('CLIENT-LOST-1');
  const key = 'client-lost-answer-1';
  const first = await client.sale(list, { idempotencyKey: key });
  assert.equal(first.success, true, JSON.stringify(first));
  // The time-out lost the first answer; the client asked about the key and did not send again.
  assert.equal(sent.length, 1);
  // A second send under the key, as a reloaded tab would make it, gets the same answer without a call.
  const second = await client.sale(list, { idempotencyKey: key });
  assert.equal(sent.length, 2);
  assert.deepEqual(second, first);
  assert.equal(await saleCalls(), 1);

  // Byte for byte: the answer the bridge kept is what the client returned.
  const replay = await fetch(`${bridge.url}/api/device/request`, {
    method: 'POST',
    headers: { 'Idempotency-Key': key },
    body: saleBody(list),
  });
  assert.equal(replay.headers.get('idempotent-replayed'), 'true');
  assert.equal(await replay.text(), JSON.stringify(first) + '\n');
  assert.equal(await saleCalls(), 1);
});

test('a sale sent while the bridge is away goes again, once, when it says it never saw the key', async () => {
  const { client, sent } = countingClient({ timeoutMs: 2000 });
  await bridge.stop();
  const pending = client.sale(commands('CLIENT-AWAY-1'));
  await until(async () => sent.length === 1, 'the first send');
  await bridge.start();
  const answer = await pending;
  assert.equal(answer.success, true, JSON.stringify(answer));
  assert.equal(sent.length, 2);
  assert.equal(sent[0].key, sent[1].key);
  assert.equal(sent[0].body, sent[1].body);
  assert.equal(await saleCalls(), 1);
});

test('a bridge stopped and started again during a keyed sale: the stored answer, sent once', async () => {
  await bridge.sim({ op: 'fault', export: SALE_EXPORT, delayMs: 3000, times: 1 });
  const { client, sent } = countingClient({ timeoutMs: 1000 });
  const logClient = new Bridge({ baseUrl: bridge.url });
  let opened = 0;
  const stopLogs = logClient.logs(() => {}, { onOpen: () => opened++ });
  try {
    await until(async () => opened === 1, 'the live log to open');
    const pending = client.sale(commands('CLIENT-RESTART-1'));
    await waitBusy();
    await bridge.stop();
    await bridge.start();
    const answer = await pending;
    assert.equal(answer.success, true, JSON.stringify(answer));
    assert.equal(sent.length, 1);
    const state = await client.callState(sent[0].key);
    assert.equal(state.state, 'finished');
    assert.deepEqual(state.answer, answer);
    // The live log came back by itself, after its two seconds.
    await until(async () => opened === 2, 'the live log to reconnect');
  } finally {
    stopLogs();
  }
});

test('a bridge killed during a keyed sale: outcome unknown, never sent again', async () => {
  await bridge.sim({ op: 'fault', export: SALE_EXPORT, delayMs: 5000, times: 1 });
  const { client, sent } = countingClient({ timeoutMs: 1000 });
  const pending = client.sale(commands('CLIENT-KILL-1'));
  const outcome = assert.rejects(pending, (e) => {
    assert.ok(e instanceof OutcomeUnknownError, String(e));
    assert.equal(e.status, 409);
    assert.match(e.message, /^outcome unknown: check the register/);
    assert.equal(e.key, sent[0].key);
    return true;
  });
  await waitBusy();
  await bridge.kill();
  await bridge.start();
  await outcome;
  assert.equal(sent.length, 1);
  // Sent again by hand under its key, the bridge refuses it rather than print a second time.
  await assert.rejects(client.call(sent[0].body, { idempotencyKey: sent[0].key }), (e) => e instanceof OutcomeUnknownError);
  assert.equal(await saleCalls(), 0);
});
