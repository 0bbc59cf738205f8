// Types of bridge.mjs. The shapes of requests and answers come from openapi.d.ts, which is generated from
// the bridge's OpenAPI description (npm run types in tests/api), so they follow the description.
import type { components } from './openapi.js';

type Schemas = components['schemas'];

export type DeviceRequest = Schemas['DeviceRequest'];
export type DeviceAnswer = Schemas['DeviceAnswer'];
export type BatchCommand = Schemas['BatchCommand'];
export type Status = Schemas['Status'];
export type Diagnose = Schemas['Diagnose'];
export type InitRequest = Schemas['InitRequest'];
export type InitAnswer = Schemas['InitAnswer'];
export type Queue = Schemas['Queue'];
export type CallState = Schemas['CallState'];
/** The bridge's JSON answer when it refuses or fails: `error` says why. */
export type ErrorBody =
  | Schemas['Error']
  | Schemas['BadRequest']
  | Schemas['NoLibrary']
  | Schemas['DeviceRefusal']
  | Schemas['DeviceFailure']
  | Schemas['TransactionOpen'];

/** One line of the live log. */
export interface LogEntry {
  time: string;
  level: 'DBG' | 'INF' | 'WRN' | 'ERR' | 'CRT';
  message: string;
}

export interface BridgeOptions {
  /** Default `http://localhost:5150`. */
  baseUrl?: string;
  /** How long one request may take before its answer counts as lost; default 30000. */
  timeoutMs?: number;
  /** How often a key whose answer was lost is asked about; default 500. */
  pollMs?: number;
  /** How long at most the client asks before giving up with OutcomeUnknownError; default 10 minutes. */
  outcomeTimeoutMs?: number;
  fetch?: typeof fetch;
  WebSocket?: typeof WebSocket;
}

export interface CallOptions {
  /** Send under a fresh Idempotency-Key and learn the outcome of a lost answer instead of failing. */
  safe?: boolean;
  /** Send under this key (implies `safe`); the same key must always come with the same body text. */
  idempotencyKey?: string;
  timeoutMs?: number;
}

/**
 * A sale as it will be sent: its Idempotency-Key and the exact body text. Plain JSON: keep it (for example
 * in localStorage) before sending it, and resume it after a reload.
 */
export interface PreparedSale {
  key: string;
  body: string;
}

export class BridgeError extends Error {
  /** The HTTP status, 0 when no answer came. */
  readonly status: number;
  /** The bridge's JSON answer, or null. */
  readonly body: ErrorBody | null;
  /** The Idempotency-Key of a safe call. */
  readonly key?: string;
}

/** The register may or may not have printed: check it before sending again under a new key. */
export class OutcomeUnknownError extends BridgeError {}

/** The register has a transaction open that the request would not continue; nothing was sent. */
export class TransactionOpenError extends BridgeError {
  /** The open transaction's handle, "0x%016X". */
  readonly hTrx: string;
}

/** The bridge refuses this page's origin, or the host name it was reached under; nothing was sent. */
export class OriginNotAllowedError extends BridgeError {}

export class Bridge {
  constructor(options?: BridgeOptions);
  readonly baseUrl: string;
  call(request: DeviceRequest | string, options?: CallOptions): Promise<DeviceAnswer>;
  sale(commands: BatchCommand[], options?: Omit<CallOptions, 'safe'>): Promise<DeviceAnswer>;
  prepareSale(commands: BatchCommand[], options?: { idempotencyKey?: string }): PreparedSale;
  send(prepared: PreparedSale, options?: { timeoutMs?: number }): Promise<DeviceAnswer>;
  resume(prepared: PreparedSale, options?: { timeoutMs?: number }): Promise<DeviceAnswer>;
  status(): Promise<Status>;
  diagnose(): Promise<Diagnose>;
  init(body?: InitRequest): Promise<InitAnswer>;
  queue(): Promise<Queue>;
  callState(key: string): Promise<CallState | null>;
  logs(
    onEntry: (entry: LogEntry) => void,
    handlers?: { onOpen?: () => void; onClose?: () => void },
  ): () => void;
}
