// The access page (access.html) in Chromium against the real `tarnwick
// serve` on its loopback listener: the restart command of a server that is
// not shared, and the invite, hand-off, key list and revocation of one that
// is. Usage: node ui_access.test.mjs <tarnwick binary> <scratch dir>.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { parseArgs, scratchDir, watchdog } from './lib/harness.mjs';
import { DESKTOP, PHONE, assertClean, launchBrowser, loadChromium, screenshots, watchedContext } from './lib/browser.mjs';
import { Server, serveWhile } from './lib/serve.mjs';

const { bin, base } = parseArgs();
const chromium = await loadChromium();
watchdog(240000);

const XSS = '<img src=x onerror=alert(1)>';
let browser;

before(async () => {
  browser = await launchBrowser(chromium);
});

after(async () => {
  if (browser) await browser.close();
});

function withServer(prefix, start, body) {
  return serveWhile(new Server(bin, scratchDir(base, prefix)), start, body);
}

// The commands set as code in the page's text (its notes and footer among
// them), at both window sizes: a word joiner after every hyphen, and no
// word broken across two lines. Each code shown is named with its words'
// line counts when one breaks.
async function assertCodeUnbroken(page) {
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    const codes = await page.locator('main code').evaluateAll((elements) =>
      elements
        .filter((code) => code.getClientRects().length > 0)
        .map((code) => {
          const nodes = [];
          const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(), at = 0; node; at += node.data.length, node = walker.nextNode()) nodes.push({ node, at });
          const point = (offset) => {
            const hit = nodes.findLast((n) => n.at <= offset);
            return [hit.node, offset - hit.at];
          };
          const text = code.textContent;
          const lines = [];
          for (const word of text.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(...point(word.index));
            range.setEnd(...point(word.index + word[0].length));
            lines.push(new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size);
          }
          return { text, lines };
        }),
    );
    assert.ok(codes.length > 0);
    for (const code of codes) {
      assert.doesNotMatch(code.text, /-(?!\u2060)/, `a hyphen without a word joiner in ${JSON.stringify(code.text)}`);
      assert.ok(code.lines.every((n) => n === 1), `${JSON.stringify(code)} at ${size.width} px`);
    }
  }
  await page.setViewportSize(DESKTOP);
}

test('without a shared address the page builds the restart command of the server as it runs', async () => {
  await withServer('ui-access-setup', (server) => server.start(['--udp=127.0.0.1:0', '--max-body-bytes', '4096']), async (server) => {
    const local = `http://${server.local}`;
    const context = await watchedContext(browser, [local]);
    const page = await context.newPage();
    await page.goto(`${local}/access`);
    await page.locator('#setup').waitFor();
    assert.equal(await page.title(), 'Access · local');
    assert.equal(await page.locator('#pill').textContent(), 'Not shared');
    assert.ok(await page.locator('#shared').isHidden());
    const command = () => page.locator('#setup-command').evaluate((el) => el.textContent.split('\u2060').join(''));
    const listen = () => page.locator('#setup-listen').textContent();
    const other = page.getByRole('textbox', { name: 'Other address' });

    // The server runs on ports the system chose: the command names them,
    // its UDP input and its limit, so that it starts again as it runs now.
    const status = await (await fetch(`${local}/v0/access/status`)).json();
    const udp = status.serve_options.find((word) => word.startsWith('--udp='));
    assert.match(udp, /^--udp=127\.0\.0\.1:\d+$/);
    const port = server.remote.split(':').pop();
    assert.equal(status.remote_bind, server.remote);
    // (A word with "=" is quoted, as the page quotes every word outside its plain set.)
    const serve = `tarnwick --dir ${server.pools} serve --bind ${server.local} '${udp}' --max-body-bytes 4096`;

    // A listener on loopback cannot be shared: without a bound choice it
    // listens on every IPv4 interface, on the port it has now.
    await other.fill(' https://tarn.example.net:8443/ ');
    assert.equal(await command(), `${serve} --remote-bind 0.0.0.0:${port} --shared-address https://tarn.example.net:8443`);
    assert.match(await listen(), /^This command listens on all IPv4 interfaces\./);
    await other.fill('10.1.2.3');
    assert.equal(await command(), `${serve} --remote-bind 0.0.0.0:${port} --shared-address https://10.1.2.3:${port}`);
    await other.fill('');
    assert.equal(await command(), `${serve} --remote-bind 0.0.0.0:${port} --shared-address https://your-hostname:${port}`);

    // A detected numeric IPv4 candidate binds the HTTPS listener to it.
    const ipv4 = status.addresses.findIndex((c) => /^\d{1,3}(\.\d{1,3}){3}$/.test(c.host));
    if (ipv4 >= 0) {
      const host = status.addresses[ipv4].host;
      await page.locator('#choices input[type="radio"]').nth(ipv4).check();
      assert.equal(await command(), `${serve} --remote-bind ${host}:${port} --shared-address https://${host}:${port}`);
      assert.equal(await listen(), `Authenticated HTTPS listens only on ${host}:${port}.`);
    }
    // Hyphens never break: each is followed by a word joiner on the page.
    const shown = await page.locator('#setup-command').textContent();
    assert.ok(shown.includes('-\u2060-\u2060dir'));
    await assertCodeUnbroken(page);
    await screenshots(page, base, 'access-setup');
    assertClean(context);
    await context.close();
  });
});

