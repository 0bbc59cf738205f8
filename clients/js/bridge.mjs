// The Tembrix x Sarvelion Bridge from JavaScript: an ES module without dependencies, for browsers and Node.
//
//   import { Bridge } from 'http://localhost:5150/sdk/bridge.mjs';
//   const bridge = new Bridge();
//   const answer = await bridge.sale([{ export: 'prepare_Start' }, ..., { export: 'prepare_Close' }]);
//
// A fiscal receipt cannot be taken back, so every sale goes under an Idempotency-Key, one per sale. When
// its answer is lost (network error, time-out, aborted fetch) the client asks the bridge what became of the
// key and returns the answer it kept; it sends the request again, same key and same bytes, only when the
// bridge says it never saw the key. When the bridge cannot know (it or the register's library stopped
// during the call) the client throws OutcomeUnknownError and never retries: check the register first.
// An answer, whatever it says, is never followed by questions about the key: a 200 says what the register
// did, and a refusal (400, 403, 404, 413, 422, 500, 503, the open-transaction 409) says nothing was sent.
// The bridge keeps such an answer under the key: a sale refused over an open receipt stays refused when
// sent again or resumed under its key, so after voiding the receipt prepare the sale again (a new key).
//
// A page that may be reloaded during a sale keeps the sale's key and body before sending it:
//
//   const prepared = bridge.prepareSale(commands);   // { key, body }: plain JSON
//   localStorage.setItem('sale', JSON.stringify(prepared));
//   const answer = await bridge.send(prepared);
//   // ... and after a reload: await bridge.resume(JSON.parse(localStorage.getItem('sale')))

const DEFAULT_BASE_URL = 'http://localhost:5150';
const DEFAULT_TIMEOUT_MS = 30000;
// How often, and for how long at most, the client asks about a key whose answer was lost.
const DEFAULT_POLL_MS = 500;
const DEFAULT_OUTCOME_TIMEOUT_MS = 10 * 60 * 1000;
// The dashboard's rule for the live log: one new attempt this long after each close.
const LOG_RECONNECT_MS = 2000;

// Every failure the client reports: `status` is the HTTP status (0 when no answer came) and `body` the
// bridge's JSON answer (its `error` says why), or null.
export class BridgeError extends Error {
  constructor(message, { status = 0, body = null, key = undefined, cause = undefined } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'BridgeError';
    this.status = status;
    this.body = body;
    if (key !== undefined) this.key = key;
  }
}

// The register may or may not have printed: check its own records (its last receipt) before sending the
// operation again under a new key. Never retried by the client.
export class OutcomeUnknownError extends BridgeError {
  constructor(message, details) {
    super(`outcome unknown: check the register (${message})`, details);
    this.name = 'OutcomeUnknownError';
  }
}

// The register has a transaction open that this request would not continue: nothing was sent. `hTrx` is
// the open transaction's handle as text ("0x%016X"); close or void it, or name it with hTrxHex to
// continue it.
export class TransactionOpenError extends BridgeError {
  constructor(message, details) {
    super(message, details);
    this.name = 'TransactionOpenError';
    this.hTrx = details?.body?.hTrxOpen;
  }
}

