// The calls both transports must answer alike, made through the SDK's
// client: initialize (by `connect`), ping, the tool list (after which the
// SDK checks every structured result against its tool's output schema),
// every tool with good and bad arguments, the pool resources, and a wait
// answered by a message that another process feeds.
import assert from 'node:assert/strict';

import { REQUEST_TIMEOUT_MS } from './harness.mjs';

const TOOL_NAMES = [
  'tarnwick_pool_list',
  'tarnwick_pool_create',
  'tarnwick_pool_info',
  'tarnwick_pool_delete',
  'tarnwick_feed',
  'tarnwick_fetch',
  'tarnwick_read',
  'tarnwick_wait',
];

const OPTIONS = { timeout: REQUEST_TIMEOUT_MS };

function textOf(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

function expectSuccess(result, text) {
  assert.equal(result.isError, undefined, `expected success: ${JSON.stringify(result)}`);
  if (text !== undefined) assert.equal(textOf(result), text);
  assert.ok(result.structuredContent, 'a success carries structured content');
  return result.structuredContent;
}

// A tool failure: `isError` and the structured failure object.
function expectFailure(result, tool, kind) {
  assert.equal(result.isError, true, `expected a tool failure: ${JSON.stringify(result)}`);
  const failure = result.structuredContent;
  assert.equal(failure.tool, tool);
  assert.equal(failure.error_kind, kind, JSON.stringify(failure));
  return { failure, text: textOf(result) };
}

function expectArgumentFailure(result, tool, field, detail) {
  const { failure, text } = expectFailure(result, tool, 'Usage');
  assert.deepEqual(failure, { tool, error_kind: 'Usage', field, detail });
  assert.equal(text, `Invalid \`${field}\` for ${tool}: ${detail}`);
}

async function rejectsWith(sdk, promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof sdk.McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code);
    if (message !== undefined) assert.equal(error.message, `MCP error ${code}: ${message}`);
    return true;
  });
}

