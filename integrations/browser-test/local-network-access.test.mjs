// What Chromium does when a page on a public or private address calls the agent on loopback.
// Chromium is told (--ip-address-space-overrides) that the page's address is public or private;
// the page is on a foreign host name that resolves to loopback. Headless Chromium shows no
// permission prompt and answers it with "block" itself; granting the permission stands in for
// the user's "Allow".
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  agentSkipReason, DEMO_PIN, freePort, sandboxFolders, startAgent, stopAgent, temporaryFolder,
} from '../dev-backend/test/support.mjs';
import {
  browserSkipReason, launchChromium, makeSiteCertificate, openAgentPage, pingAgentFrom,
  signOnSitePage, startAddressSpaceSites, startRecorder, trustInNSS,
} from './support.mjs';

const skip = browserSkipReason() || agentSkipReason();
const HOST = 'shop.test';
const DENIED = 'Permission was denied for this request to access the `loopback` address space.';

let sandbox;
let site;
let agent;
let agentURL;
let browser;
// address space -> {backend, origin}; the public one's keys are the agent's.
const sites = {};
let recorder;
const recorded = [];

before(async () => {
  if (skip) return;
  sandbox = temporaryFolder('velkor-lna-');
  site = makeSiteCertificate(sandbox, [HOST, 'localhost', '127.0.0.1']);
  const tls = { cert: site.cert, key: site.key };
  // "insecure": a public address, served over plain HTTP.
  Object.assign(sites, await startAddressSpaceSites(HOST, ['public', 'local', 'loopback', 'insecure'], tls));
  recorder = await startRecorder(tls, recorded);

  const port = await freePort();
  agent = await startAgent(sandbox, port, { VELKOR_JWKS_URL: sites.public.backend.jwksURL });
  agentURL = `https://127.0.0.1:${port}`;
  trustInNSS(sandboxFolders(sandbox).HOME, site.caFile, 'Browser test sites');
  browser = await launchChromium({
    folders: sandboxFolders(sandbox),
    userDataDir: path.join(sandbox, 'profile'),
    args: [
      `--host-resolver-rules=MAP ${HOST} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${sites.public.backend.port}=public,`
        + `127.0.0.1:${sites.local.backend.port}=local,`
        + `127.0.0.1:${sites.insecure.backend.port}=public`,
    ],
  });
});

after(async () => {
  await browser?.close();
  await stopAgent(agent);
  for (const { backend } of Object.values(sites)) await backend.stop();
  if (recorder) await new Promise((resolve) => recorder.close(resolve));
  if (sandbox) fs.rmSync(sandbox, { recursive: true, force: true });
});

const openPage = (space) => openAgentPage(browser, sites[space].origin, agentURL);

const pingFrom = (page, timeoutMs) => pingAgentFrom(page, agentURL, timeoutMs);

const permissionOf = (page) => page.evaluate(
  async () => (await navigator.permissions.query({ name: 'loopback-network' })).state);

{
  const space = 'public';
  test('a page on a public address is refused the agent until the user allows it', { skip },
    async () => {
      const page = await openPage(space);
      assert.equal(await page.evaluate(() => isSecureContext), true);
      // Not asked yet; the first call asks, and headless Chromium answers "block".
      assert.equal(await permissionOf(page), 'prompt');
      await page.click('#discover');
      const shown = page.locator('#agent-state.error');
      await shown.waitFor({ timeout: 120000 });
      assert.equal(await shown.textContent(), 'AgentPermissionError: This browser does not let the '
        + `page reach the Velkor Agent at ${agentURL}: the site's permission to access other apps `
        + 'and services on this device is blocked. Allow it in the site\'s settings (the icon '
        + 'before the address) and reload the page');
      assert.deepEqual(page.consoleLines.filter((line) => line.includes('blocked by CORS policy')), [
        `error: Access to fetch at '${agentURL}/ping' from origin '${sites[space].origin}' has been `
          + `blocked by CORS policy: ${DENIED}`,
      ]);
      // Refused before any connection: no request, no preflight reaches the agent.
      assert.deepEqual(page.failedRequests,
        [{ method: 'GET', url: `${agentURL}/ping`, failure: 'net::ERR_FAILED' }]);
      const recordedBefore = recorded.length;
      const probe = await page.evaluate((target) => fetch(target).then((response) => response.status,
        (error) => `${error.name}: ${error.message}`), `https://127.0.0.1:${recorder.address().port}/`);
      assert.equal(probe, 'TypeError: Failed to fetch');
      assert.equal(recorded.length, recordedBefore, 'nothing reached the loopback service');
      assert.equal(await permissionOf(page), 'denied');
      assert.deepEqual(await pingFrom(page), { name: 'AgentPermissionError',
        permission: 'loopback-network', timeoutMs: undefined, cause: 'TypeError: Failed to fetch' });
      await page.close();
    });
}

