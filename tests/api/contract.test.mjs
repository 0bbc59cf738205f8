// The OpenAPI description against the real bridge and its simulator: a table of requests that reaches every
// route, every signature family, every error status and the keyed paths. Each answer's status, headers and
// body must be one the description allows, and every status the description documents must be reached.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';
import { TestBridge, until } from './support/bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const description = JSON.parse(await fs.readFile(path.join(here, '../../api/openapi.json'), 'utf8'));
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
ajv.addSchema(description, 'openapi.json');

const LISTED_ORIGIN = 'http://pos.example';
const FOREIGN_ORIGIN = 'https://evil.example';
// No browser sends it: refused at the preflight too, and never named in an answer.
const NOT_AN_ORIGIN = 'evil.example';

const pointer = (...parts) => 'openapi.json#/' + parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
const deref = (node) => {
  while (node && node.$ref) {
    node = node.$ref
      .slice(2)
      .split('/')
      .map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'))
      .reduce((n, p) => n[p], description);
  }
  return node;
};
function validator(schemaPointer) {
  const validate = ajv.getSchema(schemaPointer);
  assert.ok(validate, `no schema at ${schemaPointer}`);
  return validate;
}

// The path template of the description that names a request path: an exact path before a template.
function templateOf(requestPath) {
  const templates = Object.keys(description.paths);
  if (templates.includes(requestPath)) return requestPath;
  return templates.find((t) => t.includes('{') && new RegExp('^' + t.replace(/\{[^}]+\}/g, '[^?]+') + '$').test(requestPath));
}

const documented = new Set();
for (const [template, item] of Object.entries(description.paths)) {
  for (const [method, operation] of Object.entries(item)) {
    for (const status of Object.keys(operation.responses ?? {})) documented.add(`${method.toUpperCase()} ${template} ${status}`);
  }
}
const reached = new Set();

// Checks one answer against the description and counts its status as reached; returns what is wrong.
function conformance(method, requestPath, answer) {
  const template = templateOf(requestPath.split('?')[0]);
  if (!template) return [`${requestPath} is not in the description`];
  const operation = description.paths[template][method.toLowerCase()];
  if (!operation) return [`${method} ${template} is not in the description`];
  const statusKey = String(answer.status);
  const response = deref(operation.responses[statusKey]);
  if (!response) return [`${method} ${template} does not document status ${statusKey}`];
  reached.add(`${method} ${template} ${statusKey}`);
  const problems = [];

  const headers = Object.fromEntries(Object.entries(response.headers ?? {}).map(([k, v]) => [k.toLowerCase(), deref(v)]));
  for (const [name, header] of Object.entries(headers)) {
    const value = answer.headers[name];
    if (value === undefined) {
      if (header.required) problems.push(`header ${name} is missing`);
      continue;
    }
    const validate = ajv.compile(header.schema);
    if (!validate(value)) problems.push(`header ${name}: ${ajv.errorsText(validate.errors)}`);
  }
  for (const name of ['idempotent-replayed']) {
    if (answer.headers[name] !== undefined && !headers[name]) problems.push(`header ${name} is not documented here`);
  }

  const content = response.content;
  if (!content) {
    if (answer.body.length !== 0) problems.push(`a body where none is documented: ${answer.body.slice(0, 200)}`);
    return problems;
  }
  const type = answer.headers['content-type'];
  if (!content[type]) return [...problems, `Content-Type ${type} is not one of ${Object.keys(content).join(', ')}`];
  const opKeyPath = ['paths', template, method.toLowerCase(), 'responses', statusKey];
  const schemaPointer = operation.responses[statusKey].$ref
    ? operation.responses[statusKey].$ref.replace('#/', 'openapi.json#/') + pointer('content', type, 'schema').slice('openapi.json#'.length)
    : pointer(...opKeyPath, 'content', type, 'schema');
  let value = answer.body;
  if (type === 'application/json') {
    if (!answer.body.endsWith('\n')) problems.push('a JSON answer that does not end with a line feed');
    try {
      value = JSON.parse(answer.body);
    } catch {
      return [...problems, `not JSON: ${answer.body.slice(0, 200)}`];
    }
  }
  const validate = validator(schemaPointer);
  if (!validate(value)) problems.push(`body: ${ajv.errorsText(validate.errors)}: ${answer.body.slice(0, 400)}`);
  return problems;
}

