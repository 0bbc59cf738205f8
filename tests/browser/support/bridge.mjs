// The bridge for the dashboard's tests: the staged Linux folder named by TSB_BROWSER_DIST.
import { TestBridge } from '../../support/bridge.mjs';

export { freePort } from '../../support/bridge.mjs';

export class Bridge extends TestBridge {
  // options.server: more Server settings, e.g. { AllowedOrigins: [...] }; the rest as TestBridge takes them.
  static create({ server, ...options } = {}) {
    const dist = process.env.TSB_BROWSER_DIST;
    if (!dist) throw new Error('TSB_BROWSER_DIST is not set (the staged Linux folder, e.g. dist/linux)');
    return super.create({ dist, settings: server ? { Server: server } : undefined, ...options });
  }

  // A dashboard test's bridge must end cleanly.
  stop() {
    return super.stop({ expectCleanExit: true });
  }
}
