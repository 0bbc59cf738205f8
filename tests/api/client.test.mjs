// The JavaScript client against the real bridge and its simulator: every method, and the safe retry of a
// sale whose answer was lost, whose bridge stopped and started again, or whose bridge was killed; against a
// small fake bridge, the kinds of refusal a real one gives only in rare states, and that none is followed by
// questions about the key.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Bridge, BridgeError, OriginNotAllowedError, OutcomeUnknownError, TransactionOpenError } from '../../clients/js/bridge.mjs';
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
  // Sent again by hand under its key, the bridge refuses it rather than print a second time; a reloaded
  // page that resumes it learns the same.
  await assert.rejects(client.call(sent[0].body, { idempotencyKey: sent[0].key }), (e) => e instanceof OutcomeUnknownError);
  await assert.rejects(client.resume({ key: sent[0].key, body: sent[0].body }), (e) => e instanceof OutcomeUnknownError && e.key === sent[0].key);
  assert.equal(sent.length, 2);
  assert.equal(await saleCalls(), 0);
});

test('a prepared sale: kept as JSON, sent, and resumed after a reload without a second receipt', async () => {
  await bridge.sim({ op: 'clearJournal' });
  const { client, sent } = countingClient();
  const list = commands('CLIENT-PREP-1');
  // What a page stores before sending: plain JSON, the key and the very bytes that will go.
  const prepared = JSON.parse(JSON.stringify(client.prepareSale(list)));
  assert.deepEqual(Object.keys(prepared).sort(), ['body', 'key']);
  assert.equal(prepared.body, saleBody(list));
  assert.equal(client.prepareSale(list, { idempotencyKey: 'k-1' }).key, 'k-1');
  assert.notEqual(client.prepareSale(list).key, prepared.key);

  // Resumed before it was ever sent (the page was reloaded before its fetch left): sent now, once.
  const first = await client.resume(prepared);
  assert.equal(first.success, true, JSON.stringify(first));
  assert.deepEqual(sent.map((s) => [s.key, s.body]), [[prepared.key, prepared.body]]);
  // Resumed again, or sent again: the kept answer, without a call.
  assert.deepEqual(await client.resume(prepared), first);
  assert.equal(sent.length, 1);
  assert.deepEqual(await client.send(prepared), first);
  assert.equal(sent.length, 2);
  assert.equal(await saleCalls(), 1);

  // Resumed while it runs (another tab, or the page before the reload, sent it): waits for its answer.
  await bridge.sim({ op: 'fault', export: SALE_EXPORT, delayMs: 2000, times: 1 });
  const running = client.prepareSale(commands('CLIENT-PREP-2'));
  const pending = new Bridge({ baseUrl: bridge.url }).send(running);
  await waitBusy();
  const resumed = await client.resume(running);
  assert.equal(resumed.success, true, JSON.stringify(resumed));
  assert.deepEqual(resumed, await pending);
  assert.equal(sent.length, 2);
  assert.equal(await saleCalls(), 2);
  await assert.rejects(client.send({ key: 'k' }), TypeError);
  await assert.rejects(client.resume(null), TypeError);
});

