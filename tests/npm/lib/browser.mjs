// Chromium for the browser tests of the UI: Debian's own build driven
// through playwright-core (no browser download), headless in a fresh
// profile, trusting exactly the certificate of the server under test.
// Every page it opens is watched: a console error, an uncaught exception,
// a content-security-policy report, a dialog or a request to another origin
// fails the test at its end (`assertClean`). The one console error a test
// may expect is Chromium's note of a reply status it announced with
// `expectStatus` (a refused key answers 401, for example).
import assert from 'node:assert/strict';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { SKIP_CODE, requirePackages } from './harness.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// The two window sizes every page is looked at in: a desktop and a phone.
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// playwright-core's chromium, or a skip when it or the browser is missing.
export async function loadChromium() {
  requirePackages('playwright-core');
  if (!existsSync(CHROMIUM)) {
    console.log(`skipped: ${CHROMIUM} is missing; run scripts/setup.sh first`);
    process.exit(SKIP_CODE);
  }
  const { chromium } = await import('playwright-core');
  return chromium;
}

// The base64 SHA-256 of a certificate's public key, as Chromium's
// certificate pin list names it.
export function spkiPin(certFile) {
  const cert = new X509Certificate(readFileSync(certFile));
  const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(spki).digest('base64');
}

export async function launchBrowser(chromium, certFile) {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'];
  if (certFile) args.push(`--ignore-certificate-errors-spki-list=${spkiPin(certFile)}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args });
}

// A new context whose pages are watched; `origins` are the origins its
// pages may reach.
export async function watchedContext(browser, origins, options = {}) {
  const context = await browser.newContext({ viewport: DESKTOP, ...options });
  const problems = [];
  const allowed = new Set(origins);
  context.problems = problems;
  context.expected = new Set();
  context.expectStatus = (path, status) => context.expected.add(`${path} ${status}`);
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  context.on('page', (page) => watchPage(page, context));
  context.on('request', (request) => {
    const url = new URL(request.url());
    if (!allowed.has(url.origin)) problems.push(`request to another origin: ${request.url()}`);
  });
  return context;
}

const FAILED_RESOURCE = /^Failed to load resource: the server responded with a status of (\d+)/;

function watchPage(page, context) {
  const problems = context.problems;
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const failed = FAILED_RESOURCE.exec(message.text());
    if (failed && message.location().url) {
      const path = new URL(message.location().url).pathname;
      if (context.expected.has(`${path} ${failed[1]}`)) return;
    }
    problems.push(`console error on ${page.url()}: ${message.text()} (${message.location().url})`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught on ${page.url()}: ${error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog opened: ${dialog.type()} ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
}

export function assertClean(context) {
  assert.deepEqual(context.problems, [], context.problems.join('\n'));
}

// PNGs of the page at both sizes, in the build tree; `settle(page)`, when
// given, waits until a page that lays itself out again after a resize has
// done so. The page is left at the desktop size.
export async function screenshots(page, base, name, settle = null) {
  const dir = join(base, '..', 'ui-screenshots');
  mkdirSync(dir, { recursive: true });
  for (const [label, size] of [['desktop', DESKTOP], ['narrow', PHONE]]) {
    await page.setViewportSize(size);
    if (settle) await settle(page);
    await page.screenshot({ path: join(dir, `${name}-${label}.png`), fullPage: true });
  }
  await page.setViewportSize(DESKTOP);
  if (settle) await settle(page);
}

// Over `frames` animation frames of the page, the longest run of
// consecutive frames in which `probe` (a function run in the page each
// frame, returning a pair) gave two different values, and the first few
// such pairs: how long two parts of a page disagree.
export function longestDisagreement(page, probe, frames = 150) {
  const sample = (read, count) => new Promise((done) => {
    let seen = 0;
    let run = 0;
    let longest = 0;
    const pairs = [];
    const tick = () => {
      const [a, b] = read();
      if (a !== b) {
        run += 1;
        if (pairs.length < 5) pairs.push([a, b]);
      } else {
        run = 0;
      }
      longest = Math.max(longest, run);
      if (++seen < count) requestAnimationFrame(tick);
      else done({ longest, pairs });
    };
    requestAnimationFrame(tick);
  });
  // Evaluated as an expression, so that the probe is passed as code.
  return page.evaluate(`(${sample})(${probe}, ${frames})`);
}
