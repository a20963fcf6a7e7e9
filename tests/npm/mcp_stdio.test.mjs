// `tarnwick mcp` driven by the SDK's stdio client, which starts the program
// itself. Usage: node mcp_stdio.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import test from 'node:test';

import { loadSdk, newClient, parseArgs, runProgram, scratchDir, track, watchdog, within } from './lib/harness.mjs';
import { exerciseServer, rejectsWith } from './lib/suite.mjs';

const { bin, base } = parseArgs();
const sdk = await loadSdk();
watchdog(240000);

test('the SDK stdio client against tarnwick mcp', { timeout: 200000 }, async (t) => {
  const dir = scratchDir(base, 'mcp-stdio');
  const pools = join(dir, 'pools');
  // The whole environment, not the SDK's short default list: a sanitizer
  // build reads its options from it.
  const transport = new sdk.StdioClientTransport({
    command: bin,
    args: ['--dir', pools, 'mcp'],
    env: { ...process.env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (s) => (stderr += s));
  const transportErrors = [];
  const client = newClient(sdk);
  client.onerror = (error) => transportErrors.push(error);
  let exited;
  try {
    await within(20000, 'connect', client.connect(transport, { timeout: 20000 }));
    // The SDK keeps the child it started here; the exit status is checked
    // once the client closes its input.
    if (transport._process) exited = track(transport._process);

    await exerciseServer(t, {
      client,
      sdk,
      feed: (pool, data, tags) =>
        runProgram(bin, ['--dir', pools, 'feed', pool, '--data', ...tags.flatMap((tag) => ['--tag', tag]), JSON.stringify(data)]),
      unknownMethod: (promise) => rejectsWith(sdk, promise, -32601, 'method not found: prompts/list'),
    });
  } finally {
    await within(10000, 'close', client.close());
  }
  if (exited) assert.deepEqual(await within(10000, 'mcp exit', exited), { code: 0, signal: null });
  assert.equal(stderr, '');
  assert.deepEqual(transportErrors, []);
});
