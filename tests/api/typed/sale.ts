// A front end's sale, written against the client's declarations: tsc --noEmit checks that it compiles.
import { Bridge, BridgeError, OutcomeUnknownError, type BatchCommand, type DeviceAnswer } from '../../../clients/js/bridge.mjs';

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
