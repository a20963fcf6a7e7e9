// The real `tarnwick serve` on loopback ports of its own: started with a
// ready file, found through that file and `local.json`, stopped with SIGINT.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { runProgram, runTrusting, track, within } from './harness.mjs';

const START_TIMEOUT_MS = 30000;
const STOP_TIMEOUT_MS = 20000;
const POLL_MS = 20;

export class Server {
  constructor(bin, dir) {
    this.bin = bin;
    this.pools = join(dir, 'pools');
    this.readyFile = join(dir, 'ready');
    this.home = join(dir, 'home');
    this.stderr = '';
    mkdirSync(this.home, { recursive: true });
  }

  // Environment for this server and for the programs that talk to it.
  env() {
    return { NO_COLOR: '1', HOME: this.home, TARNWICK_SERVE_READY_FILE: this.readyFile };
  }

  // Starts the server and waits, within a bound, until both listeners
  // accept connections; the loopback listener's address ("127.0.0.1:PORT").
  // `extra`: further serve options; `remote`: the HTTPS listener's address.
  async start(extra = [], remote = '127.0.0.1:0') {
    const args = ['--dir', this.pools, 'serve', '--bind', '127.0.0.1:0', '--remote-bind', remote, ...extra];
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
    // The ready file holds the HTTPS listener's address.
    this.remote = readFileSync(this.readyFile, 'utf8').trim();
    return this.local;
  }

  // Starts the server with its HTTPS origin as the shared address, so that
  // the URLs its OAuth documents name are the ones it answers. The port is
  // a free one found just before; another program taking it in between
  // only costs a retry.
  async startShared(extra = []) {
    let failure = null;
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const port = await freeLoopbackPort();
      this.origin = `https://127.0.0.1:${port}`;
      try {
        await this.start([this.origin, ...extra], `127.0.0.1:${port}`);
        return this.origin;
      } catch (error) {
        failure = error;
        await this.stop().catch(() => {});
        rmSync(this.readyFile, { force: true });
      }
    }
    throw failure;
  }

  // The server's generated certificate (named by identity.json).
  cacert() {
    const state = join(this.pools, '.tarnwick-serve');
    const identity = JSON.parse(readFileSync(join(state, 'identity.json'), 'utf8'));
    return join(state, identity.cert_file);
  }

  // Runs the program on this server's pool directory, which must succeed;
  // its standard output.
  async run(...args) {
    const run = await runProgram(this.bin, ['--dir', this.pools, ...args], { env: this.env() });
    assert.equal(run.code, 0, `tarnwick ${args.join(' ')}: ${run.err}`);
    return run.out;
  }

  // A new access key for `name`, issued through the running server.
  async invite(name) {
    const run = await runProgram(this.bin, ['--dir', this.pools, 'access', 'invite', name, '--format', 'json'], { env: this.env() });
    if (run.code !== 0) throw new Error(`access invite failed (${run.code}): ${run.err}`);
    return JSON.parse(run.out).access_key;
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

// A loopback TCP port that was free a moment ago.
function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Runs `body` on `server` once `start` has started it, and always stops the
// server, which must then exit cleanly; the first failure is the one thrown.
export async function serveWhile(server, start, body) {
  let failure = null;
  try {
    await start(server);
    await body(server);
  } catch (error) {
    failure = error;
  }
  let status = null;
  try {
    status = await server.stop();
  } catch (error) {
    failure ??= error;
  }
  if (failure) throw failure;
  if (status) assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
}

// Starts a server with a shared address in `dir`, issues the owner's access
// key and runs the client part `script` as a child that trusts the server's
// certificate, given { origin, key }.
export async function runTrustedClient(bin, dir, script) {
  await serveWhile(
    new Server(bin, dir),
    (server) => server.startShared(),
    async (server) => {
      const key = await server.invite('owner');
      const run = await runTrusting(script, server.cacert(), { origin: server.origin, key });
      process.stdout.write(run.out);
      assert.equal(run.code, 0, `client failed:\n${run.out}${run.err}\nserver:\n${server.stderr}`);
    },
  );
}
