// `POST /mcp` of the real `tarnwick serve`, driven by the SDK's Streamable
// HTTP client on the loopback listener. Usage: node mcp_http.test.mjs
// <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadSdk, newClient, parseArgs, REQUEST_TIMEOUT_MS, runProgram, scratchDir, watchdog, within } from './lib/harness.mjs';
import { Server, serveWhile } from './lib/serve.mjs';
import { exerciseServer } from './lib/suite.mjs';

const { bin, base } = parseArgs();
const sdk = await loadSdk();
watchdog(240000);

const OPTIONS = { timeout: REQUEST_TIMEOUT_MS };

// A connected client of `server`'s `/mcp`; `headers` go with every request.
async function connect(server, headers = {}) {
  const transport = new sdk.StreamableHTTPClientTransport(new URL(server.url('/mcp')), { requestInit: { headers } });
  const client = newClient(sdk);
  client.errors = [];
  client.onerror = (error) => client.errors.push(error);
  await within(20000, 'connect', client.connect(transport, { timeout: 20000 }));
  return client;
}

// Runs `body` against a started server and always stops the server, which
// must then exit cleanly; the first failure is the one reported.
async function withServer(prefix, extra, body) {
  return serveWhile(new Server(bin, scratchDir(base, prefix)), (server) => server.start(extra), body);
}

// Another process appending through the server's pool API.
function feeder(server) {
  return (pool, data, tags = []) =>
    runProgram(bin, ['feed', server.url(`/${pool}`), '--data', ...tags.flatMap((tag) => ['--tag', tag]), JSON.stringify(data)], {
      env: server.env(),
    });
}

function expectHttpError(status, body) {
  return (error) => {
    assert.ok(error instanceof sdk.StreamableHTTPError, String(error));
    assert.equal(error.code, status, String(error));
    if (body) assert.match(error.message, body);
    return true;
  };
}

test('the SDK Streamable HTTP client against POST /mcp', { timeout: 200000 }, async (t) => {
  await withServer('mcp-http', [], async (server) => {
    const client = await connect(server);
    try {
      // The server keeps no sessions, and after `initialize` every request
      // carries the negotiated version.
      assert.equal(client.transport.sessionId, undefined);
      assert.equal(client.transport.protocolVersion, '2025-11-25');

      await exerciseServer(t, {
        client,
        sdk,
        feed: feeder(server),
        // A method outside the table is answered 404, which the transport
        // reports as a failed POST carrying the JSON-RPC error body.
        unknownMethod: (promise) =>
          assert.rejects(promise, expectHttpError(404, /"code":-32601,"message":"method not found: prompts\/list"/)),
      });
    } finally {
      await within(10000, 'close', client.close());
    }
    // The standalone event stream is refused with 405, which the SDK
    // accepts quietly; besides the 404 above, anything else would have
    // reached `onerror`.
    assert.deepEqual(
      client.errors.map((e) => e.code),
      [404],
      client.errors.map((e) => String(e)).join('\n'),
    );

    await t.test('a browser-like client with the Origin of the server', async () => {
      const same = await connect(server, { Origin: `http://${server.local}` });
      try {
        assert.deepEqual(await same.ping(OPTIONS), {});
        const listed = await same.callTool({ name: 'tarnwick_pool_list', arguments: {} }, undefined, OPTIONS);
        assert.equal(listed.isError, undefined);
        assert.deepEqual(same.errors, []);
      } finally {
        await same.close();
      }
    });

    await t.test('a client of another origin is refused before initialize', async () => {
      await assert.rejects(connect(server, { Origin: 'http://127.0.0.1:1' }), expectHttpError(403, /untrusted local request origin/));
      await assert.rejects(
        connect(server, { Origin: `http://${server.local}/page` }),
        expectHttpError(403, /forbidden: invalid Origin header/),
      );
    });
  });
});

test('overload as the SDK sees it', { timeout: 200000 }, async (t) => {
  // One permit of each kind: a running wait holds both the MCP and the tail
  // permit; a tail stream holds the tail permit.
  await withServer('mcp-busy', ['--max-tail-concurrency', '1'], async (server) => {
    const waiter = await connect(server);
    const other = await connect(server);
    let waitsKeptOut = 0;
    try {
      const created = await waiter.callTool({ name: 'tarnwick_pool_create', arguments: { name: 'jobs' } }, undefined, OPTIONS);
      assert.equal(created.isError, undefined);
      await waiter.listTools(undefined, OPTIONS);
      await other.listTools(undefined, OPTIONS);

      await t.test('a request beyond the MCP permits gets 423 while a wait runs', async () => {
        // Until the wait is admitted the other client's pings pass; then
        // they are refused at once. A ping that the server takes first holds
        // the one permit, and the wait that comes meanwhile is refused
        // instead: then the wait is sent again.
        const deadline = Date.now() + 60000;
        let waiting = null;
        let refused = null;
        while (!refused && Date.now() < deadline) {
          waiting = waiter.callTool(
            { name: 'tarnwick_wait', arguments: { pool: 'jobs', after_seq: 0, timeout_ms: 15000 } },
            undefined,
            OPTIONS,
          );
          let done = false;
          waiting.then(
            () => (done = true),
            () => (done = true),
          );
          while (!refused && !done && Date.now() < deadline) {
            try {
              await other.ping(OPTIONS);
            } catch (error) {
              refused = error;
            }
          }
          if (!refused) {
            await assert.rejects(waiting, expectHttpError(423, /too many concurrent MCP requests/));
            waitsKeptOut += 1;
          }
        }
        assert.ok(refused, 'no ping was refused while the wait ran');
        expectHttpError(423, /too many concurrent MCP requests/)(refused);

        const fed = await feeder(server)('jobs', { job: 1 });
        assert.equal(fed.code, 0, fed.err);
        const woken = await waiting;
        assert.equal(woken.isError, undefined, JSON.stringify(woken));
        assert.equal(woken.structuredContent.messages[0].seq, 1);
        // The permit came back with the wait's answer.
        assert.deepEqual(await other.ping(OPTIONS), {});
      });

      await t.test('a wait beyond the tail permits is a Busy tool result that fits the schema', async () => {
        const stop = new AbortController();
        const tail = await fetch(server.url('/v0/pools/jobs/tail?since_seq=1&timeout_ms=20000'), { signal: stop.signal });
        try {
          assert.equal(tail.status, 200);
          const busy = await other.callTool({ name: 'tarnwick_wait', arguments: { pool: 'jobs', timeout_ms: 0 } }, undefined, OPTIONS);
          assert.equal(busy.isError, true);
          assert.equal(busy.content[0].text, 'busy: too many concurrent tail or MCP wait requests');
          assert.deepEqual(busy.structuredContent, {
            error_kind: 'Busy',
            hint: 'Try again later or reduce long-lived read concurrency.',
            tool: 'tarnwick_wait',
          });
          const read = await other.callTool({ name: 'tarnwick_read', arguments: { pool: 'jobs' } }, undefined, OPTIONS);
          assert.equal(read.isError, undefined);
        } finally {
          stop.abort();
          await tail.body?.cancel().catch(() => {});
        }
      });
      // Besides the refused ping, only the waits a ping kept out.
      assert.deepEqual(
        waiter.errors.map((e) => e.code),
        Array(waitsKeptOut).fill(423),
      );
      assert.deepEqual(
        other.errors.map((e) => e.code),
        [423],
        'only the refused ping reached onerror',
      );
    } finally {
      await within(10000, 'close', Promise.all([waiter.close(), other.close()]));
    }
  });
});
