// The real bridge for the Node test suites: started from a staged folder (dist/linux, or dist/windows under
// Wine) in a temporary copy with its own settings and port, stopped as an operator would, and its simulator
// reached through the API.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const executable = (wine) => (wine ? 'TembrixSarvelion.exe' : 'TembrixSarvelion');
// Wine starts slowly, the first time in a fresh prefix most of all.
const startLimitMs = (wine) => (wine ? 120000 : 20000);

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `probe` until it returns something truthy; fails after `limitMs`.
export async function until(probe, what, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(50);
  }
}

export class TestBridge {
  // options.dist: the staged folder (required); options.wine: run the Windows bridge under Wine.
  // options.settings: more settings, merged per section ({ Server: {...}, Idempotency: {...} }).
  // options.dllPath: the library path (default the staged simulator); options.devicesim: devicesim.json.
  // options.prepare(dir): changes the folder before the first start. Made as the class it is called on.
  static async create(options = {}) {
    const { dist, wine = false } = options;
    if (!dist) throw new Error('no staged bridge folder given (e.g. dist/linux)');
    const EXE = executable(wine);
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tsb-test-'));
    // Only what the bridge ships: never logs of an earlier run in the staged folder.
    await fs.copyFile(path.join(dist, EXE), path.join(dir, EXE));
    await fs.cp(path.join(dist, 'dlls'), path.join(dir, 'dlls'), { recursive: true });
    const staged = JSON.parse(await fs.readFile(path.join(dist, 'appsettings.json'), 'utf8'));
    const stagedDll = staged?.Dll?.Path;
    const port = await freePort();
    const extra = options.settings ?? {};
    const settings = {
      ...extra,
      Server: { ...(extra.Server ?? {}), Port: port },
      Dll: { Path: options.dllPath ?? stagedDll, BufferSize: staged?.Dll?.BufferSize ?? 50000 },
    };
    await fs.writeFile(path.join(dir, 'appsettings.json'), JSON.stringify(settings, null, 2));
    if (options.devicesim) {
      await fs.writeFile(path.join(dir, path.dirname(stagedDll), 'devicesim.json'), JSON.stringify(options.devicesim));
    }
    if (options.prepare) await options.prepare(dir);
    return new this(dir, port, wine);
  }

  constructor(dir, port, wine = false) {
    this.dir = dir;
    this.port = port;
    this.wine = wine;
    this.proc = null;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (this.proc) throw new Error('the bridge is running already');
    const env = { ...process.env, WINEDEBUG: '-all' };
    // Without a display the bridge serves headless instead of opening its window.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const EXE = executable(this.wine);
    const [command, args] = this.wine ? ['wine', [EXE]] : [path.join(this.dir, EXE), []];
    const proc = spawn(command, args, { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString()).slice(-200000);
    };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.once('error', (err) => keep(`spawn: ${err.message}\n`));
    this.proc = proc;
    let gone = null;
    proc.exited.then((status) => (gone = status));
    const deadline = Date.now() + startLimitMs(this.wine);
    while (Date.now() < deadline && !gone) {
      if (await canConnect(this.port)) return;
      await sleep(50);
    }
    await this.kill();
    throw new Error(`the bridge did not start listening on ${this.port} (${JSON.stringify(gone)}):\n${this.output}`);
  }

  // Stops the bridge as an operator would (Ctrl+C) and waits for it to end; with `expectCleanExit`, an exit
  // code other than 0 fails.
  async stop({ expectCleanExit = false } = {}) {
    const proc = this.proc;
    if (!proc) return;
    proc.kill('SIGINT');
    let timer;
    const limit = new Promise((resolve) => (timer = setTimeout(() => resolve(null), 30000)));
    const status = await Promise.race([proc.exited, limit]);
    clearTimeout(timer);
    this.proc = null;
    if (!status) {
      proc.kill('SIGKILL');
      await proc.exited;
      throw new Error(`the bridge did not stop within 30 s after SIGINT:\n${this.output}`);
    }
    if (expectCleanExit && status.code !== 0) {
      throw new Error(`the bridge ended with ${JSON.stringify(status)}:\n${this.output}`);
    }
  }

  // Ends the bridge at once, as a power cut would.
  async kill() {
    const proc = this.proc;
    this.proc = null;
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGKILL');
      await proc.exited;
    }
  }

  async dispose() {
    try {
      await this.stop();
    } finally {
      await this.kill();
      await fs.rm(this.dir, { recursive: true, force: true });
    }
  }

  async sessionLog() {
    const logs = path.join(this.dir, 'logs');
    const names = (await fs.readdir(logs).catch(() => [])).sort();
    let text = '';
    for (const name of names) text += await fs.readFile(path.join(logs, name), 'utf8');
    return text;
  }

  // One operation of the simulator's control export; answers its JSON.
  async sim(control) {
    const response = await fetch(`${this.url}/api/device/request`, {
      method: 'POST',
      body: JSON.stringify({ export: 'Sim_Control', signature: 'queryjson', json: control }),
    });
    const answer = await response.json();
    if (!answer.success || !answer.result?.ok) throw new Error(`Sim_Control ${JSON.stringify(control)}: ${JSON.stringify(answer)}`);
    return answer.result;
  }

  async journalExports() {
    const { calls } = await this.sim({ op: 'journal' });
    return calls.map((c) => c.export);
  }

  async healthy() {
    const response = await fetch(`${this.url}/api/status`);
    return (await response.json()).healthy === true;
  }

  async getJSON(pathname) {
    const response = await fetch(this.url + pathname);
    return response.json();
  }

  async postJSON(pathname, body) {
    const response = await fetch(this.url + pathname, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    return response.json();
  }
}