// One raw HTTP exchange, so that every header and byte of the answer is seen as sent (fetch would follow
// redirects, refuse to send Host or Origin, and cannot upgrade).
function exchange(port, { method = 'GET', path: requestPath, headers = {}, body = undefined }) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: requestPath, headers, agent: false });
    request.on('response', (response) => {
      const chunks = [];
      response.on('data', (c) => chunks.push(c));
      response.on('end', () =>
        resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString('utf8') }),
      );
      response.on('error', reject);
    });
    request.on('upgrade', (response, socket) => {
      socket.destroy();
      resolve({ status: response.statusCode, headers: response.headers, body: '' });
    });
    request.on('error', reject);
    request.setTimeout(120000, () => request.destroy(new Error(`no answer to ${method} ${requestPath}`)));
    request.end(body);
  });
}

const json = (value) => JSON.stringify(value);
const device = (body, headers = {}) => ({ method: 'POST', path: '/api/device/request', body: typeof body === 'string' ? body : json(body), headers });
const keyed = (key, body) => device(body, { 'Idempotency-Key': key });
const sale = (uniqueId) => ({
  export: 'Json_FP3_MultipleCommand',
  signature: 'batch',
  commands: [
    { export: 'prepare_Start', uniqueId },
    { export: 'prepare_ItemSale', json: { name: 'ŞEKER', price: 1250, quantity: 2 } },
    { export: 'prepare_Payment', json: { type: 'cash', amount: 5000 } },
    { export: 'prepare_Close' },
  ],
});
const upgrade = {
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
};
const paging = { export: 'Json_FP3_GetTaxRates_Ex', signature: 'GetTaxRatesEx', offsetOfTaxRates: 2, numberOfRecordsRequested: 3 };

let main; // the shop's settings: its origins named, a small call record, a short grace for a hung library
let bare; // a bridge whose library did not load and whose call record cannot be read
let detached; // a bridge whose register refused to create the interface at start-up

before(async () => {
  main = await TestBridge.create({
    settings: {
      Server: { AllowedOrigins: [LISTED_ORIGIN] },
      Idempotency: { MaxStoredBytes: 65536 },
      Device: { HangGraceMs: 500 },
    },
    devicesim: { supervisorPassword: '1234' },
  });
  bare = await TestBridge.create({
    dllPath: 'dlls/none/missing-library',
    prepare: (dir) => fs.mkdir(path.join(dir, 'data', 'calls.log'), { recursive: true }),
  });
  detached = await TestBridge.create({ devicesim: { faults: [{ export: 'Json_FP3_CreateInterface', rc: 1 }] } });
  await Promise.all([main.start(), bare.start(), detached.start()]);
});

after(async () => {
  await Promise.all([main?.dispose(), bare?.dispose(), detached?.dispose()]);
});

