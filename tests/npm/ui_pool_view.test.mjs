// What the pool page (pool.html) shows against the real `tarnwick serve`,
// in Chromium: a busy log that opens at its newest line and follows it at
// a desktop and at a phone with touch until the reader scrolls up, facts
// that keep up with the log, a pool deleted and created again under its
// page, numbers and text exactly as stored, links to messages outside the
// log or to none, the server's reason for a refused feed, and an open
// message's panel no taller than the message.
// Usage: node ui_pool_view.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { parseArgs, scratchDir, watchdog } from './lib/harness.mjs';
import { DESKTOP, PHONE, assertClean, launchBrowser, loadChromium, longestDisagreement, screenshots, watchedContext } from './lib/browser.mjs';
import { Server } from './lib/serve.mjs';

const { bin, base } = parseArgs();
const chromium = await loadChromium();
watchdog(400000);

const server = new Server(bin, scratchDir(base, 'ui-pool-view'));
let browser;
let local;

const tarnwick = (...args) => server.run(...args);

// Appends the raw JSON body `text` to `pool`; the reply.
function post(pool, text) {
  return fetch(`${local}/v0/pools/${encodeURIComponent(pool)}/append`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: text,
  });
}

async function append(pool, body) {
  const reply = await post(pool, JSON.stringify(body));
  assert.equal(reply.status, 200, await reply.text());
}

// `count` messages { i }, in order.
async function fill(pool, count) {
  for (let i = 1; i <= count; i += 1) await append(pool, { data: { i } });
}

// Feeds `pool` in the background, about `perSecond` messages a second,
// until the returned function is called; it resolves the count fed.
function feeder(pool, perSecond) {
  let stop = false;
  let fed = 0;
  const running = (async () => {
    while (!stop) {
      await append(pool, { data: { fed: ++fed, text: `message ${fed}` } });
      // The pace of the feed, not an order the test relies on.
      await delay(1000 / perSecond);
    }
    return fed;
  })();
  return () => {
    stop = true;
    return running;
  };
}

function line(page, seq) {
  return page.locator(`#lines .line[data-seq="${seq}"]`);
}

// Whether the newest line is wholly in the reader's view of the log, and
// the count of unseen messages, if one shows.
async function newestInView(page) {
  return page.evaluate(() => {
    const log = document.getElementById('log').getBoundingClientRect();
    const labels = document.getElementById('labels');
    const top = labels.getClientRects().length ? labels.getBoundingClientRect().bottom : log.top;
    const newest = document.querySelector('#lines .line.newest');
    const r = newest.getBoundingClientRect();
    return {
      seen: r.top >= top - 0.5 && r.bottom <= log.bottom + 0.5,
      unseen: document.getElementById('unseen').hidden ? '' : document.getElementById('unseen').textContent,
      seq: newest.dataset.seq,
      line: [r.top, r.bottom],
      view: [top, log.bottom],
    };
  });
}

async function newestSeq(page) {
  return page.evaluate(() => Number(document.querySelector('#lines .line.newest')?.dataset.seq || 0));
}

// Waits until the log's newest line is past `seq`.
async function waitPast(page, seq) {
  await page.waitForFunction((s) => Number(document.querySelector('#lines .line.newest')?.dataset.seq || 0) > s, seq, { timeout: 20000 });
}

before(async () => {
  await server.startShared();
  local = `http://${server.local}`;
  browser = await launchBrowser(chromium, server.cacert());
});

after(async () => {
  if (browser) await browser.close();
  const status = await server.stop();
  assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
});

