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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 409 is the bridge's own "outcome unknown"; 502 and 504 say the register's library stopped during the call.
const OUTCOME_UNKNOWN = new Set([409, 502, 504]);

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

  // A whole receipt as one batch (Json_FP3_MultipleCommand), always under an Idempotency-Key.
  sale(commands, options = {}) {
    return this.call({ export: 'Json_FP3_MultipleCommand', signature: 'batch', commands }, { ...options, safe: true });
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

  // #request for the calls that are not retried: no answer at all becomes a BridgeError with status 0.
  async #answered(method, path, options) {
    try {
      return await this.#request(method, path, options);
    } catch (error) {
      throw new BridgeError(`no answer from the bridge at ${this.#baseUrl}`, { cause: error });
    }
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

  async #safeCall(body, key, timeoutMs) {
    const deadline = Date.now() + this.#outcomeTimeoutMs;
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
        if (error instanceof OutcomeUnknownError) throw error;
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

function settle(status, body, key = undefined) {
  if (status >= 200 && status < 300) return body;
  const details = { status, body, key };
  if (OUTCOME_UNKNOWN.has(status)) throw new OutcomeUnknownError(errorText(status, body), details);
  throw new BridgeError(errorText(status, body), details);
}