// Needs the bridge that refuses a second start and names the part-failed batch in "error".
test('a batch the register refuses half-way, and a sale while a receipt is open: definite, never asked about', async () => {
  await bridge.sim({ op: 'clearJournal' });
  const { client, sent } = countingClient();
  const asked = [];
  const watched = new Bridge({
    baseUrl: bridge.url,
    fetch: (url, init) => {
      asked.push(`${init.method} ${new URL(url).pathname}`);
      return fetch(url, init);
    },
  });
  // No payment: the close is refused with 0x0A04 and the receipt stays open.
  const unpaid = [commands('CLIENT-HALF-1')[0], commands('CLIENT-HALF-1')[1], { export: 'prepare_Close' }];
  const half = await watched.sale(unpaid);
  assert.equal(half.success, false);
  assert.equal(half.error, 'batch command 2 (prepare_Close) answered 0x00000A04');
  assert.deepEqual(half.result.returnCodes, [0, 0, 0x0a04]);
  const open = half.result.hTrxHex;
  assert.notEqual(open, '0x0000000000000000');

  // The next sale would open a second receipt: refused with the open one's handle, nothing sent.
  const refused = watched.prepareSale(commands('CLIENT-HALF-2'));
  await assert.rejects(watched.send(refused), (e) => {
    assert.ok(e instanceof TransactionOpenError && !(e instanceof OutcomeUnknownError), String(e));
    assert.equal(e.status, 409);
    assert.equal(e.hTrx, open);
    assert.equal(e.message, `a transaction is open (hTrx ${open}): close or void it, or name it with hTrxHex to continue it`);
    return true;
  });
  assert.deepEqual(asked, ['POST /api/device/request', 'POST /api/device/request']);
  assert.equal(await saleCalls(), 1);

  // What the README says to do: void the open receipt and close it, then sell.
  assert.equal((await client.call({ export: 'FP3_VoidAll', signature: 'trxsimple' })).success, true);
  const closed = await client.call({ export: 'FP3_Close', signature: 'trxticket' });
  assert.equal(closed.success, true, JSON.stringify(closed));
  assert.match(JSON.stringify(closed.result), /FİŞ İPTAL EDİLDİ/);
  // Its key keeps the refusal, the receipt closed or not: resumed (as after a reload), the sale is refused
  // again from the record and nothing is sent. The way on is the sale prepared again, under a new key.
  asked.length = 0;
  await assert.rejects(watched.resume(refused), (e) => e instanceof TransactionOpenError && e.hTrx === open && e.key === refused.key);
  assert.deepEqual(asked, [`GET /api/calls/${refused.key}`]);
  assert.equal((await client.sale(commands('CLIENT-HALF-2'))).success, true);
  assert.equal(sent.filter((s) => s.body.includes('CLIENT-HALF-2')).length, 1);
});

// A bridge that answers each POST as the test says and counts every request.
async function fakeBridge(answerPost, answerGet = () => [404, { error: 'no call under this key', success: false }]) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    const answer = req.method === 'POST' ? answerPost(req) : answerGet(req);
    req.resume();
    if (answer === 'drop') {
      res.socket.destroy();
      return;
    }
    const [status, body] = answer;
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body) + '\n');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() };
}

const envelope = { elapsed_ms: 0, export: SALE_EXPORT, hTrxAfter: '0x0000000000000000', hTrxBefore: '0x0000000000000000', requestId: 'r1', signature: 'batch' };
const openHandle = '0x00000000DEADBEEF';
const refusals = [
  ['origin not allowed', 403, { error: 'origin not allowed', success: false }, OriginNotAllowedError],
  ['host not allowed', 403, { error: 'host not allowed', success: false }, OriginNotAllowedError],
  ['a browser form', 403, { error: 'cross-site form request refused', success: false }, BridgeError],
  [
    'a receipt open',
    409,
    { ...envelope, error: `a transaction is open (hTrx ${openHandle}): close or void it, or name it with hTrxHex to continue it`, hTrxOpen: openHandle, success: false },
    TransactionOpenError,
  ],
  ['outcome unknown', 409, { error: 'outcome unknown: the bridge stopped during the call under this idempotency key; check the register', success: false }, OutcomeUnknownError],
  ['a text the register cannot print', 400, { ...envelope, error: 'batch command 1 (prepare_ItemSale): invalid parameter "json.name": "☕" (U+2615) cannot be printed by the register', success: false }, BridgeError],
  ['another body under the key', 422, { error: 'idempotency key reused with a different request', success: false }, BridgeError],
  ['the call record full', 503, { error: 'call record full', success: false }, BridgeError],
];

