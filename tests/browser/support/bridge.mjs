// Starts the real bridge from a staged folder, in a temporary copy with its own settings and port.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const EXE = 'TembrixSarvelion';

export function stagedDist() {
  const dist = process.env.TSB_BROWSER_DIST;
  if (!dist) throw new Error('TSB_BROWSER_DIST is not set (the staged Linux folder, e.g. dist/linux)');
  return dist;
}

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class Bridge {
  // options.dllPath: the library path written to the settings (default: the staged one).
  // options.devicesim: contents of devicesim.json beside the staged simulator, e.g. start-up fault rules.
  // options.server: more Server settings, e.g. { AllowedOrigins: [...] }.
  static async create(options = {}) {
    const dist = stagedDist();
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tsb-browser-'));
    // Only what the bridge ships: never logs of an earlier run in the staged folder.
    await fs.copyFile(path.join(dist, EXE), path.join(dir, EXE));
    await fs.cp(path.join(dist, 'dlls'), path.join(dir, 'dlls'), { recursive: true });

    const staged = JSON.parse(await fs.readFile(path.join(dist, 'appsettings.json'), 'utf8'));
    const stagedDll = staged?.Dll?.Path ?? 'dlls/sim/libdevicesim.so';
    const port = await freePort();
    const settings = {
      Server: { ...(options.server ?? {}), Port: port },
      Dll: { Path: options.dllPath ?? stagedDll, BufferSize: staged?.Dll?.BufferSize ?? 50000 },
    };
    await fs.writeFile(path.join(dir, 'appsettings.json'), JSON.stringify(settings, null, 2));
    if (options.devicesim) {
      await fs.writeFile(path.join(dir, path.dirname(stagedDll), 'devicesim.json'), JSON.stringify(options.devicesim));
    }
    return new Bridge(dir, port);
  }

  constructor(dir, port) {
    this.dir = dir;
    this.port = port;
    this.proc = null;
    this.output = '';
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (this.proc) throw new Error('the bridge is running already');
    const env = { ...process.env };
    // Without a display the bridge serves headless instead of opening its window.
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const proc = spawn(path.join(this.dir, EXE), [], { cwd: this.dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.output = (this.output + chunk.toString()).slice(-100000);
    };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.once('error', (err) => keep(`spawn: ${err.message}\n`));
    this.proc = proc;

    let gone = null;
    proc.exited.then((status) => (gone = status));
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (gone) break;
      if (await canConnect(this.port)) return;
      await sleep(50);
    }
    await this.kill();
    throw new Error(`the bridge did not start listening on ${this.port} (${JSON.stringify(gone)}):\n${this.output}`);
  }

  // Stops the bridge as an operator would (Ctrl+C) and waits for it to end.
  async stop() {
    const proc = this.proc;
    if (!proc) return;
    proc.kill('SIGINT');
    const status = await Promise.race([proc.exited, sleep(15000).then(() => null)]);
    this.proc = null;
    if (!status) {
      proc.kill('SIGKILL');
      await proc.exited;
      throw new Error(`the bridge did not stop within 15 s after SIGINT:\n${this.output}`);
    }
    if (status.code !== 0) throw new Error(`the bridge ended with ${JSON.stringify(status)}:\n${this.output}`);
  }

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