test('a shared server invites, hands the key over once, lists and revokes keys', async () => {
  await withServer('ui-access-shared', (server) => server.startShared(), async (server) => {
    const local = `http://${server.local}`;
    const context = await watchedContext(browser, [local]);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: local });
    const page = await context.newPage();
    await page.goto(`${local}/access`);
    await page.locator('#shared').waitFor();
    assert.equal(await page.locator('#pill').textContent(), 'Sharing');
    assert.equal(await page.locator('#address').textContent(), server.origin);
    await page.getByText('No keys yet.').waitFor();

    await page.getByRole('button', { name: 'Create key' }).click();
    assert.equal(await page.locator('#invite-notice').textContent(), 'Name it first, so you can tell keys apart when you revoke one.');

    await page.getByRole('textbox', { name: 'Name' }).fill(XSS);
    await page.getByRole('button', { name: 'Create key' }).click();
    await page.locator('#handoff').waitFor();
    assert.equal(await page.locator('#handoff-title').textContent(), `New key for “${XSS}”shown once`);
    assert.equal(await page.locator('img').count(), 0);
    const key = await page.locator('#handoff-key').evaluate((el) => el.textContent.split('\u2060').join(''));
    assert.ok(key.length > 64, key);
    assert.ok(await page.locator('#handoff-key + .copy').evaluate((el) => el === document.activeElement));
    await page.locator('#handoff-key + .copy').click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
    const plain = (id) => page.locator(id).evaluate((el) => el.textContent.split('\u2060').join(''));
    assert.equal(await plain('#way-terminal'), `tarnwick access connect ${server.origin}`);
    assert.equal(await plain('#way-browser'), server.origin);
    assert.equal(await plain('#way-agent'), `${server.origin}/mcp`);
    await page.locator('#key-list td.name', { hasText: XSS }).waitFor();
    await assertCodeUnbroken(page);
    await screenshots(page, base, 'access-handoff');

    // Code selected by hand and copied comes without its word joiners.
    const code = page.locator('main code:visible', { hasText: '-' }).first();
    const shown = await code.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
      return el.textContent;
    });
    assert.ok(shown.includes('\u2060'), shown);
    assert.ok(await page.evaluate(() => document.execCommand('copy')));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown.split('\u2060').join(''));

    // After "Done" the key is gone from the page.
    await page.getByRole('button', { name: 'Done' }).click();
    assert.ok(await page.locator('#handoff').isHidden());
    assert.ok(await page.getByRole('textbox', { name: 'Name' }).evaluate((el) => el === document.activeElement));
    assert.equal((await page.content()).includes(key), false);

    await page.getByRole('textbox', { name: 'Name' }).fill('ana-laptop');
    await page.getByRole('button', { name: 'Create key' }).click();
    await page.locator('#handoff').waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('#key-list td.name', { hasText: 'ana-laptop' }).waitFor();
    assert.deepEqual((await page.locator('#key-list td.name').allTextContents()).sort(), [XSS, 'ana-laptop'].sort());
    assert.deepEqual(await page.locator('#key-list th').allTextContents(), ['Name', 'Last used', 'Created', '']);

    // Revoking asks once, then the key leaves the list.
    const ana = page.locator('#key-list tr', { has: page.locator('td.name', { hasText: 'ana-laptop' }) });
    await ana.getByRole('button', { name: 'Revoke' }).click();
    await ana.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await ana.getByRole('button').count(), 1);
    await ana.getByRole('button', { name: 'Revoke' }).click();
    await ana.locator('button.danger').click();
    await page.locator('#key-list td.name', { hasText: 'ana-laptop' }).waitFor({ state: 'detached' });

    // A long name wraps in its cell: at a phone's width the revoke buttons
    // stay inside their card and the window, asking or not.
    const longName = 'x'.repeat(100);
    await page.getByRole('textbox', { name: 'Name' }).fill(longName);
    await page.getByRole('button', { name: 'Create key' }).click();
    await page.locator('#handoff').waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('#key-list td.name', { hasText: longName }).waitFor();
    const long = page.locator('#key-list tr', { has: page.locator('td.name', { hasText: longName }) });
    for (const size of [DESKTOP, PHONE]) {
      await page.setViewportSize(size);
      for (const asking of [false, true]) {
        if (asking) await long.getByRole('button', { name: 'Revoke' }).click();
        const place = await page.locator('#keys').evaluate((card) => {
          const box = card.getBoundingClientRect();
          const rights = [...card.querySelectorAll('td.revoke button')].map((b) => b.getBoundingClientRect().right);
          return { card: box.right, window: innerWidth, page: document.documentElement.scrollWidth, right: Math.max(...rights) };
        });
        assert.ok(place.right <= place.card && place.card <= place.window && place.page <= place.window,
          `at ${size.width} px${asking ? ', asking' : ''}: ${JSON.stringify(place)}`);
        if (asking) await long.getByRole('button', { name: 'Cancel' }).click();
      }
    }
    await screenshots(page, base, 'access-long-name');
    const keys = await (
      await fetch(`${local}/v0/access/keys`, {
        headers: { 'x-tarnwick-server-fingerprint': (await (await fetch(`${local}/v0/access/status`)).json()).server_fingerprint },
      })
    ).json();
    assert.equal(keys.keys.find((k) => k.name === 'ana-laptop').revoked, true);
    assert.deepEqual((await page.locator('#key-list td.name').allTextContents()).sort(), [XSS, longName].sort());
    assertClean(context);
    await context.close();
  });
});