test('a page on a public address served over plain HTTP can never reach the agent', { skip },
  async () => {
    const page = await openPage('insecure');
    assert.equal(await page.evaluate(() => isSecureContext), false);
    assert.equal(await permissionOf(page), 'denied');
    await page.click('#discover');
    const shown = page.locator('#agent-state.error');
    await shown.waitFor({ timeout: 120000 });
    assert.equal(await shown.textContent(), 'AgentPermissionError: This page cannot reach the '
      + `Velkor Agent at ${agentURL}: it is not served over HTTPS, and the browser lets only `
      + 'secure pages reach services on this computer');
    assert.deepEqual(page.consoleLines.filter((line) => line.includes('blocked by CORS policy')), [
      `error: Access to fetch at '${agentURL}/ping' from origin '${sites.insecure.origin}' has been `
        + 'blocked by CORS policy: The request client is not a secure context and the resource is '
        + 'in more-private address space `loopback`.',
    ]);
    // The user cannot allow it either.
    await assert.rejects(
      browser.grantPermissions(['local-network-access'], { origin: sites.insecure.origin }),
      /Permission can't be granted in current context/);
    await page.close();
  });

// Chromium 156 asks only for public pages; should a later one ask for private ones too, this
// test fails and the integrators' notes need the news.
for (const space of ['local', 'loopback']) {
  test(`a page on a ${space} address reaches the agent without being asked`, { skip }, async () => {
    const page = await openPage(space);
    const answer = await pingFrom(page);
    assert.equal(answer.ping?.status, 'running', JSON.stringify(answer));
    assert.equal(await permissionOf(page), 'prompt');
    assert.deepEqual(page.consoleLines.filter((line) => line.includes('CORS')), []);
    await page.close();
  });
}

test('once allowed, a public page signs through the agent\'s usual replies', { skip }, async () => {
  const { backend, origin } = sites.public;
  await browser.grantPermissions(['local-network-access'], { origin });
  const page = await openPage('public');
  assert.equal(await permissionOf(page), 'granted');
  await signOnSitePage(page, agentURL, DEMO_PIN);
  assert.deepEqual([...backend.challenges.values()].map((challenge) => challenge.completed), [true]);
  assert.deepEqual(page.consoleLines.filter((line) => line.includes('CORS')).map(
    (line) => /^error: Access to fetch at '[^']*(\/api\/v1\/[a-z/]+)' .* No 'Access-Control-Allow-Origin' header/
      .exec(line)?.[1] ?? line), ['/api/v1/health', '/api/v1/token/status']);
  await page.close();
});

test('an allowed page\'s preflight to loopback carries no private or local network request headers',
  { skip }, async () => {
    await browser.grantPermissions(['local-network-access'], { origin: sites.public.origin });
    const page = await openPage('public');
    const url = `https://127.0.0.1:${recorder.address().port}/probe`;
    const status = await page.evaluate(async (target) => (await fetch(target,
      { headers: { Authorization: 'Bearer x' } })).status, url);
    assert.equal(status, 200);
    assert.deepEqual(recorded.map(({ method, url: target }) => `${method} ${target}`),
      ['OPTIONS /probe', 'GET /probe']);
    const [preflight] = recorded;
    assert.equal(preflight.headers.origin, sites.public.origin);
    assert.equal(preflight.headers['access-control-request-method'], 'GET');
    assert.equal(preflight.headers['access-control-request-headers'], 'authorization');
    assert.deepEqual(Object.keys(preflight.headers).filter((name) => /network/.test(name)), []);
    await page.close();
  });