test('a busy log opens at its newest line and follows it until the reader scrolls up, at either size', async () => {
  await tarnwick('pool', 'create', 'chat', '--size', '4M');
  await fill('chat', 700);
  const stop = feeder('chat', 60);
  try {
    for (const [label, options] of [['desktop', { viewport: DESKTOP }], ['phone', { viewport: PHONE, hasTouch: true, isMobile: true }]]) {
      const context = await watchedContext(browser, [local], options);
      const page = await context.newPage();
      await page.goto(`${local}/ui/pools/chat`);
      await page.locator('#lines .line.newest').waitFor();
      // Each check comes after the log has drawn more of the feed.
      for (let round = 0; round < 3; round += 1) {
        await waitPast(page, (await newestSeq(page)) + 15);
        const place = await newestInView(page);
        assert.ok(place.seen && place.unseen === '', `${label}, round ${round}: ${JSON.stringify(place)}`);
      }
      // The reader scrolls up: the line at the top of the view stays where
      // it is, and the log counts what comes.
      const firstShown = () => page.locator('#log').evaluate((log) => {
        const top = log.getBoundingClientRect().top + 40;
        const shown = [...log.querySelectorAll('#lines .line')].find((l) => l.getBoundingClientRect().top >= top);
        return { seq: shown.dataset.seq, top: Math.round(shown.getBoundingClientRect().top) };
      });
      await page.locator('#log').evaluate((log) => { log.scrollTop = Math.max(0, log.scrollTop - 600); });
      await page.locator('#unseen', { hasText: / new ↓$/ }).waitFor({ timeout: 20000 });
      const held = await firstShown();
      await waitPast(page, (await newestSeq(page)) + 15);
      const still = await page.locator(`#lines .line[data-seq="${held.seq}"]`).evaluate((l) => Math.round(l.getBoundingClientRect().top));
      assert.ok(Math.abs(still - held.top) <= 2, `${label}: ${JSON.stringify(held)} then ${still}`);
      assert.equal((await newestInView(page)).seen, false, label);
      // Back at the bottom, it follows again.
      await page.locator('#unseen').click();
      await waitPast(page, (await newestSeq(page)) + 15);
      const back = await newestInView(page);
      assert.ok(back.seen && back.unseen === '', `${label} after the button: ${JSON.stringify(back)}`);
      // The pictures come from the phone with touch, at both sizes.
      if (label === 'phone') await screenshots(page, base, 'pool-following');
      assertClean(context);
      await context.close();
    }
  } finally {
    await stop();
  }
});

test('the facts above the log agree with its newest line under a fast feed', async () => {
  await tarnwick('pool', 'create', 'fast', '--size', '4M');
  await fill('fast', 50);
  const stop = feeder('fast', 200);
  try {
    const context = await watchedContext(browser, [local]);
    const page = await context.newPage();
    await page.goto(`${local}/ui/pools/fast`);
    await page.locator('#lines .line.newest').waitFor();
    await waitPast(page, 60);
    // Frame after frame, the facts' newest number and count against the
    // log's newest line (no message of this pool is overwritten, so the
    // count is the newest number).
    const worst = await longestDisagreement(page, () => {
      const newest = document.querySelector('#lines .line.newest')?.dataset.seq;
      const facts = document.getElementById('facts').textContent;
      const fact = /newest #(\d+)/.exec(facts)?.[1];
      const count = /^([\d,]+) messages?/.exec(facts)?.[1].replace(/,/g, '');
      return [newest, fact === count ? fact : `${fact} with ${count} messages`];
    });
    assert.ok(worst.longest <= 2, JSON.stringify(worst));
    await screenshots(page, base, 'pool-facts-fast');
    assertClean(context);
    await context.close();
  } finally {
    await stop();
  }
});

