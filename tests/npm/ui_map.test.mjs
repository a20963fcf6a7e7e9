// The map page (map.html) in Chromium against the real `tarnwick serve`:
// the track geometry and packing functions of its script, the live map on
// the loopback listener (appends redraw only the tracks, the card that
// follows a pool and its address parameter, the activity marks), the map
// of a remote browser, which does not ask for activity, the card of a
// pool at the bottom of the window at either size, long pool names, the
// card's Type column and its summary under a fast feed.
// Usage: node ui_map.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { parseArgs, scratchDir, watchdog } from './lib/harness.mjs';
import { DESKTOP, PHONE, assertClean, launchBrowser, loadChromium, longestDisagreement, screenshots, watchedContext } from './lib/browser.mjs';
import { Server } from './lib/serve.mjs';

const { bin, base } = parseArgs();
const chromium = await loadChromium();
watchdog(240000);

const server = new Server(bin, scratchDir(base, 'ui-map'));
let browser;
let local;

const tarnwick = (...args) => server.run(...args);

// Appends `count` messages to `pool` through the loopback listener.
async function append(pool, count, data = (i) => ({ i })) {
  for (let i = 0; i < count; i += 1) {
    const reply = await fetch(`${local}/v0/pools/${encodeURIComponent(pool)}/append`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ data: data(i) }),
    });
    assert.equal(reply.status, 200, await reply.text());
  }
}

// The map lays itself out again 180 ms after a resize and moves its pools
// for 0.35 s: wait until the directory area fits the new width and every
// pool has stopped moving.
async function mapSettled(page) {
  await page.waitForFunction(() => {
    const area = document.getElementById('area');
    const map = document.getElementById('map');
    return parseFloat(area.style.width) <= Math.max(map.clientWidth - 32, 248) + 1 || area.style.width === '';
  });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  // The layout made for the new size, which comes a moment after a resize:
  // a click before it may land where a pool no longer is.
  await page.waitForFunction(() => page.layoutWidth === mapWidth());
}

function node(page, name) {
  return page.locator(`.node[data-name="${name}"]`);
}

before(async () => {
  await server.startShared();
  local = `http://${server.local}`;
  browser = await launchBrowser(chromium, server.cacert());
  await tarnwick('pool', 'create', 'alpha', '--size', '64K');
  await tarnwick('pool', 'create', 'beta', '--size', '1M');
  await tarnwick('pool', 'create', 'gamma', '--size', '64K');
  await append('alpha', 3);
  await append('beta', 2, (i) => ({ level: i ? 'warn' : 'info', message: `started ${i}` }));
});

after(async () => {
  if (browser) await browser.close();
  const status = await server.stop();
  assert.deepEqual(status, { code: 0, signal: null }, server.stderr);
});

