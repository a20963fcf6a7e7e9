// `/mcp` of the real `tarnwick serve` over HTTPS, reached by the MCP SDK's
// Streamable HTTP client with its OAuth support: the first connection is
// refused with 401, the SDK discovers the servers, registers and sends the
// owner to authorize (scripted here), exchanges the code, and the next
// connection lists and calls tools, refreshing its token when the server
// refuses it. Usage: node mcp_oauth.test.mjs
// <tarnwick binary> <scratch dir>.
//
// The script runs twice: as the test, which starts the server, and as the
// client, a child started with the server's certificate trusted.
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

import { loadSdk, newClient, parseArgs, REQUEST_TIMEOUT_MS, scratchDir, trustedChildConfig, watchdog } from './lib/harness.mjs';

const sdk = await loadSdk();

async function runTest() {
  const { default: test } = await import('node:test');
  const { runTrustedClient } = await import('./lib/serve.mjs');
  const { bin, base } = parseArgs();
  watchdog(240000);

  test('the SDK Streamable HTTP client with OAuth against POST /mcp over HTTPS', { timeout: 200000 }, async () => {
    await runTrustedClient(bin, scratchDir(base, 'mcp-oauth'), fileURLToPath(import.meta.url));
  });
}

// An OAuth client of the SDK that keeps everything in memory and lets the
// owner approve at once.
class ScriptedOwnerProvider {
  constructor(accessKey, approveAsOwner) {
    this.accessKey = accessKey;
    this.approveAsOwner = approveAsOwner;
    this.redirectUrl = 'http://127.0.0.1:4711/callback';
    this.clientMetadata = {
      client_name: 'MCP SDK interop',
      redirect_uris: [this.redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
    this.expectedState = crypto.randomUUID();
    this.code = null;
    this.redirects = 0;
  }
  state() {
    return this.expectedState;
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(info) {
    this.client = info;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.saved = tokens;
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
  async redirectToAuthorization(authorizationUrl) {
    this.redirects += 1;
    const callback = await this.approveAsOwner(authorizationUrl, this.accessKey);
    assert.equal(`${callback.origin}${callback.pathname}`, this.redirectUrl);
    assert.equal(callback.searchParams.get('state'), this.expectedState);
    this.code = callback.searchParams.get('code');
  }
}

async function clientFlow({ origin, key }) {
  const { approveAsOwner } = await import('./lib/oauth_owner.mjs');
  const { UnauthorizedError } = await import('@modelcontextprotocol/sdk/client/auth.js');
  const options = { timeout: REQUEST_TIMEOUT_MS };
  const step = (what) => console.log(`# ${what}`);
  const url = new URL('/mcp', origin);
  const provider = new ScriptedOwnerProvider(key, approveAsOwner);

  step('first connection: 401, discovery, registration, owner approval');
  const refused = new sdk.StreamableHTTPClientTransport(url, { authProvider: provider });
  const unauthorized = newClient(sdk);
  await assert.rejects(unauthorized.connect(refused, options), (error) => error instanceof UnauthorizedError);
  await unauthorized.close();
  assert.equal(provider.redirects, 1);
  assert.ok(provider.client?.client_id, 'the SDK registered no client');
  assert.ok(provider.code, 'the approval gave no code');

  step('code exchange');
  await refused.finishAuth(provider.code);
  assert.equal(provider.saved?.token_type?.toLowerCase(), 'bearer');
  assert.ok(provider.saved.refresh_token);

  step('authorized connection');
  const transport = new sdk.StreamableHTTPClientTransport(url, { authProvider: provider });
  const client = newClient(sdk);
  client.errors = [];
  client.onerror = (error) => client.errors.push(error);
  try {
    await client.connect(transport, options);
    const { tools } = await client.listTools(undefined, options);
    assert.ok(
      tools.some((tool) => tool.name === 'tarnwick_pool_list'),
      tools.map((tool) => tool.name).join(' '),
    );
    const created = await client.callTool({ name: 'tarnwick_pool_create', arguments: { name: 'jobs' } }, undefined, options);
    assert.equal(created.isError, undefined, JSON.stringify(created));
    const listed = await client.callTool({ name: 'tarnwick_pool_list', arguments: {} }, undefined, options);
    assert.equal(listed.isError, undefined, JSON.stringify(listed));
    assert.match(JSON.stringify(listed.structuredContent), /"jobs"/);

    // An access token the server no longer accepts: the SDK gets 401,
    // refreshes with its refresh token (which the server rotates) and
    // sends the request again, without asking the owner.
    step('refresh after a refused access token');
    const before = provider.saved;
    provider.saved = { ...before, access_token: 'tarnwick-expired-token' };
    const again = await client.callTool({ name: 'tarnwick_pool_list', arguments: {} }, undefined, options);
    assert.equal(again.isError, undefined, JSON.stringify(again));
    assert.ok(provider.saved.refresh_token);
    assert.notEqual(provider.saved.refresh_token, before.refresh_token);
    assert.notEqual(provider.saved.access_token, before.access_token);
    assert.notEqual(provider.saved.access_token, 'tarnwick-expired-token');
  } finally {
    await client.close();
  }
  assert.equal(provider.redirects, 1, 'the authorized connection asked the owner again');
  assert.deepEqual(
    client.errors.map((e) => String(e)),
    [],
  );
  step('done');
}

// Last, so that the class above is defined before either role runs.
const config = trustedChildConfig();
if (config) {
  await clientFlow(config);
} else {
  await runTest();
}
