// What both interoperability tests share: their command line, the SDK
// (loaded only once it is known to be installed), a scratch directory, a
// watchdog, and the children they start.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

// CTest reads this exit code as "skipped".
export const SKIP_CODE = 77;

// A request never waits longer than this for its answer.
export const REQUEST_TIMEOUT_MS = 20000;

// `node <script> <tarnwick binary> <scratch base directory>`.
export function parseArgs() {
  const [bin, base] = process.argv.slice(2);
  if (!bin || !base) {
    console.error('usage: node <test>.mjs <tarnwick binary> <scratch directory>');
    process.exit(2);
  }
  if (!existsSync(bin)) {
    console.error(`tarnwick binary not found: ${bin}`);
    process.exit(2);
  }
  return { bin, base };
}

// The SDK modules, or a skip when `npm ci` has not installed them.
export async function loadSdk() {
  const marker = new URL('../node_modules/@modelcontextprotocol/sdk/package.json', import.meta.url);
  if (!existsSync(marker)) {
    console.log('skipped: tests/npm/node_modules is missing; run scripts/setup.sh (npm ci in tests/npm) first');
    process.exit(SKIP_CODE);
  }
  const sdk = '@modelcontextprotocol/sdk';
  const [client, stdio, http, types] = await Promise.all([
    import(`${sdk}/client/index.js`),
    import(`${sdk}/client/stdio.js`),
    import(`${sdk}/client/streamableHttp.js`),
    import(`${sdk}/types.js`),
  ]);
  return {
    Client: client.Client,
    StdioClientTransport: stdio.StdioClientTransport,
    StreamableHTTPClientTransport: http.StreamableHTTPClientTransport,
    StreamableHTTPError: http.StreamableHTTPError,
    McpError: types.McpError,
  };
}

// A fresh directory under `base`, removed when the process exits.
export function scratchDir(base, prefix) {
  mkdirSync(base, { recursive: true });
  const dir = mkdtempSync(join(base, `${prefix}-`));
  process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const children = new Set();

// Children still running when the process ends (also after a failed
// assertion or the watchdog) are killed rather than left behind.
process.on('exit', () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

// Tracks `child` so that it never outlives this process; resolves its exit.
export function track(child) {
  children.add(child);
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  return exited;
}

// Ends the whole test when it runs longer than `ms`.
export function watchdog(ms) {
  setTimeout(() => {
    console.error(`watchdog: the test did not finish within ${ms} ms`);
    process.exit(1);
  }, ms).unref();
}

// Waits for `promise` at most `ms`; `what` names it in the failure.
export async function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs the program to its end within a bound: its code and output.
export async function runProgram(bin, args, { env = {}, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
  const child = spawn(bin, args, { env: { ...process.env, NO_COLOR: '1', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = track(child);
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (out += s));
  child.stderr.setEncoding('utf8').on('data', (s) => (err += s));
  try {
    const { code, signal } = await within(timeoutMs, `tarnwick ${args.join(' ')}`, exited);
    return { code, signal, out, err };
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
}

// The client both tests use; it announces roots so that it may send their
// change notification.
export function newClient(sdk) {
  return new sdk.Client({ name: 'tarnwick-interop', version: '0.0.0' }, { capabilities: { roots: { listChanged: true } } });
}

// Skips the test unless `npm ci` has installed every package in `names`.
export function requirePackages(...names) {
  for (const name of names) {
    if (!existsSync(new URL(`../node_modules/${name}/package.json`, import.meta.url))) {
      console.log(`skipped: ${name} is missing from tests/npm/node_modules; run scripts/setup.sh (npm ci in tests/npm) first`);
      process.exit(SKIP_CODE);
    }
  }
}

// Node reads NODE_EXTRA_CA_CERTS only when it starts, so the part of a test
// that must trust a server's own certificate runs as a child: `script` with
// `config` (JSON) in TARNWICK_CLIENT_CONFIG; its code and output.
export async function runTrusting(script, cacert, config, timeoutMs = 120000) {
  const env = { NODE_EXTRA_CA_CERTS: cacert, TARNWICK_CLIENT_CONFIG: JSON.stringify(config) };
  return runProgram(process.execPath, [script], { env, timeoutMs });
}

// The configuration a child of `runTrusting` was given, or null in the parent.
export function trustedChildConfig() {
  const text = process.env.TARNWICK_CLIENT_CONFIG;
  return text ? JSON.parse(text) : null;
}
