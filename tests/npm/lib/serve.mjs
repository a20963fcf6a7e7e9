// The real `tarnwick serve` on loopback ports of its own: started with a
// ready file, found through that file and `local.json`, stopped with SIGINT.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { track, within } from './harness.mjs';

const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 20000;
const POLL_MS = 20;

export class Server {
  constructor(bin, dir) {
    this.bin = bin;
    this.pools = join(dir, 'pools');
    this.readyFile = join(dir, 'ready');
    this.stateHome = join(dir, 'state');
    this.stderr = '';
    mkdirSync(this.stateHome, { recursive: true });
  }

  // Environment for this server and for the programs that talk to it.
  env() {
    return { NO_COLOR: '1', XDG_STATE_HOME: this.stateHome, TARNWICK_SERVE_READY_FILE: this.readyFile };
  }

  // Starts the server and waits, within a bound, until both listeners
  // accept connections; the loopback listener's address ("127.0.0.1:PORT").
  // `extra`: further serve options.
  async start(extra = []) {
    const args = ['--dir', this.pools, 'serve', '--bind', '127.0.0.1:0', '--remote-bind', '127.0.0.1:0', ...extra];
    this.child = spawn(this.bin, args, { env: { ...process.env, ...this.env() }, stdio: ['ignore', 'ignore', 'pipe'] });
    this.exited = track(this.child);
    this.child.stderr.setEncoding('utf8').on('data', (s) => (this.stderr += s));
    let ended = null;
    this.exited.then((status) => (ended = status));
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!existsSync(this.readyFile)) {
      if (ended) throw new Error(`serve ended before it was ready (${JSON.stringify(ended)}): ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`serve was not ready within ${START_TIMEOUT_MS} ms: ${this.stderr}`);
      await delay(POLL_MS);
    }
    this.local = JSON.parse(readFileSync(join(this.pools, '.tarnwick-serve', 'local.json'), 'utf8'));
    return this.local;
  }

  url(path) {
    return `http://${this.local}${path}`;
  }

  // SIGINT, then the exit within a bound (SIGKILL past it); the exit status.
  async stop() {
    if (!this.child) return null;
    const child = this.child;
    this.child = undefined;
    if (child.exitCode !== null || child.signalCode !== null) return this.exited;
    child.kill('SIGINT');
    try {
      return await within(STOP_TIMEOUT_MS, 'serve stop', this.exited);
    } catch (error) {
      child.kill('SIGKILL');
      throw error;
    }
  }
}