// `ctx`: { client, sdk, feed(pool, data) from another process, unknownMethod(promise) }.
export async function exerciseServer(t, ctx) {
  const { client, sdk } = ctx;
  const call = (name, args) => client.callTool({ name, arguments: args }, undefined, OPTIONS);
  const step = (name, fn) => t.test(name, { timeout: 2 * REQUEST_TIMEOUT_MS + 10000 }, fn);

  await step('initialize negotiated the server identity', () => {
    assert.deepEqual(client.getServerVersion(), { name: 'tarnwick', version: '1.2.0' });
    assert.deepEqual(client.getServerCapabilities(), {
      resources: { listChanged: false, subscribe: false },
      tools: { listChanged: false },
    });
    const instructions = client.getInstructions();
    assert.ok(instructions.startsWith('Tarnwick stores JSON messages in named, persistent, fixed-size streams'));
    assert.equal(instructions.length, 1339);
  });

  await step('ping', async () => {
    assert.deepEqual(await client.ping(OPTIONS), {});
  });

  await step('tools/list gives the eight tools and their output schemas', async () => {
    const { tools } = await client.listTools(undefined, OPTIONS);
    assert.deepEqual(
      tools.map((tool) => tool.name),
      TOOL_NAMES,
    );
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.outputSchema.type, 'object', tool.name);
      assert.equal(tool.annotations.openWorldHint, false, tool.name);
      assert.equal(tool.mutates, undefined, tool.name);
      // The SDK compiled the schema: later results of this tool are checked.
      assert.ok(client.getToolOutputValidator(tool.name), tool.name);
    }
    // The check is real: the read tool's schema refuses a malformed batch.
    const validate = client.getToolOutputValidator('tarnwick_read');
    assert.equal(validate({ messages: 1 }).valid, false);
    assert.equal(validate({ tool: 'tarnwick_read', error_kind: 'Usage' }).valid, true);
  });

  await step('tarnwick_pool_list', async () => {
    const empty = expectSuccess(
      await call('tarnwick_pool_list', {}),
      'No pools exist yet. Create one with tarnwick_pool_create, or feed with create: true.',
    );
    assert.deepEqual(empty, { pools: [] });
    expectArgumentFailure(await call('tarnwick_pool_list', { pool: 'x' }), 'tarnwick_pool_list', 'pool', 'unknown argument');
  });

  await step('tarnwick_pool_create', async () => {
    const created = expectSuccess(await call('tarnwick_pool_create', { name: 'orders' }), 'Created pool `orders`.');
    assert.equal(created.pool.name, 'orders');
    assert.equal(created.pool.file_size, 1048576);
    assert.deepEqual(created.pool.bounds, {});
    expectSuccess(await call('tarnwick_pool_create', { name: 'audit', size: 65536 }), 'Created pool `audit`.');

    const again = expectFailure(await call('tarnwick_pool_create', { name: 'orders' }), 'tarnwick_pool_create', 'AlreadyExists');
    assert.equal(again.failure.hint, 'Pool `orders` already exists and its messages are unchanged; use it as-is.');
    assert.ok(again.text.endsWith('use it as-is.'), again.text);

    for (const size of [-1, 4096.5, '4096', null]) {
      expectArgumentFailure(
        await call('tarnwick_pool_create', { name: 'sized', size }),
        'tarnwick_pool_create',
        'size',
        '`size` must be a non-negative integer',
      );
    }
    expectArgumentFailure(await call('tarnwick_pool_create', {}), 'tarnwick_pool_create', 'name', 'missing required `name` argument');
    expectArgumentFailure(await call('tarnwick_pool_create', { name: 7 }), 'tarnwick_pool_create', 'name', '`name` must be a string');
    // A bad name or an impossible size is the pool layer's refusal.
    expectFailure(await call('tarnwick_pool_create', { name: 'a/b' }), 'tarnwick_pool_create', 'Usage');
    expectFailure(await call('tarnwick_pool_create', { name: 'tiny', size: 16 }), 'tarnwick_pool_create', 'Usage');
  });

  await step('tarnwick_pool_info', async () => {
    const info = expectSuccess(await call('tarnwick_pool_info', { pool: 'orders' }), 'Fetched metadata for pool `orders`.');
    assert.equal(info.pool.name, 'orders');
    assert.ok(info.pool.path.endsWith('orders.tarnwick'), info.pool.path);
    const missing = expectFailure(await call('tarnwick_pool_info', { pool: 'nope' }), 'tarnwick_pool_info', 'NotFound');
    assert.equal(missing.failure.hint, 'Pool `nope` does not exist; check the name or call tarnwick_pool_list when available.');
    expectFailure(await call('tarnwick_pool_info', { pool: '' }), 'tarnwick_pool_info', 'Usage');
    expectArgumentFailure(await call('tarnwick_pool_info', { pool: null }), 'tarnwick_pool_info', 'pool', '`pool` must be a string');
    expectArgumentFailure(await call('tarnwick_pool_info', { pool: 'orders', extra: 1 }), 'tarnwick_pool_info', 'extra', 'unknown argument');
  });

  await step('tarnwick_feed', async () => {
    const first = expectSuccess(
      await call('tarnwick_feed', { pool: 'orders', data: { id: 1, text: 'grüße' }, tags: [' new ', 'eu'] }),
      'Appended message 1 to `orders`.',
    );
    assert.equal(first.message.seq, 1);
    assert.deepEqual(first.message.meta, { tags: ['new', 'eu'] });
    assert.deepEqual(first.message.data, { id: 1, text: 'grüße' });
    assert.ok(!Number.isNaN(Date.parse(first.message.time)), first.message.time);
    for (let id = 2; id <= 5; ++id) {
      const tags = id % 2 === 0 ? ['even'] : [];
      expectSuccess(await call('tarnwick_feed', { pool: 'orders', data: { id }, tags }), `Appended message ${id} to \`orders\`.`);
    }

    const missing = expectFailure(await call('tarnwick_feed', { pool: 'fresh', data: {} }), 'tarnwick_feed', 'NotFound');
    assert.equal(
      missing.failure.hint,
      'Pool `fresh` does not exist; retry tarnwick_feed with create: true, or call tarnwick_pool_create first.',
    );
    const created = expectSuccess(
      await call('tarnwick_feed', { pool: 'fresh', data: { hello: 'world' }, create: true }),
      'Appended message 1 to `fresh`.',
    );
    assert.equal(created.message.seq, 1);

    const badName = expectFailure(await call('tarnwick_feed', { pool: 'a/b', data: {}, create: true }), 'tarnwick_feed', 'Usage');
    assert.equal(badName.failure.message, 'pool name must not contain path separators');

    const notObject = expectFailure(await call('tarnwick_feed', { pool: 'orders', data: 5 }), 'tarnwick_feed', 'Usage');
    assert.equal(notObject.failure.message, 'data must be object');
    expectArgumentFailure(await call('tarnwick_feed', { pool: 'orders' }), 'tarnwick_feed', 'data', 'missing required `data` argument');
    expectArgumentFailure(
      await call('tarnwick_feed', { pool: 'orders', data: {}, create: 'yes' }),
      'tarnwick_feed',
      'create',
      '`create` must be a boolean',
    );
    expectArgumentFailure(
      await call('tarnwick_feed', { pool: 'orders', data: {}, tags: ['  '] }),
      'tarnwick_feed',
      'tags',
      '`tags` entries must not be empty',
    );
    expectArgumentFailure(
      await call('tarnwick_feed', { pool: 'orders', data: {}, tags: 'x' }),
      'tarnwick_feed',
      'tags',
      '`tags` must be an array of strings',
    );
  });

  await step('tarnwick_fetch', async () => {
    const got = expectSuccess(await call('tarnwick_fetch', { pool: 'orders', seq: 3 }), 'Fetched sequence 3 from `orders`.');
    assert.equal(got.message.seq, 3);
    assert.deepEqual(got.message.data, { id: 3 });
    const zero = expectFailure(await call('tarnwick_fetch', { pool: 'orders', seq: 0 }), 'tarnwick_fetch', 'NotFound');
    assert.equal(zero.failure.seq, 0);
    assert.equal(
      zero.failure.hint,
      'Sequence 0 is not retained in `orders`; call tarnwick_read to inspect the available range.',
    );
    expectFailure(await call('tarnwick_fetch', { pool: 'nope', seq: 1 }), 'tarnwick_fetch', 'NotFound');
    expectArgumentFailure(await call('tarnwick_fetch', { pool: 'orders', seq: '7' }), 'tarnwick_fetch', 'seq', '`seq` must be a non-negative integer');
    expectArgumentFailure(await call('tarnwick_fetch', { pool: 'orders' }), 'tarnwick_fetch', 'seq', 'missing required `seq` argument');
  });

  await step('tarnwick_read', async () => {
    const latest = expectSuccess(await call('tarnwick_read', { pool: 'orders', count: 2 }), 'Read 2 message(s) from `orders`.');
    assert.deepEqual(
      latest.messages.map((m) => m.seq),
      [4, 5],
    );
    assert.equal(latest.next_after_seq, 5);
    assert.equal(latest.last_returned_seq, 5);
    assert.equal(latest.oldest_available_seq, 1);
    assert.equal(latest.newest_available_seq, 5);
    assert.equal(latest.fell_behind, false);
    assert.equal('timed_out' in latest, false);

    const after = expectSuccess(await call('tarnwick_read', { pool: 'orders', after_seq: 1, count: 2 }), 'Read 2 message(s) from `orders`.');
    assert.deepEqual(
      after.messages.map((m) => m.seq),
      [2, 3],
    );
    const tagged = expectSuccess(await call('tarnwick_read', { pool: 'orders', tags: ['even'] }), 'Read 2 message(s) from `orders`.');
    assert.deepEqual(
      tagged.messages.map((m) => m.seq),
      [2, 4],
    );
    const recent = expectSuccess(await call('tarnwick_read', { pool: 'orders', since: '5m' }), 'Read 5 message(s) from `orders`.');
    assert.equal(recent.messages.length, 5);
    const none = expectSuccess(await call('tarnwick_read', { pool: 'audit' }), 'Read 0 message(s) from `audit`.');
    assert.deepEqual(none, {
      messages: [],
      next_after_seq: null,
      last_returned_seq: null,
      oldest_available_seq: null,
      newest_available_seq: null,
      fell_behind: false,
    });

    expectArgumentFailure(await call('tarnwick_read', { pool: 'orders', count: 0 }), 'tarnwick_read', 'count', 'count must be between 1 and 200');
    expectArgumentFailure(await call('tarnwick_read', { pool: 'orders', count: 201 }), 'tarnwick_read', 'count', 'count must be between 1 and 200');
    expectArgumentFailure(
      await call('tarnwick_read', { pool: 'orders', since: '5w' }),
      'tarnwick_read',
      'since',
      'since must be RFC 3339 (2026-02-02T23:45:00Z) or relative like 5m',
    );
    expectArgumentFailure(
      await call('tarnwick_read', { pool: 'orders', where: '.id > 1' }),
      'tarnwick_read',
      'where',
      'where filtering is not implemented on the MCP surface',
    );
    expectFailure(await call('tarnwick_read', { pool: 'nope' }), 'tarnwick_read', 'NotFound');
  });

  await step('tarnwick_wait', async () => {
    const quiet = expectSuccess(
      await call('tarnwick_wait', { pool: 'orders', timeout_ms: 0 }),
      'No new messages arrived in `orders` before the timeout.',
    );
    assert.equal(quiet.timed_out, true);
    assert.deepEqual(quiet.messages, []);
    assert.equal(quiet.next_after_seq, 5);

    const history = expectSuccess(await call('tarnwick_wait', { pool: 'orders', after_seq: 3, timeout_ms: 0 }), 'Received 2 message(s) from `orders`.');
    assert.deepEqual(
      history.messages.map((m) => m.seq),
      [4, 5],
    );
    assert.equal(history.timed_out, false);

    // A wait that only a message from another process can end: the wait is
    // under way (its request sent) before the feeder starts, and its cursor
    // is fixed, so the order in which the two meet the pool does not matter.
    const waiting = call('tarnwick_wait', { pool: 'orders', after_seq: 5, timeout_ms: 15000, tags: ['live'] });
    const fed = await ctx.feed('orders', { id: 6, from: 'feeder' }, ['live']);
    assert.equal(fed.code, 0, `feed failed: ${fed.err}`);
    const woken = expectSuccess(await waiting, 'Received 1 message(s) from `orders`.');
    assert.equal(woken.timed_out, false);
    assert.equal(woken.messages.length, 1);
    assert.equal(woken.messages[0].seq, 6);
    assert.deepEqual(woken.messages[0].data, { id: 6, from: 'feeder' });
    assert.deepEqual(woken.messages[0].meta.tags, ['live']);
    assert.equal(woken.next_after_seq, 6);

    // Without a cursor the wait starts at the live edge, so the feeder
    // appends until one of its messages is the wait's answer; a message
    // that came before the wait looked is not one.
    const live = call('tarnwick_wait', { pool: 'audit', timeout_ms: 15000 });
    let answered = false;
    live.then(
      () => (answered = true),
      () => (answered = true),
    );
    const deadline = Date.now() + 15000;
    let feeds = 0;
    while (!answered && Date.now() < deadline) {
      const r = await ctx.feed('audit', { n: ++feeds }, []);
      assert.equal(r.code, 0, `feed failed: ${r.err}`);
    }
    const edge = expectSuccess(await live);
    assert.equal(edge.timed_out, false);
    assert.ok(edge.messages.length >= 1 && edge.messages.length <= feeds, JSON.stringify(edge));
    assert.ok(edge.messages[0].data.n >= 1 && edge.messages[0].seq === edge.messages[0].data.n, JSON.stringify(edge));

    expectArgumentFailure(await call('tarnwick_wait', { pool: 'orders', timeout_ms: 60001 }), 'tarnwick_wait', 'timeout_ms', 'timeout_ms must be <= 60000');
    expectArgumentFailure(await call('tarnwick_wait', { pool: 'orders', after_seq: -1 }), 'tarnwick_wait', 'after_seq', '`after_seq` must be a non-negative integer');
    expectArgumentFailure(await call('tarnwick_wait', { pool: 'orders', where: 'x' }), 'tarnwick_wait', 'where', 'unknown argument');
    const missing = expectFailure(await call('tarnwick_wait', { pool: 'nope', timeout_ms: 0 }), 'tarnwick_wait', 'NotFound');
    assert.equal(missing.failure.hint, 'Pool `nope` does not exist; check the name or call tarnwick_pool_list when available.');
  });

  await step('tarnwick_pool_list after the changes', async () => {
    const listed = expectSuccess(await call('tarnwick_pool_list', {}), 'Listed 3 pool(s).');
    assert.deepEqual(
      listed.pools.map((p) => p.name),
      ['audit', 'fresh', 'orders'],
    );
    const orders = listed.pools[2];
    assert.deepEqual(orders.bounds, { oldest: 1, newest: 6 });
    assert.equal(typeof orders.metrics, 'object');
  });

  await step('resources/list and resources/read', async () => {
    const { resources } = await client.listResources(undefined, OPTIONS);
    assert.deepEqual(
      resources.map((r) => r.uri),
      ['tarnwick:///pools/audit', 'tarnwick:///pools/fresh', 'tarnwick:///pools/orders'],
    );
    const orders = resources[2];
    assert.equal(orders.name, 'orders');
    assert.equal(orders.mimeType, 'application/json');
    assert.equal(
      orders.description,
      'Latest messages from pool orders; reading returns up to 20 messages (1048576 bytes fixed capacity; oldest messages are overwritten when full)',
    );

    const read = await client.readResource({ uri: 'tarnwick:///pools/orders' }, OPTIONS);
    assert.equal(read.contents.length, 1);
    const [content] = read.contents;
    assert.equal(content.uri, 'tarnwick:///pools/orders');
    assert.equal(content.mimeType, 'application/json');
    const batch = JSON.parse(content.text);
    assert.deepEqual(
      batch.messages.map((m) => m.seq),
      [1, 2, 3, 4, 5, 6],
    );
    assert.equal(batch.next_after_seq, 6);
    assert.equal('timed_out' in batch, false);

    await rejectsWith(sdk, client.readResource({ uri: 'tarnwick://host/pools/orders' }, OPTIONS), -32602, 'resource uri must be in tarnwick:///pools/{name} format');
    await rejectsWith(sdk, client.readResource({ uri: 'file:///pools/orders' }, OPTIONS), -32602, 'resource uri must use tarnwick scheme');
    await rejectsWith(sdk, client.readResource({ uri: 'tarnwick:///pools/orders?x=1' }, OPTIONS), -32602, 'resource uri must not include query or fragment');
    await rejectsWith(sdk, client.readResource({ uri: 'no scheme' }, OPTIONS), -32602, 'resource uri must be a valid URI');
    await assert.rejects(client.readResource({ uri: 'tarnwick:///pools/nope' }, OPTIONS), (error) => {
      assert.ok(error instanceof sdk.McpError, String(error));
      assert.equal(error.code, -32000);
      assert.equal(error.data.error_kind, 'NotFound');
      return true;
    });
  });

  await step('tarnwick_pool_delete', async () => {
    assert.deepEqual(
      expectSuccess(await call('tarnwick_pool_delete', { pool: 'fresh' }), 'Deleted pool `fresh`.'),
      { deleted: { pool: 'fresh' } },
    );
    const again = expectFailure(await call('tarnwick_pool_delete', { pool: 'fresh' }), 'tarnwick_pool_delete', 'NotFound');
    assert.equal(again.failure.hint, 'Pool `fresh` does not exist; check the name or call tarnwick_pool_list when available.');
    expectArgumentFailure(await call('tarnwick_pool_delete', {}), 'tarnwick_pool_delete', 'pool', 'missing required `pool` argument');
  });

  await step('an unknown tool is a JSON-RPC error', async () => {
    await rejectsWith(sdk, call('tarnwick_Feed', { pool: 'orders', data: {} }), -32602, 'unknown tool: tarnwick_Feed');
  });

  await step('a method the server lacks', async () => {
    await ctx.unknownMethod(client.listPrompts(undefined, OPTIONS));
  });

  await step('a notification the server does not know is accepted quietly', async () => {
    await client.sendRootsListChanged();
  });

  await step('ping once more after the failures', async () => {
    assert.deepEqual(await client.ping(OPTIONS), {});
  });
}

export { rejectsWith };