// The bridge refuses this page's origin (or the host name it was reached under): nothing was sent, and
// nothing this page sends will be, until the bridge's Server.AllowedOrigins (or AllowedHosts) names it.
export class OriginNotAllowedError extends BridgeError {
  constructor(message, details) {
    super(message, details);
    this.name = 'OriginNotAllowedError';
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 409 is the bridge's own "outcome unknown" (unless it names an open transaction); 502 and 504 say the
// register's library stopped during the call.
const OUTCOME_UNKNOWN = new Set([409, 502, 504]);
// The texts of the 403 that refuses a page or a host name before anything runs.
const REFUSED_ORIGIN = new Set(['origin not allowed', 'host not allowed']);
const SALE_EXPORT = 'Json_FP3_MultipleCommand';

function newKey() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID();
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function errorText(status, body) {
  if (body && typeof body === 'object' && typeof body.error === 'string') {
    return typeof body.message === 'string' ? `${body.error}: ${body.message}` : body.error;
  }
  return `HTTP ${status}`;
}

export class Bridge {
  #baseUrl;
  #timeoutMs;
  #fetch;
  #pollMs;
  #outcomeTimeoutMs;
  #WebSocket;

  // baseUrl: where the bridge answers; timeoutMs: how long one request may take before its answer counts
  // as lost. fetch and WebSocket may be replaced (tests, older runtimes).
  constructor({
    baseUrl = DEFAULT_BASE_URL,
    timeoutMs = DEFAULT_TIMEOUT_MS,
    pollMs = DEFAULT_POLL_MS,
    outcomeTimeoutMs = DEFAULT_OUTCOME_TIMEOUT_MS,
    fetch = undefined,
    WebSocket = undefined,
  } = {}) {
    this.#baseUrl = String(baseUrl).replace(/\/+$/, '');
    this.#timeoutMs = timeoutMs;
    this.#pollMs = pollMs;
    this.#outcomeTimeoutMs = outcomeTimeoutMs;
    this.#fetch = fetch ?? ((...args) => globalThis.fetch(...args));
    this.#WebSocket = WebSocket ?? globalThis.WebSocket;
  }

  get baseUrl() {
    return this.#baseUrl;
  }

  // One device call. `request` is the JSON body ({ export, signature, ...parameters }), or its text.
  // Resolves with the bridge's answer envelope (a non-zero return code too: `success` is then false).
  // options.safe (or an explicit options.idempotencyKey) sends it under an Idempotency-Key, with the lost-answer
  // handling described above; options.timeoutMs overrides the client's time-out for this call.
  async call(request, options = {}) {
    const body = typeof request === 'string' ? request : JSON.stringify(request);
    const timeoutMs = options.timeoutMs ?? this.#timeoutMs;
    if (options.safe || options.idempotencyKey !== undefined) {
      return this.#safeCall(body, options.idempotencyKey ?? newKey(), timeoutMs);
    }
    const answer = await this.#answered('POST', '/api/device/request', { body, timeoutMs });
    return settle(answer.status, answer.body);
  }

  // A whole receipt as one batch (Json_FP3_MultipleCommand), always under an Idempotency-Key:
  // prepareSale and send in one step.
  sale(commands, options = {}) {
    return this.send(this.prepareSale(commands, options), options);
  }

  // The sale as it will be sent: { key, body }, the Idempotency-Key (options.idempotencyKey, or a fresh
  // one) and the exact body text. Keep it (localStorage) before sending it, so that a reloaded page can
  // resume it under the same key.
  prepareSale(commands, options = {}) {
    const key = options.idempotencyKey ?? newKey();
    return { key, body: JSON.stringify({ export: SALE_EXPORT, signature: 'batch', commands }) };
  }

  // Sends a prepared sale, as sale() does. options.timeoutMs overrides the client's time-out.
  async send(prepared, options = {}) {
    const { key, body } = checkPrepared(prepared);
    return this.#safeCall(body, key, options.timeoutMs ?? this.#timeoutMs);
  }

  // A prepared sale whose answer the page did not get (it was reloaded): asks the bridge about its key
  // first. Finished: its answer, as send() would have returned or thrown it. Running: waits for it.
  // Unknown: OutcomeUnknownError. Never seen by the bridge: sends it now, under the same key.
  async resume(prepared, options = {}) {
    const { key, body } = checkPrepared(prepared);
    return this.#safeCall(body, key, options.timeoutMs ?? this.#timeoutMs, { askFirst: true });
  }

  status() {
    return this.#get('/api/status');
  }

  diagnose() {
    return this.#get('/api/diagnose');
  }

  // Acquires the register's interface again; without arguments as the dashboard's reconnect button does.
  async init(body = undefined) {
    const answer = await this.#answered('POST', '/api/init', {
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return settle(answer.status, answer.body);
  }

  queue() {
    return this.#get('/api/queue');
  }

  // What became of the request sent under `key`: { state: 'running' | 'finished' | 'unknown', ... }, or
  // null when the bridge never saw it.
  async callState(key) {
    const answer = await this.#answered('GET', `/api/calls/${encodeURIComponent(key)}`);
    if (answer.status === 404) return null;
    return settle(answer.status, answer.body);
  }

  // Follows the live log: onEntry({ time, level, message }) for every line, the recent ones first. After
  // each close one new attempt follows two seconds later. Returns the function that stops it. The bridge
  // serves its live log to its own page (and to programs that send no Origin), not to other origins.
  logs(onEntry, { onOpen = undefined, onClose = undefined } = {}) {
    const WS = this.#WebSocket;
    if (typeof WS !== 'function') throw new BridgeError('no WebSocket in this runtime');
    const url = `${this.#baseUrl.replace(/^http/, 'ws')}/ws/logs`;
    let socket = null;
    let timer = null;
    let stopped = false;
    const open = () => {
      timer = null;
      socket = new WS(url);
      socket.onopen = () => onOpen?.();
      socket.onmessage = (event) => {
        let entry;
        try {
          entry = JSON.parse(event.data);
        } catch {
          return;
        }
        onEntry(entry);
      };
      socket.onclose = () => {
        onClose?.();
        if (!stopped) timer = setTimeout(open, LOG_RECONNECT_MS);
      };
    };
    open();
    return () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      socket?.close();
    };
  }

  async #get(path) {
    const answer = await this.#answered('GET', path);
    return settle(answer.status, answer.body);
  }

