// The owner's side of an authorization on the real server, scripted: the
// approval page is fetched, and its form is posted with an access key the
// way a browser would (the page's cookie, the server's Origin). The
// redirect that carries the code is read, not followed.
import assert from 'node:assert/strict';

import { REQUEST_TIMEOUT_MS } from './harness.mjs';

const COOKIE = 'tarnwick_oauth';

// The URL the owner's browser is sent to after approving `authorizationUrl`.
export async function approveAsOwner(authorizationUrl, accessKey) {
  const origin = new URL(authorizationUrl).origin;
  const page = await fetch(authorizationUrl, { redirect: 'manual', signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  const html = await page.text();
  assert.equal(page.status, 200, html);
  const request = /name="request" value="([0-9a-f]+)"/.exec(html)?.[1];
  assert.ok(request, `no request field on the approval page: ${html}`);
  assert.match(html, /name="access_key"/);
  const cookie = page.headers
    .getSetCookie()
    .map((line) => line.split(';')[0])
    .find((pair) => pair.startsWith(`${COOKIE}=`));
  assert.ok(cookie, 'the approval page set no cookie');

  const posted = await fetch(new URL('/oauth/approve', origin), {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded', origin, cookie },
    body: new URLSearchParams({ request, access_key: accessKey, decision: 'approve' }).toString(),
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  const text = await posted.text();
  assert.equal(posted.status, 303, text);
  const location = posted.headers.get('location');
  assert.ok(location, 'the approval redirect has no Location');
  return new URL(location);
}