test('a pool deleted and created again under its page comes back by itself', async () => {
  await tarnwick('pool', 'create', 'gone', '--size', '64K');
  await append('gone', { data: { before: 'deleted' } });
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/ui/pools/gone/info', 404);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/gone`);
  await line(page, 1).waitFor();
  await page.locator('#filter').fill('deleted');
  await page.locator('#match-count', { hasText: '1 of 1' }).waitFor();
  const reply = await fetch(`${local}/v0/pools/gone`, { method: 'DELETE' });
  assert.equal(reply.status, 200, await reply.text());
  await page.locator('#empty', { hasText: 'No pool named “gone” here.' }).waitFor({ timeout: 10000 });

  await tarnwick('pool', 'create', 'gone', '--size', '64K');
  await append('gone', { data: { after: 'created again' } });
  await line(page, 1).locator('.data', { hasText: 'after: created again' }).waitFor({ timeout: 10000 });
  assert.ok(await page.locator('#empty').isHidden());
  assert.equal(await page.locator('#filter').inputValue(), '');
  assert.ok(await page.locator('#filter').isVisible());
  assert.equal(await page.locator('#match-count').textContent(), '');
  assert.ok(await page.locator('#feed').isVisible());
  await page.locator('#live.live').waitFor();
  await page.locator('#facts', { hasText: /^1 message · oldest #1 · newest #1/ }).waitFor();
  await append('gone', { data: { after: 'fed live' } });
  await line(page, 2).waitFor();
  assert.equal((await page.locator('body').textContent()).includes('before: deleted'), false);
  await screenshots(page, base, 'pool-recreated');
  assertClean(context);
  await context.close();
});

test('the page of a missing pool has no filter and no keys to press', async () => {
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/ui/pools/absent/info', 404);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/absent`);
  await page.locator('#empty', { hasText: 'No pool named “absent” here.' }).waitFor();
  assert.ok(await page.locator('#filter').isHidden());
  assert.ok(await page.locator('#key-hint').isHidden());
  assert.ok(await page.locator('#match-count').isHidden());
  await screenshots(page, base, 'pool-missing-view');
  assertClean(context);
  await context.close();
});

test('numbers past 2^53 show and copy as they were stored, on the line, the panel, Copy JSON and the map', async () => {
  await tarnwick('pool', 'create', 'exact', '--size', '64K');
  const reply = await post('exact', '{"data":{"id":9007199254740993,"list":[9223372036854775807,2],"neg":-9223372036854775808,"small":7}}');
  assert.equal(reply.status, 200, await reply.text());
  const context = await watchedContext(browser, [local]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/exact#1`);
  await page.locator('#panel').waitFor();
  assert.equal(await line(page, 1).locator('.data').textContent(),
    'id: 9007199254740993 list: [9223372036854775807, 2] neg: -9223372036854775808 small: 7');
  const panel = await page.locator('#panel .tree').first().textContent();
  assert.equal(panel, 'id: 9007199254740993list: 9223372036854775807, 2neg: -9223372036854775808small: 7');
  await page.locator('#panel').getByRole('button', { name: 'Copy JSON' }).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /"id": 9007199254740993,/);
  assert.match(copied, /"neg": -9223372036854775808,/);
  assert.match(copied, /\[\n      9223372036854775807,\n      2\n    \]/);
  await screenshots(page, base, 'pool-exact');

  await page.goto(`${local}/ui/map?pool=exact`);
  const row = page.locator('#peek .row:not(.head) .text');
  await row.first().waitFor();
  assert.equal(await row.first().textContent(), 'id 9007199254740993 · list [9223372036854775807,2] · neg -9223372036854775808 · small 7');
  assertClean(context);
  await context.close();
});

test('control, zero-width and direction characters show as marks, on the line, the panel and the map', async () => {
  await tarnwick('pool', 'create', 'marks', '--size', '64K');
  const reply = await post('marks', '{"data":{"note":"abc\\u202edef\\u200bghi\\u0007"},"tags":["x\\u2066y"]}');
  assert.equal(reply.status, 200, await reply.text());
  const context = await watchedContext(browser, [local]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/marks#1`);
  await page.locator('#panel').waitFor();
  const marked = 'abc⟨U+202E⟩def⟨U+200B⟩ghi␇';
  assert.equal(await line(page, 1).locator('.data').textContent(), `note: ${marked}`);
  assert.equal(await line(page, 1).locator('.tags').textContent(), 'x⟨U+2066⟩y');
  assert.equal(await page.locator('#panel .tree').first().textContent(), `note: ${marked}`);
  await page.locator('#panel').getByRole('button', { name: 'Copy JSON' }).click();
  // What is copied is what is stored.
  assert.ok((await page.evaluate(() => navigator.clipboard.readText())).includes('"note": "abc\u202edef\u200bghi\\u0007"'));
  await screenshots(page, base, 'pool-marks');
  await page.goto(`${local}/ui/map?pool=marks`);
  const row = page.locator('#peek .row:not(.head)');
  await row.first().waitFor();
  assert.equal(await row.first().locator('.text').textContent(), `note ${marked}`);
  assert.equal(await row.first().locator('.type').textContent(), 'x⟨U+2066⟩y');
  assertClean(context);
  await context.close();
});

test('a link to a message outside the log, or to none', async () => {
  await tarnwick('pool', 'create', 'big', '--size', '4M');
  await fill('big', 1500);
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  const panel = page.locator('#panel');
  await page.goto(`${local}/ui/pools/big#300`);
  await panel.locator('.pseq', { hasText: '#300' }).waitFor();
  await line(page, 1500).waitFor();
  // Opened alone, the panel says that it is not in the log, and the way to its place.
  assert.equal(await line(page, 300).count(), 0);
  assert.equal(await panel.locator('.outside').textContent(), 'Older than the messages in the log. Show it in the log');
  await panel.getByRole('button', { name: 'Show it in the log' }).click();
  await line(page, 300).waitFor();
  assert.ok(await line(page, 300).evaluate((l) => l.classList.contains('open')));
  assert.equal(await page.locator('#later-text').textContent(), 'The log shows #100 to #499, not the newest messages.');
  assert.equal(await page.locator('#live').textContent(), 'paused');
  assert.equal(await panel.locator('.outside').count(), 0);
  const place = await line(page, 300).evaluate((l) => {
    const r = l.getBoundingClientRect();
    const log = document.getElementById('log').getBoundingClientRect();
    const bottom = Math.min(log.bottom, document.getElementById('panel').getBoundingClientRect().top);
    return r.top >= log.top && r.bottom <= bottom;
  });
  assert.ok(place, 'the marked line is in view');
  await screenshots(page, base, 'pool-around');
  // Back to the newest: the live log again.
  await page.getByRole('button', { name: 'Back to the newest' }).click();
  await line(page, 1500).waitFor();
  await page.locator('#live.live').waitFor();
  assert.ok(await page.locator('#later').isHidden());
  await append('big', { data: { i: 1501 } });
  await line(page, 1501).waitFor();

  // Numbers the pool does not hold.
  for (const [fragment, text] of [['#1502', 'No message #1502 in this pool.'], ['#abc', 'No message #abc in this pool.']]) {
    await page.goto(`${local}/ui/pools/big${fragment}`);
    await page.locator('#ui-notice', { hasText: text }).waitFor();
    assert.ok(await panel.isHidden());
  }
  assertClean(context);
  await context.close();
});

test('a refused feed shows the server’s reason', async () => {
  await tarnwick('pool', 'create', 'refusing', '--size', '64K');
  await append('refusing', { data: { a: 1 } });
  const context = await watchedContext(browser, [local]);
  context.expectStatus('/v0/pools/refusing/append', 400);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/refusing`);
  await line(page, 1).waitFor();
  await page.getByLabel('Message to feed').fill('42');
  await page.getByRole('button', { name: 'Feed' }).click();
  const refused = await post('refusing', '{"data":42}');
  const reason = (await refused.json()).error.message;
  assert.ok(reason, 'the server gives a reason');
  await page.locator('#feed-error', { hasText: `Feed failed (400): ${reason}` }).waitFor();
  assert.equal(await page.locator('#feed-error').textContent(), `Feed failed (400): ${reason}`);
  await screenshots(page, base, 'pool-feed-refused');
  assertClean(context);
  await context.close();
});

test('an open message\'s panel is as tall as the message, up to its limit', async () => {
  await tarnwick('pool', 'create', 'small', '--size', '64K');
  await append('small', { data: { a: 1, b: 'two', c: true } });
  await append('small', { data: { long: Array.from({ length: 60 }, (_, i) => `line ${i}`).join('\n') } });
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}/ui/pools/small`);
  await line(page, 2).waitFor();
  await line(page, 1).click();
  const panel = page.locator('#panel');
  await panel.waitFor();
  const short = await panel.evaluate((p) => ({ height: p.getBoundingClientRect().height, content: p.scrollHeight, room: p.clientHeight }));
  assert.ok(short.height < 200 && short.content <= short.room + 1, JSON.stringify(short));
  await screenshots(page, base, 'pool-panel-short');
  await line(page, 2).click();
  await panel.locator('.pseq', { hasText: '#2' }).waitFor();
  const tall = await panel.evaluate((p) => p.getBoundingClientRect().height);
  assert.ok(Math.abs(tall - Math.min(800 / 2, 480)) <= 1, `a long message keeps the panel at its limit: ${tall}`);
  assertClean(context);
  await context.close();
});
