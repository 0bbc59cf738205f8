// The bridge for the API's tests: the staged folder named by TSB_API_DIST, under Wine with TSB_API_WINE=1.
import { TestBridge as StagedBridge } from '../../support/bridge.mjs';

export { freePort, sleep, until } from '../../support/bridge.mjs';

export const underWine = process.env.TSB_API_WINE === '1';

export class TestBridge extends StagedBridge {
  static create(options = {}) {
    const dist = process.env.TSB_API_DIST;
    if (!dist) throw new Error('TSB_API_DIST is not set (a staged folder, e.g. dist/linux)');
    return super.create({ dist, wine: underWine, ...options });
  }
}
