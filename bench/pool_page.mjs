// The pool page (pool.html) under load in Chromium: a window of 2,000
// messages and 200 appends a second through the loopback listener. It
// reports how long each appended message takes to appear as a line (from
// just before its append request to the line's insertion, seen by a
// mutation observer in the page) and how busy the page's main thread is
// (the browser's TaskDuration metric over the run's wall time).
// Usage: node bench/pool_page.mjs <tarnwick binary> [seconds] [rate]
// (playwright-core from tests/npm and Debian's Chromium, as the browser
// tests use them).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { launchBrowser, loadChromium } from '../tests/npm/lib/browser.mjs';
import { Server } from '../tests/npm/lib/serve.mjs';
import { runProgram } from '../tests/npm/lib/harness.mjs';

const bin = process.argv[2];
const seconds = Number(process.argv[3] || 10);
const rate = Number(process.argv[4] || 200);
const WINDOW = 2000;
if (!bin) {
  console.error('usage: node bench/pool_page.mjs <tarnwick binary> [seconds] [rate]');
  process.exit(2);
}

const chromium = await loadChromium();
const dir = mkdtempSync(join(tmpdir(), 'tarnwick-pool-page-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
const server = new Server(bin, dir);
await server.start();
const local = `http://${server.local}`;
const created = await runProgram(bin, ['--dir', server.pools, 'pool', 'create', 'bench', '--size', '16M'], { env: server.env() });
if (created.code !== 0) throw new Error(created.err);

let sent = 0;
function message(i) {
  const level = i % 50 === 0 ? 'error' : i % 7 === 0 ? 'warn' : 'info';
  return {
    data: { i, level, service: 'checkout', message: `order ${i} moved to the next step of its workflow`, user: { id: i % 97, region: 'eu' } },
    tags: [level, 'bench'],
  };
}
async function append(i) {
  const reply = await fetch(`${local}/v0/pools/bench/append`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(message(i)),
  });
  if (reply.status !== 200) throw new Error(`append ${i}: ${reply.status}`);
  await reply.arrayBuffer();
}
for (; sent < WINDOW; sent += 1) await append(sent);

const browser = await launchBrowser(chromium);
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
await page.goto(`${local}/ui/pools/bench?n=${WINDOW}`);
await page.locator(`#lines .line[data-seq="${WINDOW}"]`).waitFor({ timeout: 60000 });
await page.evaluate(() => {
  window.shownAt = new Map();
  new MutationObserver((records) => {
    const at = performance.timeOrigin + performance.now();
    for (const r of records) {
      for (const n of r.addedNodes) if (n.classList && n.classList.contains('line')) window.shownAt.set(n.dataset.seq, at);
    }
  }).observe(document.getElementById('lines'), { childList: true, subtree: true });
});
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

const appendedAt = new Map();
const busyBefore = await taskSeconds();
const started = Date.now();
const total = Math.round(seconds * rate);
for (let k = 0; k < total; k += 1) {
  const due = started + (k * 1000) / rate;
  const wait = due - Date.now();
  if (wait > 0) await delay(wait);
  appendedAt.set(String(sent + 1), Date.now());
  await append(sent);
  sent += 1;
}
const appendedFor = (Date.now() - started) / 1000;
await delay(1500);
const busyAfter = await taskSeconds();
const wall = (Date.now() - started) / 1000;
const shown = new Map(await page.evaluate(() => [...window.shownAt]));
const lines = await page.locator('#lines .line').count();

const latencies = [];
let missing = 0;
for (const [seq, at] of appendedAt) {
  if (!shown.has(seq)) missing += 1;
  else latencies.push(shown.get(seq) - at);
}
latencies.sort((a, b) => a - b);
const pick = (q) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : NaN);
const busy = (busyAfter - busyBefore) / wall;
console.log(`appended ${total} messages in ${appendedFor.toFixed(2)} s (${(total / appendedFor).toFixed(0)}/s) onto a window of ${WINDOW}`);
console.log(`lines in the log: ${lines}; messages not shown: ${missing}`);
console.log(`append to line, ms: median ${pick(0.5).toFixed(0)}, p99 ${pick(0.99).toFixed(0)}, max ${pick(1).toFixed(0)}`);
console.log(`main thread busy: ${(busy * 100).toFixed(1)} % of ${wall.toFixed(1)} s (limit 50 %; ratio to the limit ${(busy / 0.5).toFixed(2)})`);
console.log(`max latency to the 1 s limit: ${(pick(1) / 1000).toFixed(2)}`);
await browser.close();
await server.stop();
process.exit(missing === 0 && pick(1) <= 1000 && busy < 0.5 ? 0 : 1);
