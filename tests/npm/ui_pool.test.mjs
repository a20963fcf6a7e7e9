// The pool page (pool.html) in Chromium against the real `tarnwick serve`:
// the value helpers of its script, the live log with its window, long
// values and filter, the feed bar, pins and the time zone kept per pool,
// a deep link older than the log, earlier pages, the missing and the
// deleted pool, the open message kept in view at both window sizes, and
// the live mark when the stream ends.
// Usage: node ui_pool.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { parseArgs, scratchDir, watchdog, within } from './lib/harness.mjs';
import { DESKTOP, PHONE, assertClean, launchBrowser, loadChromium, screenshots, watchedContext } from './lib/browser.mjs';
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

// Where the line of `seq` is against the part of the log the reader sees:
// below the sticky labels (when they show) and above the open message.
async function placeOf(page, seq) {
  return line(page, seq).evaluate((l) => {
    const log = document.getElementById('log').getBoundingClientRect();
    const panel = document.getElementById('panel');
    const labels = document.getElementById('labels');
    const top = labels.getClientRects().length ? labels.getBoundingClientRect().bottom : log.top;
    const bottom = panel.hidden ? log.bottom : Math.min(log.bottom, panel.getBoundingClientRect().top);
    const r = l.getBoundingClientRect();
    return { seen: r.height > 0 && r.top >= top - 0.5 && r.bottom <= bottom + 0.5, line: [r.top, r.bottom], view: [top, bottom] };
  });
}

async function assertSeen(page, seq, when) {
  const place = await placeOf(page, seq);
  assert.ok(place.seen, `line ${seq} ${when}: ${JSON.stringify(place)}`);
}

// After a resize: the page's resize observer has run once two frames have
// been drawn.
async function waitSeen(page, seq, when) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await assertSeen(page, seq, when);
}

// A watched context with one page showing `path` once the line of `seq` is there.
async function openPage(path, seq) {
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}${path}`);
  await line(page, seq).waitFor();
  return { context, page };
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
  // More lines than either window size shows, some of them tagged.
  await tarnwick('pool', 'create', 'long', '--size', '1M');
  for (let i = 1; i <= 60; i += 1) await append('long', { data: { i, text: `entry ${i}` }, tags: i % 7 ? [] : ['warn'] });
  await tarnwick('pool', 'create', 'pages', '--size', '1M');
  for (let i = 1; i <= 10; i += 1) await append('pages', { data: { i } });
});

// The last test stops the server itself.
let stopped = null;

after(async () => {
  if (browser) await browser.close();
  const status = stopped ?? (await server.stop());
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
  await screenshots(page, base, 'pool-remote');
  assertClean(context);
  await context.close();
});

test('the open message stays in view above its panel: click, keys, a link and a resize', async () => {
  const { context, page } = await openPage('/ui/pools/long', 60);
  const panel = page.locator('#panel');

  // The newest line, at the bottom of the log, is where the panel opens.
  await line(page, 60).click();
  await panel.waitFor();
  await assertSeen(page, 60, 'after a click');
  await page.keyboard.press('k');
  await page.locator('#panel .pseq', { hasText: '#59' }).waitFor();
  await assertSeen(page, 59, 'after k');
  await page.keyboard.press('Escape');
  await page.locator('#log').evaluate((log) => { log.scrollTop = 0; });
  await page.keyboard.press('k');
  await page.locator('#panel .pseq', { hasText: '#60' }).waitFor();
  await assertSeen(page, 60, 'after k from the top of the log');

  // A phone: the line stays in view, the top bar keeps to two rows, and the
  // panel leaves the log at least half of the height they share.
  await page.setViewportSize(PHONE);
  await waitSeen(page, 60, 'after a resize to a phone');
  const layout = await page.evaluate(() => {
    const rows = new Set();
    for (const item of document.querySelector('.bar').children) {
      const r = item.getBoundingClientRect();
      if (r.height) rows.add(Math.round(r.top + r.height / 2));
    }
    const log = document.getElementById('log').getBoundingClientRect();
    const panel = document.getElementById('panel').getBoundingClientRect();
    return { barRows: rows.size, log: Math.min(log.bottom, panel.top) - log.top, panel: panel.height };
  });
  assert.ok(layout.barRows <= 2, JSON.stringify(layout));
  assert.ok(layout.panel <= layout.log + 1, JSON.stringify(layout));
  await line(page, 57).click();
  await page.locator('#panel .pseq', { hasText: '#57' }).waitFor();
  await assertSeen(page, 57, 'after a click on a phone');
  await page.setViewportSize(DESKTOP);
  await waitSeen(page, 57, 'after a resize back');
  await screenshots(page, base, 'pool-open');

  // A link to a message of the log opens it in view, at either size.
  for (const [size, seq] of [[DESKTOP, 55], [PHONE, 58]]) {
    await page.setViewportSize(size);
    await page.goto(`${local}/ui/pools/long#${seq}`);
    await page.locator('#panel .pseq', { hasText: `#${seq}` }).waitFor();
    await assertSeen(page, seq, `after a link at ${size.width} px`);
  }
  assertClean(context);
  await context.close();
});