  // #request for the calls that are not retried: no answer at all becomes a BridgeError with status 0,
  // or the OriginNotAllowedError that a browser hid behind a refused preflight. (The bridge's 403 for a
  // refused page is read as it comes, by settle.)
  async #answered(method, path, options) {
    try {
      return await this.#request(method, path, options);
    } catch (error) {
      if (method !== 'GET') await this.#refusedPage();
      throw new BridgeError(`no answer from the bridge at ${this.#baseUrl}`, { cause: error });
    }
  }

  // A browser sends a POST with a JSON body only after a preflight. The bridge grants the preflight of a
  // page it refuses, so that the page reads the 403 of its request; a bridge that refuses the preflight
  // instead (an earlier release) hides the refusal: the fetch fails as if the bridge were not there. A GET
  // without headers needs no preflight, so its 403 can be read: throws OriginNotAllowedError when the
  // bridge refuses this page, else returns.
  async #refusedPage() {
    let answer;
    try {
      answer = await this.#request('GET', '/api/status');
    } catch {
      return;
    }
    refusedOrigin(answer.status, answer.body);
  }

  // One HTTP exchange within the time-out. Throws the fetch's own failure when no answer came (that
  // includes the time-out), so the caller can tell a lost answer from a refusal.
  async #request(method, path, { body = undefined, headers = {}, timeoutMs = this.#timeoutMs } = {}) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error(`no answer within ${timeoutMs} ms`)), timeoutMs);
    try {
      const response = await this.#fetch(this.#baseUrl + path, {
        method,
        body,
        headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
        signal: controller.signal,
      });
      const text = await response.text();
      let parsed = null;
      try {
        parsed = text === '' ? null : JSON.parse(text);
      } catch {
        parsed = null;
      }
      return { status: response.status, body: parsed, replayed: response.headers.get('Idempotent-Replayed') === 'true' };
    } finally {
      clearTimeout(timer);
    }
  }

  async #safeCall(body, key, timeoutMs, { askFirst = false } = {}) {
    const deadline = Date.now() + this.#outcomeTimeoutMs;
    if (askFirst) {
      const outcome = await this.#awaitOutcome(key, deadline, undefined);
      if (outcome !== null) return settle(outcome.status, outcome.answer, key);
    }
    for (;;) {
      let answer;
      try {
        answer = await this.#request('POST', '/api/device/request', {
          body,
          headers: { 'Idempotency-Key': key },
          timeoutMs,
        });
      } catch (lost) {
        const outcome = await this.#awaitOutcome(key, deadline, lost);
        // The bridge never saw it: nothing can have printed, so the same bytes go again under the same key.
        if (outcome === null) continue;
        return settle(outcome.status, outcome.answer, key);
      }
      return settle(answer.status, answer.body, key);
    }
  }

  // Asks about `key` until its outcome is known. Returns the finished call ({ status, answer }), or null
  // when the bridge never saw the key; throws OutcomeUnknownError when it cannot be known.
  async #awaitOutcome(key, deadline, lost) {
    const path = `/api/calls/${encodeURIComponent(key)}`;
    let last = lost;
    for (;;) {
      try {
        const answer = await this.#request('GET', path);
        // The bridge refuses this page for every request alike, so the lost one was refused too.
        refusedOrigin(answer.status, answer.body, key);
        if (answer.status === 404) return null;
        if (answer.status === 200 && answer.body) {
          if (answer.body.state === 'finished') return { status: answer.body.status, answer: answer.body.answer };
          if (answer.body.state === 'unknown') {
            throw new OutcomeUnknownError('the bridge stopped during the call', { status: 409, body: answer.body, key });
          }
        } else {
          last = new BridgeError(errorText(answer.status, answer.body), { status: answer.status, body: answer.body, key });
        }
      } catch (error) {
        if (error instanceof OutcomeUnknownError || error instanceof OriginNotAllowedError) throw error;
        // The bridge may be starting again: keep asking.
        last = error;
      }
      if (Date.now() + this.#pollMs > deadline) {
        throw new OutcomeUnknownError(`no outcome learnt for key ${key}`, { key, cause: last });
      }
      await sleep(this.#pollMs);
    }
  }
}

function checkPrepared(prepared) {
  if (!prepared || typeof prepared.key !== 'string' || typeof prepared.body !== 'string') {
    throw new TypeError('a prepared sale is { key, body }, as prepareSale() made it');
  }
  return prepared;
}

// Throws OriginNotAllowedError for the 403 that refuses this page (or host name) before anything runs.
function refusedOrigin(status, body, key) {
  if (status === 403 && REFUSED_ORIGIN.has(body?.error)) {
    throw new OriginNotAllowedError(body.error, { status, body, key });
  }
}

// An answer as the caller gets it: 2xx is the answer (success false included: the register's own
// refusal, or a batch that failed part-way, with "error" naming the command), everything else a
// BridgeError of its kind.
function settle(status, body, key = undefined) {
  if (status >= 200 && status < 300) return body;
  const details = { status, body, key };
  refusedOrigin(status, body, key);
  if (status === 409 && typeof body?.hTrxOpen === 'string') throw new TransactionOpenError(errorText(status, body), details);
  if (OUTCOME_UNKNOWN.has(status)) throw new OutcomeUnknownError(errorText(status, body), details);
  throw new BridgeError(errorText(status, body), details);
}
