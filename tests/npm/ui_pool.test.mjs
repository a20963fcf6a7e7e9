// The pool page (pool.html) in Chromium against the real `tarnwick serve`:
// the value helpers of its script, the live log with its window, long
// values and filter, the feed bar, pins and the time zone kept per pool,
// a deep link older than the log, earlier pages, and the missing pool.
// Usage: node ui_pool.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { parseArgs, scratchDir, watchdog } from './lib/harness.mjs';
import { assertClean, launchBrowser, loadChromium, screenshots, watchedContext } from './lib/browser.mjs';
import { Server } from './lib/serve.mjs';

const { bin, base } = parseArgs();
const chromium = await loadChromium();
watchdog(240000);

const server = new Server(bin, scratchDir(base, 'ui-pool'));
let browser;
let local;

const BLOB = 'x'.repeat(294) + 'needle';

const tarnwick = (...args) => server.run(...args);

async function append(pool, body) {
  const reply = await fetch(`${local}/v0/pools/${encodeURIComponent(pool)}/append`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(reply.status, 200, await reply.text());
}

function line(page, seq) {
  return page.locator(`#lines .line[data-seq="${seq}"]`);
}

async function seqs(page) {
  return page.locator('#lines .line:not([hidden])').evaluateAll((lines) => lines.map((l) => l.dataset.seq));
}

before(async () => {
  await server.startShared();
  local = `http://${server.local}`;
  browser = await launchBrowser(chromium, server.cacert());
  await tarnwick('pool', 'create', 'orders', '--size', '1M');
  await tarnwick('pool', 'create', 'other', '--size', '64K');
  await tarnwick('pool', 'create', 'tiny', '--size', '64K');
  await append('orders', { data: { id: 1, blob: BLOB, note: 'first order' } });
  await append('orders', { data: { id: 2, user: { name: 'ann', roles: ['a', 'b'] } }, tags: ['warn'] });
  await append('orders', { data: { id: 3, text: 'line one\nline two' }, tags: ['error', 'eu'] });
  await append('orders', { data: { id: 4, prose: 'word '.repeat(60) } });
  await append('orders', { data: { id: 5, ok: true, none: null } });
  await append('other', { data: { id: 1 } });
  for (let i = 1; i <= 10; i += 1) await append('tiny', { data: { i } });
});

after(async () => {
  if (browser) await browser.close();
  const status = await server.stop();
  assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
});

test('the value helpers', async () => {
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/other`);
  await line(page, 1).waitFor();
  const got = await page.evaluate(() => ({
    window: ['5000', '0', 'many', '12.7', '-3', null, '2000'].map(windowSize),
    literal: [
      literal({ a: 1, b: [1, 'x'], c: null, d: { e: true } }),
      literal([1, 2, 3, 4, 5, 6], 5),
      literal('q"'),
    ],
    leaves: [
      leavesOf({ a: { b: 1, c: [] }, d: {}, e: 's' }).map((l) => l.path),
      leavesOf(5).map((l) => [l.path, l.value]),
      leavesOf({}).length,
    ],
    rows: [
      rowValue('y'.repeat(300)),
      rowValue('a b '.repeat(75)),
      rowValue('one\ntwo'),
      rowValue(42),
      rowValue({ k: 'v'.repeat(100) }),
    ].map((r) => [r.text.length, r.cut, r.size, r.kind]),
    tones: ['ERROR', 'Warning', 'passed', 'info'].map(tagTone),
    search: prepareMessage({ seq: 7n, time: 't', meta: { tags: ['Blue'] }, data: { a: { b: 'X' }, n: 2 } }).search,
    age: [2000, 30000, 600000, 7200000, 5 * 86400000].map(formatAge),
  }));
  assert.deepEqual(got.window, [2000, 1, 400, 12, 1, 400, 2000]);
  assert.deepEqual(got.literal, ['{a: 1, b: [1, "x"], c: null, d: {e: true}}', '[1, 2, 3', '"q\\""']);
  assert.deepEqual(got.leaves, [['a.b', 'a.c', 'd', 'e'], [['', 5]], 0]);
  assert.deepEqual(got.rows, [
    [40, true, '300 chars', 'string'],
    [120, true, '300 chars', 'string'],
    [3, true, '2 lines', 'string'],
    [2, false, '', 'number'],
    [80, true, '107 chars', 'object'],
  ]);
  assert.deepEqual(got.tones, ['error', 'warn', 'ok', '']);
  assert.equal(got.search, 'a.b: x\nn: 2\nblue');
  assert.deepEqual(got.age, ['just now', '30s ago', '10 min ago', '2h ago', '5 days ago']);
  assertClean(context);
  await context.close();
});

test('the live log: window, long values, filter, feed, pins, time zone and a deep link', async () => {
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/pools/orders/append', 400);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/orders?n=3`);
  await line(page, 5).waitFor();
  assert.equal(await page.title(), 'orders · local');
  assert.equal(await page.locator('#live').textContent(), 'live');
  assert.deepEqual(await seqs(page), ['3', '4', '5']);
  assert.equal(await page.locator('#earlier-button').textContent(), 'Load 2 earlier');
  assert.match(await page.locator('#facts').textContent(), /^5 messages · oldest #1 · newest #5, [^·]+ · 1 MB capacity · showing the last 3$/);
  assert.equal(await line(page, 3).locator('.tags').textContent(), 'error eu');
  assert.ok(await line(page, 3).evaluate((l) => l.classList.contains('error')));
  assert.equal(await line(page, 3).locator('.data').textContent(), 'id: 3 text: line one… 2 lines');
  assert.match(await line(page, 4).locator('.data').textContent(), /^id: 4 prose: (word ){24}… 300 chars$/);
  assert.equal(await line(page, 5).locator('.data .v-boolean').textContent(), 'true');

  // Earlier messages: two more, the window grows by them.
  await page.locator('#earlier-button').click();
  await line(page, 1).waitFor();
  assert.deepEqual(await seqs(page), ['1', '2', '3', '4', '5']);
  assert.ok(await page.locator('#earlier').isHidden());
  assert.equal(await line(page, 1).locator('.data').textContent(), `blob: ${'x'.repeat(40)}… 300 chars id: 1 note: first order`);
  assert.equal(await line(page, 2).locator('.data').textContent(), 'id: 2 user.name: ann user.roles: ["a", "b"]');

  // A filter that matches only the hidden end of a value marks its ellipsis.
  await page.locator('#filter').fill('Needle');
  await page.waitForFunction(() => document.querySelectorAll('#lines .line:not([hidden])').length === 1);
  assert.deepEqual(await seqs(page), ['1']);
  assert.equal(await line(page, 1).locator('mark').count(), 1);
  assert.equal(await line(page, 1).locator('mark.ellipsis').textContent(), '…');
  assert.equal(await page.locator('#match-count').textContent(), '1 of 5');
  await page.locator('#filter').fill('#4');
  assert.deepEqual(await seqs(page), ['4']);
  await page.locator('#filter').fill('zzz');
  assert.equal(await page.locator('#empty').textContent(), 'No messages match.');
  await page.locator('#filter').press('Escape');
  assert.deepEqual(await seqs(page), ['1', '2', '3', '4', '5']);

  // Feeding text and a number.
  await page.getByLabel('Message to feed').fill('hello');
  await page.getByRole('button', { name: 'Feed' }).click();
  await line(page, 6).waitFor();
  assert.equal(await line(page, 6).locator('.data').textContent(), 'text: hello');
  assert.equal(await page.getByLabel('Message to feed').inputValue(), '');
  await page.getByLabel('Message to feed').fill('42');
  await page.getByRole('button', { name: 'Feed' }).click();
  await page.locator('#feed-error', { hasText: 'Feed failed (400)' }).waitFor();
  assert.equal(await page.getByLabel('Message to feed').getAttribute('placeholder'),
    'Feed a message: JSON, like {"text": "hello"}, or plain text');

  // Opening a message, pinning a field, switching to UTC.
  await line(page, 2).click();
  const panel = page.locator('#panel');
  await panel.waitFor();
  assert.equal(new URL(page.url()).hash, '#2');
  assert.equal(await panel.locator('.pseq').textContent(), '#2');
  assert.match(await panel.locator('.foot code').textContent(), new RegExp(`^tarnwick --dir \\S+ fetch orders 2$`));
  await panel.getByRole('button', { name: 'Copy JSON' }).click();
  assert.equal(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).seq, 2);
  await panel.locator('.pin', { hasText: 'name:' }).click();
  assert.equal(await line(page, 2).locator('.data').textContent(), 'user.name: ann id: 2 user.roles: ["a", "b"]');
  await page.locator('#zone').click();
  assert.equal(await page.locator('#zone').textContent(), 'time UTC');
  await screenshots(page, base, 'pool-local');
  await page.keyboard.press('Escape');
  assert.ok(await panel.isHidden());
  assert.equal(new URL(page.url()).hash, '');

  // Both survive a reload; the pins belong to this pool only.
  await page.reload();
  await line(page, 6).waitFor();
  assert.equal(await page.locator('#zone').textContent(), 'time UTC');
  assert.equal(await line(page, 2).count(), 0, 'a reload starts with the window again');
  await page.goto(`${local}/ui/pools/orders?n=2#2`);
  await panel.waitFor();
  // The linked message is older than the log: fetched alone, not added.
  assert.equal(await panel.locator('.pseq').textContent(), '#2');
  assert.deepEqual(await seqs(page), ['5', '6']);
  assert.match(await panel.locator('.pin.on').textContent(), /^name:$/);
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('tarnwick.pins.orders'), localStorage.getItem('tarnwick.utc')]),
    ['["user.name"]', '1']);
  await page.goto(`${local}/ui/pools/other`);
  await line(page, 1).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.pins.other')), null);
  assert.equal(await page.locator('#zone').textContent(), 'time UTC');
  assertClean(context);
  await context.close();
});

