// A front end's sale, written against the client's declarations: tsc --noEmit checks that it compiles.
import {
  Bridge,
  BridgeError,
  OriginNotAllowedError,
  OutcomeUnknownError,
  TransactionOpenError,
  type BatchCommand,
  type DeviceAnswer,
  type PreparedSale,
} from '../../../clients/js/bridge.mjs';

export async function sellSugar(bridge: Bridge): Promise<string> {
  const commands: BatchCommand[] = [
    { export: 'prepare_Start', uniqueId: 'POS1-0042' },
    { export: 'prepare_ItemSale', json: { name: 'ŞEKER', price: 1250, quantity: 2 } },
    { export: 'prepare_Payment', json: { type: 'cash', amount: 5000 } },
    { export: 'prepare_Close' },
  ];
  try {
    const answer: DeviceAnswer = await bridge.sale(commands, { timeoutMs: 60000 });
    const ok: boolean = answer.success;
    return ok ? answer.hTrxAfter : answer.returnCode;
  } catch (error) {
    if (error instanceof OutcomeUnknownError) return `check the register: ${error.key ?? ''}`;
    if (error instanceof BridgeError) return `${error.status} ${error.body?.error ?? ''}`;
    throw error;
  }
}

export async function health(): Promise<boolean> {
  const bridge = new Bridge({ baseUrl: 'http://localhost:5150', timeoutMs: 30000 });
  const status = await bridge.status();
  const ping = await bridge.call({ export: 'FP3_Ping', signature: 'noargs' });
  const queue = await bridge.queue();
  const stop = bridge.logs((entry) => console.log(entry.level, entry.message));
  stop();
  return status.healthy && ping.success && !queue.busy;
}

// The same sale kept in storage before it is sent, and resumed after a reload.
export async function sellAcrossReloads(bridge: Bridge, storage: Storage, commands: BatchCommand[]): Promise<string> {
  const stored = storage.getItem('pendingSale');
  const prepared: PreparedSale = stored === null ? bridge.prepareSale(commands) : JSON.parse(stored);
  storage.setItem('pendingSale', JSON.stringify(prepared));
  try {
    const answer = await (stored === null ? bridge.send(prepared, { timeoutMs: 60000 }) : bridge.resume(prepared));
    storage.removeItem('pendingSale');
    return answer.success ? answer.hTrxAfter : (answer.error ?? answer.returnCode);
  } catch (error) {
    if (error instanceof OutcomeUnknownError) return `check the register: ${error.key ?? ''}`;
    storage.removeItem('pendingSale');
    if (error instanceof TransactionOpenError) return `a receipt is open: ${error.hTrx}`;
    if (error instanceof OriginNotAllowedError) return `refused: ${error.message}`;
    throw error;
  }
}
