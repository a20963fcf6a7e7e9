// `POST /mcp` of the real `tarnwick serve`, driven by the SDK's Streamable
// HTTP client on the loopback listener. Usage: node mcp_http.test.mjs
// <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadSdk, newClient, parseArgs, runProgram, scratchDir, watchdog, within } from './lib/harness.mjs';
import { Server } from './lib/serve.mjs';
import { exerciseServer } from './lib/suite.mjs';

const { bin, base } = parseArgs();
const sdk = await loadSdk();
watchdog(240000);

test('the SDK Streamable HTTP client against POST /mcp', { timeout: 200000 }, async (t) => {
  const server = new Server(bin, scratchDir(base, 'mcp-http'));
  const transportErrors = [];
  try {
    await server.start();
    const transport = new sdk.StreamableHTTPClientTransport(new URL(server.url('/mcp')));
    const client = newClient(sdk);
    client.onerror = (error) => transportErrors.push(error);
    try {
      await within(20000, 'connect', client.connect(transport, { timeout: 20000 }));
      // The server keeps no sessions, and after `initialize` every request
      // carries the negotiated version.
      assert.equal(transport.sessionId, undefined);
      assert.equal(transport.protocolVersion, '2025-11-25');

      await exerciseServer(t, {
        client,
        sdk,
        // Another process appends through the server's pool API.
        feed: (pool, data, tags) =>
          runProgram(bin, ['feed', server.url(`/${pool}`), '--data', ...tags.flatMap((tag) => ['--tag', tag]), JSON.stringify(data)], {
            env: server.env(),
          }),
        // A method outside the table is answered 404, which the transport
        // reports as a failed POST carrying the JSON-RPC error body.
        unknownMethod: (promise) =>
          assert.rejects(promise, (error) => {
            assert.ok(error instanceof sdk.StreamableHTTPError, String(error));
            assert.equal(error.code, 404);
            assert.match(error.message, /"code":-32601,"message":"method not found: prompts\/list"/);
            return true;
          }),
      });
    } finally {
      await within(10000, 'close', client.close());
    }
  } finally {
    const status = await server.stop();
    if (status) assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
  }
  // The standalone event stream is refused with 405, which the SDK accepts
  // quietly; besides the 404 above, anything else would have reached
  // `onerror`.
  assert.deepEqual(
    transportErrors.map((e) => e.code),
    [404],
    transportErrors.map((e) => String(e)).join('\n'),
  );
});