test('earlier messages that were overwritten, and the missing pool', async () => {
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/ui/pools/nope/info', 404);
  context.expectStatus('/v0/ui/pools/gone/info', 500);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/tiny?n=3`);
  await line(page, 10).waitFor();
  assert.equal(await page.locator('#earlier-button').textContent(), 'Load 3 earlier');
  // The log holds its window while a writer overwrites the older messages.
  await page.evaluate(() => {
    page.stopped = true;
    page.stream.abort();
  });
  for (let oldest = 1; oldest <= 10; ) {
    for (let i = 0; i < 100; i += 1) await append('tiny', { data: { filler: i } });
    oldest = (await (await fetch(`${local}/v0/pools/tiny/info`)).json()).pool.bounds.oldest;
  }
  await page.locator('#earlier-button').click();
  await page.locator('#ui-notice', {
    hasText: 'Those earlier messages have been overwritten. The log shows the retained messages.',
  }).waitFor();
  assert.deepEqual(await seqs(page), ['8', '9', '10']);

  // No such pool: the info route's 404.
  await page.goto(`${local}/ui/pools/nope`);
  await page.locator('#empty', { hasText: 'No pool named “nope” here.' }).waitFor();
  assert.ok(await page.locator('#feed').isHidden());
  assert.ok(await page.locator('#live').isHidden());
  await screenshots(page, base, 'pool-missing');

  // The event stream's NotFound event shows the same view, once.
  let streams = 0;
  await context.route((url) => url.pathname === '/v0/ui/pools/gone/info', (route) => route.fulfill({ status: 500, body: '' }));
  context.on('request', (request) => {
    if (new URL(request.url()).pathname === '/v0/ui/pools/gone/events') streams += 1;
  });
  await page.goto(`${local}/ui/pools/gone`);
  await page.locator('#empty', { hasText: 'No pool named “gone” here.' }).waitFor();
  await page.locator('#ui-notice', { hasText: 'Could not load pool details. Retrying while the message stream connects.' }).waitFor();
  await page.waitForTimeout(1500);
  assert.equal(streams, 1);
  assert.ok(await page.locator('#feed').isHidden());
  assertClean(context);
  await context.close();
});

test('a remote browser reads and feeds the pool through its session', async () => {
  const origin = server.origin;
  const context = await watchedContext(browser, [origin]);
  context.expectStatus('/v0/browser/session', 401);
  const key = await server.invite('pool-page');
  const page = await context.newPage();
  // Signed out, the page sends the reader to the sign-in, which returns here.
  await page.goto(`${origin}/ui/pools/other#1`);
  await page.getByLabel('Access key').fill(key);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.waitForURL(`${origin}/ui/pools/other#1`);
  await page.locator('#panel .pseq', { hasText: '#1' }).waitFor();
  const host = new URL(origin).hostname;
  assert.equal(await page.title(), `other · ${host}`);
  assert.equal(await page.locator('#panel .foot code').textContent(), `tarnwick fetch ${origin}/other 1`);
  await page.getByLabel('Message to feed').fill('{"from": "remote"}');
  await page.getByRole('button', { name: 'Feed' }).click();
  await page.locator('#lines .line', { hasText: 'from: remote' }).waitFor();
  assert.ok(await page.locator('#logout').isVisible());
  assertClean(context);
  await context.close();
});
