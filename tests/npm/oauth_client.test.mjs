// The OAuth authorization server of the real `tarnwick serve`, driven by a
// strict standalone OAuth client (oauth4webapi) over HTTPS: both discovery
// documents, dynamic registration, authorization with PKCE S256 and the
// owner's scripted approval, the code exchange, refresh with rotation and
// revocation. Usage: node oauth_client.test.mjs <tarnwick binary> <scratch dir>.
//
// The script runs twice: as the test, which starts the server, and as the
// client, a child started with the server's certificate trusted.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { parseArgs, REQUEST_TIMEOUT_MS, requirePackages, scratchDir, trustedChildConfig, watchdog } from './lib/harness.mjs';

requirePackages('oauth4webapi');
async function runTest() {
  const { default: test } = await import('node:test');
  const { runTrustedClient } = await import('./lib/serve.mjs');
  const { bin, base } = parseArgs();
  watchdog(240000);

  test('oauth4webapi against the OAuth server of the HTTPS listener', { timeout: 200000 }, async () => {
    await runTrustedClient(bin, scratchDir(base, 'oauth-client'), fileURLToPath(import.meta.url));
  });
}

async function clientFlow({ origin, key }) {
  const oauth = await import('oauth4webapi');
  const { approveAsOwner } = await import('./lib/oauth_owner.mjs');
  const timeout = () => ({ signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  const step = (what) => console.log(`# ${what}`);

  const issuer = new URL(origin);
  const resource = new URL('/mcp', origin);
  const redirectUri = 'http://127.0.0.1:4711/callback';

  step('protected resource metadata');
  const rs = await oauth.processResourceDiscoveryResponse(resource, await oauth.resourceDiscoveryRequest(resource, timeout()));
  assert.deepEqual(rs.authorization_servers, [origin]);

  step('authorization server metadata');
  const as = await oauth.processDiscoveryResponse(issuer, await oauth.discoveryRequest(issuer, { algorithm: 'oauth2', ...timeout() }));
  assert.deepEqual(as.code_challenge_methods_supported, ['S256']);

  step('dynamic registration');
  const registered = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(
      as,
      { redirect_uris: [redirectUri], client_name: 'oauth4webapi interop', token_endpoint_auth_method: 'none' },
      timeout(),
    ),
  );
  assert.equal(typeof registered.client_id, 'string');
  const client = { client_id: registered.client_id, token_endpoint_auth_method: 'none' };
  const clientAuth = oauth.None();

  // The owner approves one authorization request with PKCE S256: the
  // verifier and the callback parameters the client has validated.
  const authorizeOnce = async () => {
    const verifier = oauth.generateRandomCodeVerifier();
    const state = oauth.generateRandomState();
    const authorizationUrl = new URL(as.authorization_endpoint);
    for (const [name, value] of Object.entries({
      response_type: 'code',
      client_id: client.client_id,
      redirect_uri: redirectUri,
      code_challenge: await oauth.calculatePKCECodeChallenge(verifier),
      code_challenge_method: 'S256',
      resource: resource.href,
      state,
    })) {
      authorizationUrl.searchParams.set(name, value);
    }
    const callback = await approveAsOwner(authorizationUrl, key);
    assert.equal(`${callback.origin}${callback.pathname}`, redirectUri);
    return { verifier, params: oauth.validateAuthResponse(as, client, callback, state) };
  };
  const extra = { additionalParameters: { resource: resource.href }, ...timeout() };
  const invalidGrant = (error) => error instanceof oauth.ResponseBodyError && error.error === 'invalid_grant';

  step('a code is refused with another verifier');
  const stolen = await authorizeOnce();
  await assert.rejects(
    oauth.processAuthorizationCodeResponse(
      as,
      client,
      await oauth.authorizationCodeGrantRequest(
        as,
        client,
        clientAuth,
        stolen.params,
        redirectUri,
        oauth.generateRandomCodeVerifier(),
        extra,
      ),
    ),
    invalidGrant,
  );

  step('authorization with PKCE S256 and the owner approval');
  const { verifier, params } = await authorizeOnce();

  step('code exchange');
  const first = await oauth.processAuthorizationCodeResponse(
    as,
    client,
    await oauth.authorizationCodeGrantRequest(as, client, clientAuth, params, redirectUri, verifier, extra),
  );
  assert.equal(first.token_type, 'bearer');
  assert.ok(first.access_token && first.refresh_token);
  assert.equal(first.expires_in, 900);
  await expectMcpStatus(resource, first.access_token, 200);

  step('a code is used once');
  await assert.rejects(
    oauth.processAuthorizationCodeResponse(
      as,
      client,
      await oauth.authorizationCodeGrantRequest(as, client, clientAuth, params, redirectUri, verifier, extra),
    ),
    invalidGrant,
  );

  step('refresh with rotation');
  const refresh = async (token) =>
    oauth.processRefreshTokenResponse(as, client, await oauth.refreshTokenGrantRequest(as, client, clientAuth, token, extra));
  const second = await refresh(first.refresh_token);
  assert.ok(second.access_token && second.refresh_token);
  assert.notEqual(second.refresh_token, first.refresh_token);
  assert.notEqual(second.access_token, first.access_token);
  await expectMcpStatus(resource, second.access_token, 200);
  await assert.rejects(refresh(first.refresh_token), invalidGrant);

  step('revocation');
  await oauth.processRevocationResponse(await oauth.revocationRequest(as, client, clientAuth, second.access_token, timeout()));
  await expectMcpStatus(resource, second.access_token, 401);
  await oauth.processRevocationResponse(await oauth.revocationRequest(as, client, clientAuth, second.refresh_token, timeout()));
  await assert.rejects(refresh(second.refresh_token), invalidGrant);
  step('done');
}

// The status of an MCP ping sent with `token`.
async function expectMcpStatus(resource, token, status) {
  const reply = await fetch(resource, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-protocol-version': '2025-11-25',
      authorization: `Bearer ${token}`,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' }),
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  const text = await reply.text();
  assert.equal(reply.status, status, text);
}

// Last, as in mcp_oauth.test.mjs, where a class must be defined first.
const config = trustedChildConfig();
if (config) {
  await clientFlow(config);
} else {
  await runTest();
}