test('each refusal of a sale is an error of its kind, and none is followed by questions about the key', async () => {
  for (const [name, status, body, kind] of refusals) {
    const fake = await fakeBridge(() => [status, body]);
    try {
      const client = new Bridge({ baseUrl: fake.url, pollMs: 10, outcomeTimeoutMs: 60000 });
      for (const send of [() => client.sale(commands('FAKE-1')), () => client.call({ export: 'FP3_Ping', signature: 'noargs' })]) {
        fake.seen.length = 0;
        await assert.rejects(send(), (e) => {
          assert.equal(e.constructor, kind, `${name}: ${e}`);
          assert.equal(e.status, status, name);
          assert.deepEqual(e.body, body, name);
          return true;
        });
        assert.deepEqual(fake.seen, ['POST /api/device/request'], name);
      }
    } finally {
      fake.close();
    }
  }
  // Their texts and handle, as a page shows them.
  const origin = new OriginNotAllowedError('origin not allowed', { status: 403 });
  assert.ok(origin instanceof BridgeError && origin.message === 'origin not allowed' && origin.name === 'OriginNotAllowedError');
  const open = new TransactionOpenError('open', { status: 409, body: refusals[3][2] });
  assert.ok(open instanceof BridgeError && !(open instanceof OutcomeUnknownError) && open.hTrx === openHandle);

  // A batch that failed part-way is an answer: returned, not retried, not asked about.
  const halfWay = { ...envelope, error: 'batch command 0 (prepare_Start) answered 0x00000820', result: { returnCodes: [0x820, 0xa07] }, returnCode: '0x00000820', success: false };
  const fake = await fakeBridge(() => [200, halfWay]);
  try {
    assert.deepEqual(await new Bridge({ baseUrl: fake.url }).sale(commands('FAKE-2')), halfWay);
    assert.deepEqual(fake.seen, ['POST /api/device/request']);
  } finally {
    fake.close();
  }
});

test('a refusal the browser hid behind its failed preflight is read from a plain GET, and nothing is sent again', async () => {
  const refused = () => [403, { error: 'origin not allowed', success: false }];
  const fake = await fakeBridge(() => 'drop', refused);
  try {
    const client = new Bridge({ baseUrl: fake.url, pollMs: 10, outcomeTimeoutMs: 60000 });
    await assert.rejects(client.sale(commands('FAKE-3'), { idempotencyKey: 'fake-key' }), (e) => {
      assert.ok(e instanceof OriginNotAllowedError, String(e));
      assert.equal(e.key, 'fake-key');
      return true;
    });
    assert.deepEqual(fake.seen, ['POST /api/device/request', 'GET /api/calls/fake-key']);
    fake.seen.length = 0;
    await assert.rejects(client.call({ export: 'FP3_Ping', signature: 'noargs' }), (e) => e instanceof OriginNotAllowedError && e.status === 403);
    assert.deepEqual(fake.seen, ['POST /api/device/request', 'GET /api/status']);
    fake.seen.length = 0;
    await assert.rejects(client.status(), (e) => e instanceof OriginNotAllowedError);
    await assert.rejects(client.resume(client.prepareSale([])), (e) => e instanceof OriginNotAllowedError);
    assert.deepEqual(fake.seen.map((s) => s.split(' ')[0]), ['GET', 'GET']);
  } finally {
    fake.close();
  }
});

test('a resumed sale gets the kept refusal as send() would have thrown it', async () => {
  const [, , body] = refusals[3];
  const fake = await fakeBridge(
    () => [500, { error: 'sent again', success: false }],
    () => [200, { export: SALE_EXPORT, key: 'k', requestId: 'r1', signature: 'batch', startedAt: '2027-01-04T00:00:00Z', state: 'finished', status: 409, answer: body }],
  );
  try {
    await assert.rejects(new Bridge({ baseUrl: fake.url }).resume({ key: 'k', body: '{}' }), (e) => e instanceof TransactionOpenError && e.hTrx === openHandle);
    assert.deepEqual(fake.seen, ['GET /api/calls/k']);
  } finally {
    fake.close();
  }
});