// The table. `steps` run in order against `main` unless `on` names another bridge; a step's `expect` is the status
// the case is about, and `request` is checked against DeviceRequest unless `invalid` says it is not one.
function cases() {
  const origin = (extra = {}) => ({ Origin: FOREIGN_ORIGIN, ...extra });
  const refusedEverywhere = Object.keys(description.paths)
    .filter((t) => !t.includes('{'))
    .flatMap((t) =>
      Object.keys(description.paths[t])
        .filter((m) => m !== 'options')
        .map((m) => ({
          name: `${m.toUpperCase()} ${t} from a foreign origin`,
          steps: [{ method: m.toUpperCase(), path: t, headers: origin(), body: m === 'post' ? '{}' : undefined, expect: 403, invalid: true }],
        })),
    );
  return [
    {
      name: 'status, diagnose, queue, metrics, this description and the client module',
      steps: ['/api/status', '/api/diagnose', '/api/queue', '/metrics', '/api/openapi.json', '/sdk/bridge.mjs'].map((p) => ({
        path: p,
        expect: 200,
      })),
    },
    {
      name: 'the dashboard: page, folder, files, ranges, redirect, unknown file',
      steps: [
        { path: '/', expect: 200 },
        { path: '/web/', expect: 200 },
        { path: '/web/app.js', expect: 200 },
        { path: '/web/style.css', expect: 200 },
        { path: '/web/app.js', headers: { Range: 'bytes=0-9' }, expect: 206 },
        { path: '/web/app.js', headers: { Range: 'bytes=99999999-' }, expect: 416 },
        { path: '/web/index.html', expect: 301 },
        { path: '/web/missing.js', expect: 404 },
        { path: '/', headers: { Host: 'rebound.example' }, expect: 403 },
      ],
    },
    {
      name: 'the live log: upgrade, no upgrade, another page',
      steps: [
        { path: '/ws/logs', headers: upgrade, expect: 101 },
        { path: '/ws/logs', expect: 400 },
        // A listed origin passes the origin layer; the live log still serves only the bridge's own page.
        { path: '/ws/logs', headers: { ...upgrade, Origin: LISTED_ORIGIN }, expect: 403 },
        // The other layers refuse the upgrade as the handshake does too.
        { path: '/ws/logs', headers: { ...upgrade, Origin: FOREIGN_ORIGIN }, expect: 403 },
        { path: '/ws/logs', headers: { ...upgrade, Host: 'rebound.example' }, expect: 403 },
      ],
    },
    {
      name: 'preflights and refusals',
      steps: [
        { method: 'OPTIONS', path: '/api/device/request', headers: { Origin: LISTED_ORIGIN, 'Access-Control-Request-Method': 'POST' }, expect: 204 },
        { method: 'OPTIONS', path: '/api/init', headers: { Origin: LISTED_ORIGIN, 'Access-Control-Request-Method': 'POST' }, expect: 204 },
        // A refused origin's preflight passes, so that the page reads the 403 of its request.
        { method: 'OPTIONS', path: '/api/device/request', headers: origin({ 'Access-Control-Request-Method': 'POST' }), expect: 204 },
        { method: 'OPTIONS', path: '/api/init', headers: origin(), expect: 204 },
        { method: 'OPTIONS', path: '/api/device/request', headers: { Origin: NOT_AN_ORIGIN }, expect: 403, error: /^origin not allowed$/, header: { 'access-control-allow-origin': undefined, vary: 'Origin' } },
        { method: 'OPTIONS', path: '/api/init', headers: { Origin: NOT_AN_ORIGIN }, expect: 403 },
        { ...device({ export: 'FP3_Ping', signature: 'noargs' }, { 'Sec-Fetch-Mode': 'navigate' }), expect: 403 },
        { path: '/api/calls/some-key', headers: origin(), expect: 403 },
        { path: '/web/app.js', headers: origin(), expect: 403 },
      ],
    },
    ...refusedEverywhere,
    {
      name: 'init: with and without a body',
      steps: [
        { method: 'POST', path: '/api/init', expect: 200 },
        { method: 'POST', path: '/api/init', body: json({ interfaceId: 'COM1' }), expect: 200 },
      ],
    },
    {
      name: 'every signature family',
      steps: [
        { export: 'FP3_Ping', signature: 'noargs' },
        { export: 'FP3_Echo', signature: 'simple', timeout: 3000 },
        { export: 'FP3_GetLibraryInfo', signature: 'query' },
        { export: 'FP3_GetDeviceInfo', signature: 'simplequery' },
        { export: 'Json_FP3_GetParameters', signature: 'queryjson', json: { names: ['headerLine1', 'city'] } },
        { export: 'Json_FP3_Pairing', signature: 'pairing', json: { posId: 'POS-1', brand: 'Tembrix' } },
        { export: 'Json_FP3_GetDepartments', signature: 'getdepts', numberOfDepartments: 12 },
        { export: 'Json_FP3_GetTaxRates', signature: 'gettaxrates', numberOfRecordsRequested: 12 },
        paging,
        { export: 'Json_FP3_GetDepartments_Ex', signature: 'GetDeptsEx', offsetOfDepartments: 0, numberOfDepartments: 12 },
        { export: 'Json_FP3_SetDepartments', signature: 'setdepts', json: [{ index: 3, name: 'ŞEKER', price: 995 }], numberOfDepartments: 1, supervisorPassword: '1234' },
        { export: 'FP3_StartEx', signature: 'start', uniqueId: 'POS1-0001' },
        { export: 'FP3_GetCurrentHandle', signature: 'getcurrenthandle' },
        { export: 'FP3_OptionFlags', signature: 'optionflags', flagsToBeSet: 5, flagsToBeClear: 1 },
        { export: 'FP3_TicketHeader', signature: 'trxparam', param: 0 },
        { export: 'Json_FP3_ItemSale', signature: 'trxjsonout', json: { name: 'ŞEKER', price: 1250, quantity: 1 } },
        { export: 'FP3_Plus_Ex', signature: 'trxamounttext', amount: 200, text: 'SERVİS', indexOfItem: 65535 },
        { export: 'FP3_Inc', signature: 'trxratetext', rate: 10, text: 'SERVİS', indexOfItem: 65535 },
        { export: 'FP3_Minus', signature: 'trxamount', amount: 150 },
        { export: 'FP3_VoidItem', signature: 'trxvoiditem', index: 0, itemCount: 1, itemCountPrecision: 0 },
        { export: 'Json_FP3_ItemSale', signature: 'trxjsonout', json: { name: 'İÇECEK', price: 750 } },
        { export: 'FP3_PrintSubtotal', signature: 'trxticket' },
        { export: 'Json_FP3_Payment', signature: 'trxjson', json: { type: 'card', amount: 100 } },
        { export: 'FP3_VoidPayment', signature: 'trxindexticket', index: 0 },
        { export: 'Json_FP3_Payment', signature: 'trxjson', json: { type: 'card', amount: 100 } },
        { export: 'Json_FP3_ReversePayment', signature: 'reversepayment', json: { payments: [{ index: 1 }] }, numberOfPaymentRequests: 1 },
        { export: 'Json_FP3_Payment', signature: 'trxjson', json: { type: 'cash', amount: 5000 } },
        { export: 'FP3_Close', signature: 'trxticket' },
        { export: 'Json_FP3_GetRecord', signature: 'intqueryjson', param: 0, json: { fields: ['total', 'items'] } },
        { export: 'FP3_StartEx', signature: 'start' },
        { export: 'FP3_VoidAll', signature: 'trxsimple' },
        { export: 'FP3_Close', signature: 'trxticket' },
        sale('POS1-0002'),
      ].map((body) => ({ ...device(body), request: body, expect: 200, success: true })),
    },
    {
      name: 'a register that refuses: still 200, success false',
      steps: [{ ...device({ export: 'FP3_Close', signature: 'trxticket' }), expect: 200, success: false }],
    },
    // Needs the bridge that names the part-failed batch and refuses a second transaction.
    {
      name: 'a batch the register refuses half-way, then a sale while its receipt is open, then the receipt voided',
      steps: [
        {
          ...device({ ...sale('POS1-0004'), commands: sale('POS1-0004').commands.filter((c) => c.export !== 'prepare_Payment') }),
          expect: 200,
          success: false,
          error: /^batch command 2 \(prepare_Close\) answered 0x00000A04$/,
        },
        {
          ...keyed('contract-open-1', sale('POS1-0005')),
          expect: 409,
          replayed: false,
          error: /^a transaction is open \(hTrx 0x[0-9A-F]{16}\): close or void it, or name it with hTrxHex to continue it$/,
        },
        { ...device({ export: 'FP3_VoidAll', signature: 'trxsimple' }), expect: 200, success: true },
        { ...device({ export: 'FP3_Close', signature: 'trxticket' }), expect: 200, success: true },
        // A definite answer: the key keeps it, also once the receipt is closed.
        { ...keyed('contract-open-1', sale('POS1-0005')), expect: 409, replayed: true, sameAs: 1 },
        { path: '/api/calls/contract-open-1', expect: 200, state: 'finished', status: 409 },
      ],
    },
    {
      name: 'text the register cannot print, and a batch without its commands array',
      steps: [
        { ...device({ export: 'FP3_StartEx', signature: 'start', uniqueId: 'POS1-☕' }), expect: 400, error: /^invalid parameter "uniqueId": "☕" \(U\+2615\) cannot be printed by the register$/ },
        {
          ...device({ ...sale('POS1-0006'), commands: [{ export: 'prepare_Start' }, { export: 'prepare_ItemSale', json: { name: '☕', price: 100 } }] }),
          expect: 400,
          error: /^batch command 1 \(prepare_ItemSale\): invalid parameter "json.name": "☕" \(U\+2615\) cannot be printed by the register$/,
        },
        {
          ...device({ export: 'Json_FP3_ItemSale', signature: 'trxjsonout', json: { name: 'ÇAY', notes: ['ok', '\ud800'] } }),
          expect: 400,
          error: /^invalid parameter "json.notes\[1\]": "\\ud800" \(U\+D800\) cannot be printed by the register$/,
        },
        { ...device({ export: 'Json_FP3_MultipleCommand', signature: 'batch' }), expect: 400, invalid: true, error: /^batch signature requires a 'commands' array$/ },
        { ...device({ export: 'Json_FP3_MultipleCommand', signature: 'batch', commands: {} }), expect: 400, invalid: true, error: /^invalid commands array: / },
      ],
    },
    {
      name: "a refused origin's or host name's 403 names the origin, so the page can read it",
      steps: [
        { path: '/api/status', headers: origin(), expect: 403, invalid: true, error: /^origin not allowed$/, header: { 'access-control-allow-origin': FOREIGN_ORIGIN, vary: 'Origin' } },
        // Its preflight passes, without private network access.
        {
          method: 'OPTIONS',
          path: '/api/device/request',
          headers: origin({ 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Private-Network': 'true' }),
          expect: 204,
          header: {
            'access-control-allow-origin': FOREIGN_ORIGIN,
            'access-control-allow-methods': '*',
            'access-control-allow-headers': '*',
            'access-control-allow-private-network': undefined,
            vary: 'Origin',
          },
        },
        { ...device({ export: 'FP3_Ping', signature: 'noargs' }, origin()), expect: 403, error: /^origin not allowed$/, header: { 'access-control-allow-origin': FOREIGN_ORIGIN, vary: 'Origin' } },
        // A listed origin's preflight asking for it gets private network access.
        {
          method: 'OPTIONS',
          path: '/api/device/request',
          headers: { Origin: LISTED_ORIGIN, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Private-Network': 'true' },
          expect: 204,
          header: { 'access-control-allow-origin': LISTED_ORIGIN, 'access-control-allow-private-network': 'true' },
        },
        // Under a host name the bridge does not answer to, the preflight passes too and the request reads its 403.
        { method: 'OPTIONS', path: '/api/init', headers: { Host: 'rebound.example', Origin: LISTED_ORIGIN }, expect: 204, header: { 'access-control-allow-origin': LISTED_ORIGIN } },
        { path: '/api/status', headers: { Host: 'rebound.example', Origin: LISTED_ORIGIN }, expect: 403, error: /^host not allowed$/, header: { 'access-control-allow-origin': LISTED_ORIGIN } },
      ],
    },
    {
      name: 'requests refused before the call',
      steps: [
        { ...device(''), expect: 400, invalid: true },
        { ...device('[1,2]'), expect: 400, invalid: true },
        { ...device({ export: 'FP3_Ping' }), expect: 400, invalid: true },
        { ...device({ export: 'FP3_VoidPayment', signature: 'trxindexticket', index: '0' }), expect: 400, invalid: true },
        { ...device({ export: 'FP3_Ping', signature: 'noargs' }, { 'Idempotency-Key': 'two words' }), expect: 400, invalid: true },
        { ...device({ export: 'FP3_NoSuchExport', signature: 'noargs' }), expect: 404 },
        { ...device({ export: 'FP3_Ping', signature: 'nosuchshape' }), expect: 404, invalid: true },
      ],
    },
    {
      name: 'a batch command the library refuses to prepare',
      steps: [
        { sim: { op: 'fault', export: 'prepare_ItemSale', rc: 0, times: 1 } },
        { ...device(sale('POS1-0003')), expect: 422 },
      ],
    },
    {
      name: 'the keyed paths: first answer, replay, another body, the record of a key',
      steps: [
        { ...keyed('contract-sale-1', sale('POS1-0010')), expect: 200, success: true, replayed: false },
        { ...keyed('contract-sale-1', sale('POS1-0010')), expect: 200, replayed: true, sameAs: 0 },
        { ...keyed('contract-sale-1', sale('POS1-0011')), expect: 422 },
        { path: '/api/calls/contract-sale-1', expect: 200, state: 'finished' },
        { path: '/api/calls/never-sent', expect: 404 },
        { ...keyed('contract-too-large', { ...paging, padding: 'x'.repeat(20000) }), expect: 413 },
      ],
    },
    {
      name: 'a keyed call in progress, as the record and the queue show it',
      steps: [
        { sim: { op: 'fault', export: 'FP3_GetDeviceInfo', delayMs: 4000, times: 1 } },
        { ...keyed('contract-running', { export: 'FP3_GetDeviceInfo', signature: 'simplequery' }), expect: 200, background: true },
        { path: '/api/queue', expect: 200, until: (body) => body.busy === true },
        { path: '/api/calls/contract-running', expect: 200, state: 'running' },
        { awaitBackground: true },
      ],
    },
    {
      name: 'a library that crashes during a keyed call: 502, then 409 under its key',
      steps: [
        { sim: { op: 'fault', export: 'Json_FP3_MultipleCommand', crash: true, times: 1 } },
        { ...keyed('contract-crash', sale('POS1-0020')), expect: 502 },
        { ...keyed('contract-crash', sale('POS1-0020')), expect: 409 },
        { path: '/api/calls/contract-crash', expect: 200, state: 'unknown' },
        { waitHealthy: true },
      ],
    },
    {
      name: 'a library that hangs: 504',
      steps: [
        { sim: { op: 'fault', export: 'FP3_Echo', delayMs: 10000, times: 1 } },
        { ...device({ export: 'FP3_Echo', signature: 'simple', timeout: 100 }), expect: 504 },
        { waitHealthy: true },
      ],
    },
    {
      name: 'a register whose interface was not acquired: 500',
      steps: [
        { on: 'detached', ...device({ export: 'FP3_Ping', signature: 'noargs' }), expect: 500 },
        { on: 'detached', path: '/api/status', expect: 200 },
      ],
    },
    {
      name: 'a bridge without its library and its call record',
      steps: [
        { on: 'bare', path: '/api/status', expect: 200 },
        { on: 'bare', path: '/api/diagnose', expect: 200 },
        { on: 'bare', method: 'POST', path: '/api/init', expect: 503 },
        { on: 'bare', ...device({ export: 'FP3_Ping', signature: 'noargs' }), expect: 503 },
        { on: 'bare', path: '/api/calls/any-key', expect: 503 },
      ],
    },
  ];
}

const requestValidator = () => validator(pointer('components', 'schemas', 'DeviceRequest'));

test('the examples of the description are device requests', () => {
  const examples = description.paths['/api/device/request'].post.requestBody.content['application/json'].examples;
  const validate = requestValidator();
  for (const [name, example] of Object.entries(examples)) assert.ok(validate(example.value), `${name}: ${ajv.errorsText(validate.errors)}`);
});

for (const c of cases()) {
  test(c.name, async () => {
    let background = null;
    const answers = [];
    for (const [i, step] of c.steps.entries()) {
      const bridge = { bare, detached }[step.on] ?? main;
      if (step.sim) {
        await bridge.sim(step.sim);
        continue;
      }
      if (step.waitHealthy) {
        await until(() => bridge.healthy(), 'the library to be back', 120000);
        continue;
      }
      if (step.awaitBackground) {
        await background;
        continue;
      }
      const method = step.method ?? 'GET';
      const label = `step ${i}: ${method} ${step.path} ${step.body?.slice(0, 120) ?? ''}`;
      if (step.request && !step.invalid) {
        const validate = requestValidator();
        assert.ok(validate(step.request), `${label}: not a DeviceRequest: ${ajv.errorsText(validate.errors)}`);
      }
      const run = async () => {
        const send = () => exchange(bridge.port, { method, path: step.path, headers: step.headers, body: step.body });
        let answer = await send();
        if (step.until) answer = await until(async () => {
          const a = await send();
          return step.until(JSON.parse(a.body)) && a;
        }, label);
        assert.equal(answer.status, step.expect, `${label}: ${answer.body.slice(0, 400)}`);
        assert.deepEqual(conformance(method, step.path, answer), [], label);
        const body = answer.headers['content-type'] === 'application/json' ? JSON.parse(answer.body) : null;
        if (step.success !== undefined) assert.equal(body.success, step.success, `${label}: ${answer.body}`);
        if (step.state !== undefined) assert.equal(body.state, step.state, `${label}: ${answer.body}`);
        if (step.status !== undefined) assert.equal(body.status, step.status, `${label}: ${answer.body}`);
        if (step.error !== undefined) assert.match(body.error, step.error, label);
        for (const [name, value] of Object.entries(step.header ?? {})) assert.equal(answer.headers[name], value, `${label}: ${name}`);
        if (step.replayed !== undefined) assert.equal(answer.headers['idempotent-replayed'] === 'true', step.replayed, label);
        if (step.sameAs !== undefined) assert.equal(answer.body, answers[step.sameAs].body, `${label}: not the first answer again`);
        return answer;
      };
      if (step.background) {
        background = run();
        answers.push(null);
        continue;
      }
      answers.push(await run());
    }
  });
}

test('every status the description documents was reached', () => {
  const missing = [...documented].filter((d) => !reached.has(d)).sort();
  assert.deepEqual(missing, [], 'documented but never reached');
});