// Messages that come while the reader is up the log are counted on a button
// at its foot, which an open message does not cover, at either size.
test('the count of new messages shows above an open message', async () => {
  await tarnwick('pool', 'create', 'arriving', '--size', '1M');
  for (let i = 1; i <= 40; i += 1) await append('arriving', { data: { i } });
  const { context, page } = await openPage('/ui/pools/arriving', 40);
  let fed = 40;
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    await line(page, fed).click();
    await page.locator('#panel').waitFor();
    await page.locator('#log').evaluate((log) => { log.scrollTop = 0; });
    await append('arriving', { data: { late: size.width } });
    fed += 1;
    const button = page.locator('#unseen');
    await button.waitFor();
    const place = await button.evaluate((b) => {
      const r = b.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const log = document.getElementById('log').getBoundingClientRect();
      return { onTop: top === b || b.contains(top), inLog: r.top >= log.top && r.bottom <= log.bottom, button: [r.top, r.bottom], log: [log.top, log.bottom] };
    });
    assert.ok(place.onTop && place.inLog, `at ${size.width} px: ${JSON.stringify(place)}`);
    await button.click();
    await button.waitFor({ state: 'hidden' });
    await assertSeen(page, fed, `after the button at ${size.width} px`);
  }
  await page.locator('#log').evaluate((log) => { log.scrollTop = 0; });
  await append('arriving', { data: { late: 'shot' } });
  await page.locator('#unseen').waitFor();
  await screenshots(page, base, 'pool-unseen');
  assertClean(context);
  await context.close();
});

test('the column labels sit on their columns', async () => {
  const { context, page } = await openPage('/ui/pools/long', 60);
  const offsets = await page.evaluate(() => {
    const labels = [...document.getElementById('labels').children];
    const cells = [...document.querySelector('#lines .line').children];
    return labels.map((label, i) => Math.round((label.getBoundingClientRect().left - cells[i].getBoundingClientRect().left) * 10) / 10);
  });
  assert.deepEqual(offsets, [0, 0, 0, 0]);
  assert.deepEqual(await page.locator('#labels').evaluate((l) => [...l.children].map((c) => c.textContent)), ['#', 'time', 'tags', 'data']);
  assertClean(context);
  await context.close();
});

test('every earlier page is the size of the window', async () => {
  const { context, page } = await openPage('/ui/pools/pages?n=3', 10);
  const button = page.locator('#earlier-button');
  assert.equal(await button.textContent(), 'Load 3 earlier');
  await button.click();
  await line(page, 5).waitFor();
  assert.deepEqual(await seqs(page), ['5', '6', '7', '8', '9', '10']);
  assert.equal(await button.textContent(), 'Load 3 earlier');
  await button.click();
  await line(page, 2).waitFor();
  assert.deepEqual(await seqs(page), ['2', '3', '4', '5', '6', '7', '8', '9', '10']);
  assert.equal(await button.textContent(), 'Load 1 earlier');
  // The facts follow once the load has looked at the pool again.
  await page.locator('#facts', { hasText: / · showing the last 9$/ }).waitFor();
  assertClean(context);
  await context.close();
});

