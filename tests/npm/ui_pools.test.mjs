// The pools page (index.html) and the shared script (common.js) in
// Chromium against the real `tarnwick serve`: the live list on the loopback
// listener, sign-in and sign-out with access keys on the HTTPS listener,
// the copy command, the jump dialog and the exact sequence helpers.
// Usage: node ui_pools.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { parseArgs, scratchDir, watchdog } from './lib/harness.mjs';
import { assertClean, launchBrowser, loadChromium, screenshots, watchedContext } from './lib/browser.mjs';
import { Server } from './lib/serve.mjs';

const { bin, base } = parseArgs();
const chromium = await loadChromium();
watchdog(240000);

const XSS = '<img src=x onerror=alert(1)>';
const server = new Server(bin, scratchDir(base, 'ui-pools'));
let browser;
let local;

const tarnwick = (...args) => server.run(...args);

// The map and pool pages answer a stub here: these tests check where the
// list's links lead; those pages have tests of their own.
async function stubLinkedPages(context) {
  await context.route(
    (url) => url.pathname === '/ui/map' || url.pathname.startsWith('/ui/pools/'),
    (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>stub</title>' }),
  );
}

function row(page, name) {
  return page.locator('.pools .row:not(.head)').filter({ has: page.getByRole('link', { name, exact: true }) });
}

before(async () => {
  await server.startShared();
  local = `http://${server.local}`;
  browser = await launchBrowser(chromium, server.cacert());
  await tarnwick('pool', 'create', 'alpha', '--size', '64K');
  await tarnwick('pool', 'create', 'beta', '--size', '1M');
  await tarnwick('pool', 'create', 'gamma', '--size', '64K');
  await tarnwick('pool', 'create', XSS, '--size', '64K');
  await tarnwick('feed', 'alpha', '--data', '{"n":1}');
  for (let n = 1; n <= 3; n += 1) await tarnwick('feed', 'beta', '--data', JSON.stringify({ n }));
});

after(async () => {
  if (browser) await browser.close();
  const status = await server.stop();
  assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
});

test('the local pools page lists the pools as text and follows changes', async () => {
  const context = await watchedContext(browser, [local]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
  await stubLinkedPages(context);
  const page = await context.newPage();
  await page.goto(`${local}/ui`);
  await row(page, 'gamma').waitFor();
  assert.equal(await page.title(), 'Pools · local');
  assert.equal(await page.locator('#where').textContent(), 'Local');
  assert.equal(await page.locator('#where').getAttribute('title'), 'No key needed');
  assert.ok(await page.locator('#nav-access').isVisible());
  assert.ok(await page.locator('#logout').isHidden());

  // The hostile name is a link's text, and nothing it names was built.
  assert.equal(await row(page, XSS).count(), 1);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await row(page, XSS).locator('a').getAttribute('href'), `/ui/pools/${encodeURIComponent(XSS)}`);

  assert.equal(await row(page, 'beta').locator('.c-messages').textContent(), '3');
  assert.equal(await row(page, 'beta').locator('.c-oldest').textContent(), '1');
  assert.equal(await row(page, 'beta').locator('.c-size').textContent(), '1 MB');
  assert.equal(await row(page, 'gamma').locator('.c-written').textContent(), 'never');
  assert.equal(await row(page, 'gamma').locator('.c-newest').textContent(), '–');
  assert.match(await page.locator('#dir').textContent(), /Serving/);

  // An append shows within about a second.
  await tarnwick('feed', 'alpha', '--data', '{"n":2}');
  await row(page, 'alpha').locator('.c-newest', { hasText: /^2$/ }).waitFor({ timeout: 5000 });
  assert.equal(await row(page, 'alpha').locator('.c-messages').textContent(), '2');

  // The copy command, plain and quoted.
  await row(page, 'alpha').hover();
  await row(page, 'alpha').locator('button.copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `tarnwick --dir ${server.pools} follow alpha`);
  await row(page, XSS).hover();
  await row(page, XSS).locator('button.copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `tarnwick --dir ${server.pools} follow '${XSS}'`);
  assert.equal(await row(page, 'alpha').locator('button.copy').getAttribute('aria-label'), 'Copy the command that follows alpha');

  // Sorting by messages starts with the largest count; again reverses it.
  const names = () => page.locator('.pools .row:not(.head) .name a').allTextContents();
  await page.getByRole('button', { name: 'Messages' }).click();
  assert.deepEqual((await names()).slice(0, 2), ['beta', 'alpha']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'messages');
  await page.getByRole('button', { name: /Messages/ }).click();
  assert.deepEqual((await names()).slice(-2), ['alpha', 'beta']);

  await screenshots(page, base, 'pools-local');

  // Keys: j chooses the first row, Enter opens it.
  await page.locator('h1').click();
  await page.keyboard.press('j');
  const first = (await names())[0];
  assert.equal(await page.locator('.pools .row.chosen .name a').textContent(), first);
  await page.keyboard.press('Enter');
  await page.waitForURL(`${local}/ui/pools/${encodeURIComponent(first)}`);
  assertClean(context);
  await context.close();
});

test('the jump dialog finds pools and opens one', async () => {
  const context = await watchedContext(browser, [local]);
  await stubLinkedPages(context);
  const page = await context.newPage();
  await page.goto(`${local}/ui`);
  await row(page, 'gamma').waitFor();
  await page.keyboard.press('g');
  const input = page.getByRole('textbox', { name: 'Pool name' });
  await input.waitFor();
  assert.equal(await input.getAttribute('placeholder'), 'Jump to a pool');
  assert.ok(await input.evaluate((el) => el === document.activeElement));
  await page.locator('#jump-list li', { hasText: 'gamma' }).waitFor();
  await input.fill('ALP');
  assert.deepEqual(await page.locator('#jump-list li').allTextContents(), ['alpha']);
  assert.equal(await page.locator('#jump-list li mark').textContent(), 'alp');
  await input.fill('zzz');
  assert.deepEqual(await page.locator('#jump-list li').allTextContents(), ['No pool matches.']);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#jump-shade').count(), 0);

  await page.keyboard.press('g');
  await page.getByRole('textbox', { name: 'Pool name' }).fill('a');
  await page.keyboard.press('ArrowDown');
  const chosen = await page.locator('#jump-list li.selected').textContent();
  await page.keyboard.press('Enter');
  await page.waitForURL(`${local}/ui/pools/${encodeURIComponent(chosen)}`);
  assertClean(context);
  await context.close();
});

test('the shared script parses sequence numbers exactly', async () => {
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}/ui`);
  await row(page, 'gamma').waitFor();
  const result = await page.evaluate(() => {
    const U = TarnwickUI;
    const text = (v) => (v === null ? null : v.toString());
    const parsed = U.parseJSON(
      '{"pools":[{"name":"a","bounds":{"oldest":1,"newest":9007199254740993},"ring":{"first":9007199254740993}}],' +
        '"message":{"seq":18446744073709551615,"data":{"n":9007199254740993,"seq":7},"bounds":{"newest":7}},"seq":1.5}',
    );
    const list = U.parseJSON(
      '{"pools":[{"name":"x","bounds":{"oldest":1,"newest":9007199254740993}},' +
        '{"name":"y","bounds":{"oldest":1,"newest":9007199254740992}},{"name":"w"},' +
        '{"name":"z","bounds":{"oldest":1,"newest":9007199254740994}}]}',
    ).pools;
    let threw = false;
    try {
      U.parseJSON('{"seq":');
    } catch (error) {
      threw = true;
    }
    const now = Date.parse('2026-03-05T12:00:00Z');
    const ago = (ms) => formatRelativeTime(new Date(now - ms).toISOString(), now);
    history.replaceState(null, '', '/ui/pools/p?x=1#42');
    const withFragment = U.loginURL();
    history.replaceState(null, '', '/ui/pools/p#top');
    const withoutFragment = U.loginURL();
    history.replaceState(null, '', '/ui');
    showNotice('Saved <b>x</b>', true);
    const notice = document.getElementById('ui-notice');
    const shown = [notice.getAttribute('role'), notice.hidden, notice.textContent, notice.querySelector('b') === null];
    showNotice('');
    shown.push(notice.hidden);
    return {
      shown,
      sequence: ['00042', '0', '', '-1', '18446744073709551616', '18446744073709551615', ' 1', '1e3'].map((t) =>
        text(U.sequence(t)),
      ),
      exact: [typeof parsed.pools[0].bounds.newest, text(parsed.pools[0].bounds.newest), text(parsed.pools[0].ring.first),
        text(parsed.message.seq)],
      untouched: [parsed.pools[0].bounds.oldest === 1n, String(parsed.message.data.n), typeof parsed.message.data.seq,
        typeof parsed.message.bounds.newest, parsed.seq],
      exponent: typeof U.parseJSON('{"seq":1e3,"pool":{"bounds":{"newest":-1}}}').seq,
      threw,
      tailStart: [U.tailStart({ newest: 10n, oldest: 8n }, 400), U.tailStart({ newest: 1000n, oldest: 1n }, 400),
        U.tailStart({ oldest: 1n }, 400), U.tailStart({ newest: 5n }, 400)].map(text),
      cursor: [U.cursor(18446744073709551616n), U.cursor(18446744073709551615n)],
      message: U.messageJSON({ seq: 18446744073709551615n, time: 't', data: { s: '"seq": "1"' }, meta: { tags: [] } }),
      descending: sortPools(list, 'newest', false).map((p) => p.name),
      ascending: sortPools(list, 'newest', true).map((p) => p.name),
      sizes: [formatSize(1048576), formatSize(1536), formatSize(512), formatSize(undefined)],
      quotes: [shellQuote('a-b/c.d@e'), shellQuote('a b'), shellQuote("it's")],
      times: [ago(-5000), ago(3000), ago(12000), ago(5 * 60000 + 1), ago(3 * 3600000 + 1)],
      withFragment,
      withoutFragment,
    };
  });
  assert.deepEqual(result.sequence, ['42', null, null, null, null, '18446744073709551615', null, null]);
  assert.deepEqual(result.exact, ['bigint', '9007199254740993', '9007199254740993', '18446744073709551615']);
  // A number of message data keeps its stored digits; one a browser number
  // shows as stored stays a number.
  assert.deepEqual(result.untouched, [true, '9007199254740993', 'number', 'number', 1.5]);
  assert.equal(result.exponent, 'number');
  assert.equal(result.threw, true);
  assert.deepEqual(result.tailStart, ['8', '601', null, '1']);
  assert.deepEqual(result.cursor, [null, '18446744073709551615']);
  assert.equal(
    result.message,
    '{\n  "seq": 18446744073709551615,\n  "time": "t",\n  "data": {\n    "s": "\\"seq\\": \\"1\\""\n  },\n  "meta": {\n    "tags": []\n  }\n}',
  );
  assert.deepEqual(result.descending, ['z', 'x', 'y', 'w']);
  assert.deepEqual(result.ascending, ['y', 'x', 'z', 'w']);
  assert.deepEqual(result.sizes, ['1 MB', '1.5 KB', '512 B', null]);
  assert.deepEqual(result.quotes, ['a-b/c.d@e', "'a b'", "'it'\\''s'"]);
  assert.deepEqual(result.times, ['just now', 'just now', '12s ago', '5m ago', '3h ago']);
  assert.deepEqual(result.shown, ['status', false, 'Saved <b>x</b>', true, true]);
  assert.equal(result.withFragment, `/ui?next=${encodeURIComponent('/ui/pools/p?x=1#42')}`);
  assert.equal(result.withoutFragment, `/ui?next=${encodeURIComponent('/ui/pools/p')}`);
  assertClean(context);
  await context.close();
});

test('sequence numbers above 2^53 show and sort exactly; the list outlives its stream', async () => {
  const context = await watchedContext(browser, [local]);
  const pool = (name, oldest, newest) =>
    `{"bounds":{"newest":${newest},"oldest":${oldest}},"file_size":65536,"metrics":{"age":{"newest_time":null},` +
    `"message_count":4},"name":"${name}","path":"/srv/pools/${name}.tarnwick","ring":null}`;
  const documents = [
    `{"pools":[${pool('big', '9007199254740990', '9007199254740993')},${pool('bigger', '9007199254740991', '9007199254740994')},` +
      `${pool('small', '1', '9007199254740992')}]}`,
  ];
  let served = 0;
  await context.route(
    (url) => url.pathname === '/v0/ui/pools/stream',
    (route) => {
      served += 1;
      const body = served === 1 ? `event: pools\r\ndata: ${documents[0]}\r\n\r\n` : 'event: error\ndata: {}\n\n';
      return route.fulfill({ status: 200, contentType: 'text/event-stream', body });
    },
  );
  const page = await context.newPage();
  await page.goto(`${local}/ui`);
  await row(page, 'big').waitFor();
  assert.equal(await row(page, 'big').locator('.c-newest').textContent(), '9007199254740993');
  assert.equal(await row(page, 'bigger').locator('.c-oldest').textContent(), '9007199254740991');
  await page.getByRole('button', { name: 'Newest' }).click();
  assert.deepEqual(await page.locator('.pools .row:not(.head) .name a').allTextContents(), ['bigger', 'big', 'small']);
  // The stream ended: the list stays, marked as reconnecting, and an error
  // event on the next connection does not take it away.
  await page.locator('h1 .reconnecting').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.pools .row').length === 4);
  await page.close();

  // Before any list, an error event shows as the page's error.
  served = 1;
  const fresh = await context.newPage();
  await fresh.goto(`${local}/ui`);
  await fresh.locator('.list-error', { hasText: 'Pool list stream failed.' }).waitFor();
  assertClean(context);
  await context.close();
});

test('a remote browser signs in with a key, is sent back, and signs out', async () => {
  const origin = server.origin;
  const context = await watchedContext(browser, [origin]);
  await stubLinkedPages(context);
  context.expectStatus('/v0/browser/session', 401);
  context.expectStatus('/v0/ui/pools/stream', 401);
  const page = await context.newPage();
  await page.goto(`${origin}/ui`);
  const form = page.locator('#signin');
  await form.waitFor();
  await page.getByLabel('Access key').fill('not a key');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('#signin-error', { hasText: 'Access key was not accepted.' }).waitFor();
  assert.equal(await page.getByLabel('Access key').inputValue(), '', 'the field is cleared at once');

  const key = await server.invite('browser');
  await page.getByLabel('Access key').fill(`  ${key}  `);
  await page.getByRole('button', { name: 'Connect' }).click();
  await row(page, 'beta').waitFor();
  const host = new URL(origin).hostname;
  assert.equal(await page.title(), `Pools · ${host}`);
  assert.equal(await page.locator('#where').textContent(), host);
  assert.ok(await page.locator('#nav-access').isHidden());
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  await row(page, 'beta').hover();
  await row(page, 'beta').locator('button.copy').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `tarnwick follow ${origin}/beta`);
  await screenshots(page, base, 'pools-remote');

  // A next address inside the UI is followed after the sign-in; one that
  // could lead off the server is not.
  await page.goto(`${origin}/ui?next=${encodeURIComponent('/ui/pools/beta#2')}`);
  await page.waitForURL(`${origin}/ui/pools/beta#2`);
  for (const next of ['//example.com/x', '/ui//example.com', '/ui/\\example.com', 'https://example.com/ui/']) {
    await page.goto(`${origin}/ui?next=${encodeURIComponent(next)}`);
    await row(page, 'beta').waitFor();
    assert.equal(new URL(page.url()).pathname, '/ui');
  }

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.locator('#signin-error', { hasText: 'Signed out.' }).waitFor();
  assert.ok(await page.locator('#list').isHidden());
  // Signed out, the top bar shows nothing of the session that was.
  const signedOut = async () => {
    assert.equal(await page.locator('#where').textContent(), '');
    assert.ok(await page.locator('#logout').isHidden());
    assert.ok(await page.locator('#dir').isHidden());
    assert.equal(await page.title(), 'Pools');
  };
  await signedOut();
  await screenshots(page, base, 'pools-signed-out');

  // A revoked key ends the stream; the reconnect is refused.
  const revoked = await server.invite('revoked');
  await page.getByLabel('Access key').fill(revoked);
  await page.getByRole('button', { name: 'Connect' }).click();
  await row(page, 'beta').waitFor();
  await page.locator('#dir').waitFor();
  assert.equal(await page.locator('#where').textContent(), new URL(origin).hostname);
  const status = await (await fetch(`${local}/v0/access/status`)).json();
  const keys = await (
    await fetch(`${local}/v0/access/keys`, { headers: { 'x-tarnwick-server-fingerprint': status.server_fingerprint } })
  ).json();
  const id = keys.keys.find((k) => k.name === 'revoked').id;
  const reply = await fetch(`${local}/v0/access/revoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ id, server_fingerprint: status.server_fingerprint }),
  });
  assert.equal(reply.status, 200);
  await page.locator('#signin-error', { hasText: 'Session ended. Enter the key again.' }).waitFor({ timeout: 10000 });
  await signedOut();
  assertClean(context);
  await context.close();
});