test('the track geometry and the packing', async () => {
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}/ui/map`);
  await node(page, 'alpha').waitFor();
  const got = await page.evaluate(() => {
    const box = { width: 228, height: 152, radius: 50 };
    const pair = pack([box, box], 1000).boxes;
    const three = pack([box, box, box], 2 * 114 + 182).boxes;
    const shape = trackShape({ ring_size: 978944, file_size: 1048576 }, 56, 1280, 0);
    const track = sampleTrack(shape);
    const scale = track.total / 978944;
    const frames = (first) =>
      ageGroups({ ring_size: 978944, ring: { first, frames: [[0, 480], [480, 480], [960, 480]] } }, track).bands[0];
    const whole = ageGroups({ ring_size: 1000, metrics: { message_count: 4 }, ring: { head: 200, tail: 200 } }, { total: 1000 });
    const wrapped = trackShape({ ring_size: 200 * 1048576, file_size: 200 * 1048576 }, 56, 1280, 0);
    const kept = trackShape({ ring_size: 200 * 1048576, file_size: 200 * 1048576 }, 56, 400, wrapped.turns);
    const narrow = trackShape({ ring_size: 200 * 1048576, file_size: 200 * 1048576 }, 56, 400, 0);
    return {
      turns: [turnsFor(56, 978944), turnsFor(56, 100000), outerRadius(shape), shape.turns],
      dashes: [
        dashes([[40, 50], [10, 20], [20.005, 30]], 100),
        dashes([[10, 20], [20.02, 30]], 100),
        dashes([], 123.456),
      ],
      intervals: [byteIntervals(900, 1100, 1000, 0.5), byteIntervals(-100, 0, 1000, 1), byteIntervals(10, 20, 1000, 2)],
      opacity: [0, 4, 9].map((age) => [bandOpacity(age, false), bandOpacity(age, true)].map((v) => +v.toFixed(4))),
      drawn: [drawn(0, 480, 1 / 480), drawn(0, 48, 1 / 480), drawn(100, 10, 1), drawn(0, 4, 1), drawn(0, 2, 1)],
      minimum: +(480 * scale).toFixed(2),
      shades: [frames(7n), frames(8n)].map((band) => [band.base.length, band.alt.length]),
      lit: [whole.bands.reduce((n, band) => n + band.base.length, 0), whole.bands[0].base, whole.bands[9].base, whole.head],
      limited: [wrapped.turns, narrow.turns, kept.turns],
      pair: pair.map((b) => [b.x, b.y]),
      three: three.map((b) => [+b.x.toFixed(2), +b.y.toFixed(2)]),
      path: track.path.slice(0, 40),
      empty: trackMarkup({ ring_size: 65000, ring: { first: null, frames: [] }, bounds: {} }, sampleTrack({ inner: 56, turns: 1 }), null, false, 'track-x'),
    };
  });
  assert.deepEqual(got.turns, [5, 1, 106, 5]);
  assert.deepEqual(got.dashes, ['0 10.00 20.00 10.00 10.00 50.00', '0 10.00 10.00 0.02 9.98 70.00', '0 123.46']);
  assert.deepEqual(got.intervals, [[[450, 500], [0, 50]], [[900, 1000]], [[20, 40]]]);
  assert.deepEqual(got.opacity, [[0.36, 0.2592], [0.6, 0.432], [0.9, 0.648]]);
  assert.deepEqual(got.drawn, [[0, 1], [0, 0.5], [100, 109], [0, 3], [0, 2]]);
  assert.ok(got.minimum >= 1 && got.minimum < 2, `the smallest message gets a pixel or a little more: ${got.minimum}`);
  // Neighbouring messages fall in different shade halves whatever the first number.
  assert.deepEqual(got.shades, [[0, 1], [1, 0]]);
  // No frame list and head equal to tail with messages: the whole ring is lit.
  assert.equal(got.lit[0], 10);
  assert.deepEqual(got.lit[1], [[200, 300]]);
  assert.deepEqual(got.lit[2], [[100, 200]]);
  assert.deepEqual(got.lit[3], [[198, 200]]);
  // A pool far larger than standard: at most 1.5 times the standard outer
  // radius (106), and the map's width; a shown track never shrinks.
  assert.equal(got.limited[0], Math.floor((106 * 1.5 - 56) / 10));
  assert.ok(got.limited[1] < got.limited[0], JSON.stringify(got.limited));
  assert.equal(got.limited[2], got.limited[0]);
  // Two boxes side by side, touching; a third in the hollow between them.
  assert.deepEqual(got.pair, [[0, 0], [182, 0]]);
  const rise = +Math.sqrt(182 * 182 - 91 * 91).toFixed(2);
  assert.deepEqual(got.three, [[0, 0], [182, 0], [91, rise]]);
  assert.match(got.path, /^M\d+\.\d \d+\.\dL\d+\.\d \d+\.\dL/);
  assert.ok(!got.empty.includes('<text'), 'an empty frame list has no index label');
  assertClean(context);
  await context.close();
});

test('the live map: tracks, the following card and activity', async () => {
  const context = await watchedContext(browser, [local]);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
  const page = await context.newPage();
  await page.goto(`${local}/ui/map?pool=beta`);
  const card = page.locator('#peek');
  await card.locator('.row:not(.head)').nth(1).waitFor();
  assert.equal(await page.title(), 'Map · local');
  assert.equal(await page.locator('#status').textContent(), '3 pools');
  assert.equal(new URL(page.url()).searchParams.get('pool'), 'beta');
  assert.deepEqual(await card.locator('.row:not(.head) .type').allTextContents(), ['info', 'warn']);
  assert.deepEqual(await card.locator('.row:not(.head) .text').allTextContents(), ['started 0', 'started 1']);
  assert.equal(await card.locator('.type.warn').count(), 1);
  assert.equal(await card.locator('.open-link').textContent(), 'Open beta →');
  assert.equal(await card.locator('.open-link').getAttribute('href'), '/ui/pools/beta');
  await card.locator('.copy-command').click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `tarnwick --dir ${server.pools} follow beta`);
  assert.equal(await node(page, 'alpha').locator('.index').textContent(), '#3');
  assert.equal(await node(page, 'gamma').locator('.index').count(), 0);

  // An append redraws alpha's track and nothing moves.
  await page.evaluate(() => {
    window.moves = [];
    new MutationObserver((records) => {
      for (const r of records) if (!r.target.closest('.drawing, #peek, .mark')) window.moves.push(`${r.type} ${r.attributeName || ''} ${r.target.className}`);
    }).observe(document.getElementById('area'), { subtree: true, childList: true, attributes: true, attributeFilter: ['style'] });
    window.boxes = [...document.querySelectorAll('.node')];
  });
  await append('alpha', 1);
  await node(page, 'alpha').locator('.index', { hasText: /^#4$/ }).waitFor({ timeout: 5000 });
  assert.deepEqual(await page.evaluate(() => window.moves), []);
  assert.ok(await page.evaluate(() => window.boxes.every((b, i) => b === document.querySelectorAll('.node')[i])));

  // The card follows its pool and keeps the newest 200 rows.
  await append('beta', 205, (i) => ({ n: i }));
  await card.locator('.row:not(.head) .text', { hasText: /^n 204$/ }).waitFor({ timeout: 10000 });
  assert.equal(await card.locator('.row:not(.head)').count(), 200);
  assert.equal(await card.locator('.row:not(.head)').first().getAttribute('data-seq'), String(207 - 199));
  // Hovering a row marks its message on beta's ring.
  await card.locator('.row:not(.head)').last().hover();
  await node(page, 'beta').locator('.spot').waitFor();
  assert.equal(await node(page, 'beta').locator('.pointer').count(), 1);

  // Activity: the card's own stream is not counted; a tail of alpha is.
  const tailing = new AbortController();
  const tail = fetch(`${local}/v0/pools/alpha/tail?timeout_ms=20000&since_seq=100`, { signal: tailing.signal })
    .then((r) => r.text())
    .catch(() => '');
  await page.locator('.mark[data-name="alpha"]', { hasText: '1 following' }).waitFor({ timeout: 12000 });
  assert.equal(await page.locator('.mark[data-name="beta"]').textContent(), 'No activity');
  assert.ok(await page.locator('.mark[data-name="beta"]').isDisabled());
  await page.locator('.mark[data-name="alpha"]').click();
  const activity = page.locator('#activity');
  await activity.waitFor();
  assert.equal(await activity.locator('h3').first().textContent(), 'Live requests · 1');
  assert.match(await activity.locator('.entry').first().textContent(), /^HTTP · FollowingLocal · 127\.0\.0\.1 · \d+s active/);
  await page.keyboard.press('Escape');
  assert.ok(await activity.isHidden());

  await screenshots(page, base, 'map-local', mapSettled);

  // Closing the card stops its stream and drops the parameter.
  await page.keyboard.press('Escape');
  assert.ok(await card.isHidden());
  assert.equal(new URL(page.url()).searchParams.has('pool'), false);
  // A press on a track opens its card again.
  await node(page, 'gamma').locator('.disc').click();
  await card.waitFor();
  assert.equal(new URL(page.url()).searchParams.get('pool'), 'gamma');
  assert.equal(await card.locator('.none').textContent(), '–');
  tailing.abort();
  await tail;
  assertClean(context);
  await context.close();
});

test('a remote map does not ask for the activity it is not shown, and its marks stay hidden', async () => {
  const origin = server.origin;
  const context = await watchedContext(browser, [origin]);
  context.expectStatus('/v0/browser/session', 401);
  let asked = 0;
  context.on('request', (request) => {
    if (new URL(request.url()).pathname === '/v0/ui/activity') asked += 1;
  });
  const key = await server.invite('map');
  const page = await context.newPage();
  await page.goto(`${origin}/ui`);
  await page.getByLabel('Access key').fill(key);
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.locator('.pools').waitFor();
  await page.goto(`${origin}/ui/map`);
  await node(page, 'beta').waitFor();
  await page.locator('#where', { hasText: new URL(origin).hostname }).waitFor();
  assert.ok(await page.locator('#logout').isVisible());
  assert.ok(await page.locator('#nav-access').isHidden());
  await page.waitForFunction(() => document.querySelectorAll('.node').length === 3);
  await screenshots(page, base, 'map-remote', mapSettled);
  // Longer than the activity refresh period.
  await page.waitForTimeout(5500);
  assert.equal(asked, 0);
  assert.equal(await page.locator('.mark:not([hidden])').count(), 0);
  assertClean(context);
  await context.close();
});

// Where the open card is: wholly in the window, 16 px above its bottom edge
// at the lowest, with its pool's top in view, and the height it reserved
// (to a pixel or two of rounding).
async function assertCardInView(page, when) {
  const place = await page.evaluate(() => {
    const peek = document.getElementById('peek');
    const card = peek.getBoundingClientRect();
    const map = document.getElementById('map').getBoundingClientRect();
    const pool = document.querySelector(`.node[data-name="${new URL(location.href).searchParams.get('pool')}"]`).getBoundingClientRect();
    return { card: [card.top, card.bottom], pool: pool.top, map: map.top, limit: innerHeight - 16, reserve: Number(peek.dataset.reserve) };
  });
  const [top, bottom] = place.card;
  const ok = place.pool >= place.map - 0.5 && top > place.pool && bottom <= place.limit + 0.5 && bottom - top >= place.reserve - 2;
  assert.ok(ok, `${when}: ${JSON.stringify(place)}`);
}

test('a pool at the bottom of the window opens its card in view, at either size', async () => {
  // Enough pools that the last rows sit at the bottom of a desktop window.
  const names = Array.from({ length: 12 }, (_, i) => `q${String(i + 1).padStart(2, '0')}`);
  for (const name of names) await tarnwick('pool', 'create', name, '--size', '64K');
  await append('q12', 10);
  await append('gamma', 10);
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  const card = page.locator('#peek');
  // At each size, a pool whose card opens at the window's bottom edge or below it.
  const lowest = [[PHONE, 'gamma'], [DESKTOP, 'q12']];
  for (const [size, name] of lowest) {
    await page.setViewportSize(size);
    await page.goto(`${local}/ui/map?pool=${name}`);
    await card.waitFor();
    await assertCardInView(page, `${name} opened at ${size.width} px`);
    // Its rows arriving, and the refits of the scrolls they cause, leave it so.
    await card.locator('.row:not(.head)').nth(9).waitFor();
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await assertCardInView(page, `${name} with its rows at ${size.width} px`);
  }
  // Each size's picture is of the card as it opens at that size.
  await screenshots(page, base, 'map-card', async (shown) => {
    const [, name] = lowest.find(([size]) => size.width === shown.viewportSize().width);
    await shown.goto(`${local}/ui/map?pool=${name}`);
    await card.locator('.row:not(.head)').nth(9).waitFor();
    await mapSettled(shown);
  });
  assertClean(context);
  await context.close();
});

// A snapshot's card rows: each row's two cells, and which headings show.
async function cardColumns(page) {
  return page.locator('#peek .rows').evaluate((rows) => ({
    heads: [...rows.querySelector('.head').children].filter((c) => c.getClientRects().length).map((c) => c.textContent),
    types: [...rows.querySelectorAll('.row:not(.head) .type')].filter((c) => c.getClientRects().length).length,
    text: (() => {
      const cell = rows.querySelector('.row:not(.head) .text');
      const row = cell.parentElement.getBoundingClientRect();
      return Math.round(cell.getBoundingClientRect().width - (row.width - 28));
    })(),
  }));
}

test('long pool names keep to one line clear of the activity mark, at either size', async () => {
  const long = 'a-pool-name-that-runs-on-and-on-for-seventy-four-characters-in-all-of-it-x';
  assert.equal(long.length, 74);
  await tarnwick('pool', 'create', 'fourteen-chars', '--size', '64K');
  await tarnwick('pool', 'create', long, '--size', '64K');
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  // At either size each name keeps to one line, cut with an ellipsis when
  // it is too long, and its size sits clear above the activity mark.
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    await page.goto(`${local}/ui/map`);
    await node(page, long).waitFor();
    await page.locator('.mark[data-name="fourteen-chars"]:not([hidden])').waitFor({ timeout: 12000 });
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    const labels = await page.evaluate(() => [...document.querySelectorAll('.node')].map((n) => {
      const name = n.querySelector('.name');
      const style = getComputedStyle(name);
      const mark = document.querySelector(`.mark[data-name="${CSS.escape(n.dataset.name)}"]`);
      return {
        name: n.dataset.name,
        lines: Math.round(name.getBoundingClientRect().height / 18),
        cut: name.scrollWidth > name.clientWidth,
        ellipsis: style.textOverflow === 'ellipsis',
        clear: n.querySelector('.size').getBoundingClientRect().bottom <= mark.getBoundingClientRect().top + 0.5,
      };
    }));
    for (const label of labels) {
      assert.ok(label.lines === 1 && label.clear && (!label.cut || label.ellipsis), `at ${size.width} px: ${JSON.stringify(label)}`);
    }
    assert.ok(labels.find((l) => l.name === long).cut, 'the long name is cut');
  }
  await screenshots(page, base, 'map-long-names', async (shown) => {
    await shown.goto(`${local}/ui/map`);
    await shown.locator('.mark[data-name="fourteen-chars"]:not([hidden])').waitFor({ timeout: 12000 });
    await shown.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  });
  assertClean(context);
  await context.close();
});

test('the card drops its Type column while no message has a type', async () => {
  await tarnwick('pool', 'create', 'untyped', '--size', '1M');
  await append('untyped', 3, (i) => ({ n: i }));
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  // No message of the card has a type: no Type column; one that has brings it.
  await page.goto(`${local}/ui/map?pool=untyped`);
  await page.locator('#peek .row:not(.head)').nth(2).waitFor();
  const plain = await cardColumns(page);
  assert.deepEqual(plain.heads, ['Message']);
  assert.equal(plain.types, 0);
  assert.ok(plain.text >= -1, `the message takes the row: ${JSON.stringify(plain)}`);
  await screenshots(page, base, 'map-card-untyped', async (shown) => {
    await shown.goto(`${local}/ui/map?pool=untyped`);
    await shown.locator('#peek .row:not(.head)').nth(2).waitFor();
    await shown.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  });
  const tagged = await fetch(`${local}/v0/pools/untyped/append`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ data: { n: 3 }, tags: ['deploy'] }),
  });
  assert.equal(tagged.status, 200);
  await page.locator('#peek .row:not(.head) .type', { hasText: 'deploy' }).waitFor();
  assert.deepEqual((await cardColumns(page)).heads, ['Type', 'Message']);
  assertClean(context);
  await context.close();
});

test('the card\'s summary agrees with its last row under a fast feed', async () => {
  const context = await watchedContext(browser, [local]);
  const page = await context.newPage();
  await page.goto(`${local}/ui/map?pool=untyped`);
  await page.locator('#peek .row:not(.head)').nth(3).waitFor();

  // Under a fast feed the summary's count is the last row's (no message of
  // this pool is overwritten), frame after frame.
  let stop = false;
  let fed = 4;
  const feeding = (async () => {
    while (!stop && fed < 1500) {
      await append('untyped', 1, () => ({ n: fed }));
      fed += 1;
    }
  })();
  try {
    await page.locator('#peek .row:not(.head)').nth(30).waitFor({ timeout: 20000 });
    const worst = await longestDisagreement(page, () => {
      const rows = document.querySelectorAll('#peek .row:not(.head)');
      const count = /^([\d,]+) messages?/.exec(document.querySelector('#peek .summary').textContent)?.[1].replace(/,/g, '');
      return [rows[rows.length - 1]?.dataset.seq, count];
    });
    assert.ok(worst.longest <= 2, JSON.stringify(worst));
  } finally {
    stop = true;
    await feeding;
  }
  assertClean(context);
  await context.close();
});