test('a pool deleted under its open page leaves nothing of itself', async () => {
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/ui/pools/todelete/info', 404);
  const page = await context.newPage();
  await tarnwick('pool', 'create', 'todelete', '--size', '64K');
  await append('todelete', { data: { secret: 'kept here' }, tags: ['warn'] });
  await page.goto(`${local}/ui/pools/todelete`);
  await line(page, 1).click();
  await page.locator('#panel').waitFor();
  await page.locator('#facts', { hasText: '1 message' }).waitFor();
  const reply = await fetch(`${local}/v0/pools/todelete`, { method: 'DELETE' });
  assert.equal(reply.status, 200, await reply.text());
  await page.locator('#empty', { hasText: 'No pool named “todelete” here.' }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#lines').evaluate((l) => l.childElementCount), 0);
  assert.equal(await page.locator('#facts').textContent(), '');
  assert.ok(await page.locator('#panel').isHidden());
  assert.ok(await page.locator('#earlier').isHidden());
  assert.ok(await page.locator('#labels').isHidden());
  assert.ok(await page.locator('#live').isHidden());
  assert.ok(await page.locator('#feed').isHidden());
  assert.equal(new URL(page.url()).hash, '');
  assert.equal((await page.locator('body').textContent()).includes('kept here'), false);
  await screenshots(page, base, 'pool-deleted');
  assertClean(context);
  await context.close();
});

test('a pool segment that is not UTF-8 gets the plain-text 400, not the page', async () => {
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/ui/pools/%FF', 400);
  context.expectStatus('/favicon.ico', 404);
  const page = await context.newPage();
  const reply = await page.goto(`${local}/ui/pools/%FF`);
  assert.equal(reply.status(), 400);
  assert.match(reply.headers()['content-type'], /^text\/plain/);
  assert.equal(await reply.text(), 'Invalid URL: Cannot parse `%FF` to a UTF-8 string');
  await screenshots(page, base, 'pool-invalid-name');
  assertClean(context);
  await context.close();
});

test('the pages say reconnecting as soon as their streams end', async () => {
  const own = new Server(bin, scratchDir(base, 'ui-pool-gone'));
  await own.start();
  const origin = `http://${own.local}`;
  await own.run('pool', 'create', 'orders', '--size', '64K');
  await own.run('feed', 'orders', '--data', '{"n":1}');
  const context = await watchedContext(browser, [origin]);
  const streams = ['/v0/ui/pools/orders/events', '/v0/ui/pools/stream'];
  const ended = [];
  let allEnded;
  const threeEnded = new Promise((done) => (allEnded = done));
  const seeEnd = (request) => {
    if (!streams.includes(new URL(request.url()).pathname)) return;
    ended.push(request.url());
    if (ended.length >= 3) allEnded();
  };
  context.on('requestfailed', seeEnd);
  context.on('requestfinished', seeEnd);
  const pool = await context.newPage();
  await pool.goto(`${origin}/ui/pools/orders`);
  const map = await context.newPage();
  await map.goto(`${origin}/ui/map`);
  const list = await context.newPage();
  await list.goto(`${origin}/ui`);
  await pool.locator('#live.live').waitFor();
  await map.locator('#status', { hasText: '1 pool' }).waitFor();
  await list.locator('.pools').waitFor();
  assert.deepEqual(ended, []);
  // The server goes at once: every stream ends with its connection.
  own.child.kill('SIGKILL');
  const gone = await own.stop();
  assert.equal(gone.signal, 'SIGKILL');
  await pool.locator('#live.reconnecting').waitFor({ timeout: 5000 });
  await map.locator('#status.reconnecting').waitFor({ timeout: 5000 });
  await list.locator('h1 .reconnecting').waitFor({ timeout: 5000 });
  await within(5000, 'the end of the three streams', threeEnded);
  await screenshots(pool, base, 'pool-reconnecting');
  // Past the streams' end, the pages' attempts to reach the server fail.
  const gonePattern = /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|INCOMPLETE_CHUNKED_ENCODING)/;
  assert.deepEqual(context.problems.filter((p) => !gonePattern.test(p)), []);
  await context.close();
});

// Stopping the server ends the page's stream at once: it stops saying
// "live" well before the server's 10 s drain limit, and the server exits
// cleanly at once.
test('a page of a server that stops no longer says live', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/orders`);
  await page.locator('#live', { hasText: 'live' }).waitFor();
  const started = Date.now();
  stopped = await server.stop();
  assert.deepEqual(stopped, { code: 0, signal: null }, server.stderr);
  await page.locator('#live', { hasText: 'reconnecting' }).waitFor({ timeout: 3000 });
  assert.ok(Date.now() - started < 3000, `took ${Date.now() - started} ms`);
  await context.close();
});
