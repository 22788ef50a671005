// The kit in a real Chromium: the agent (demo token) runs in a sandbox HOME and puts its root
// into that HOME's NSS database at start-up; Chromium runs as the same user, so it trusts the
// agent's certificate the way a user's browser would (certificates are checked). The example
// page comes from the development backend over HTTPS (its certificate's CA is trusted in the same
// database), finds the agent, lists the token's certificate and signs; the backend verifies.
// Then the page from other origins uses a ticket minted for the first one, and what the page
// sees is what Chromium's own CORS checks let through.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { createBackend } from '../dev-backend/lib/backend.mjs';
import {
  agentSkipReason, DEMO_PIN, freePort, sandboxFolders, startAgent, stopAgent, temporaryFolder,
} from '../dev-backend/test/support.mjs';
import {
  agentLogged, backendCallIn, browserSkipReason, claimsOf, clientCallIn, clientFailuresIn,
  createNSSDatabase, launchChromium, loggedLines, makeSiteCertificate, nssEntries, openAgentPage,
  outcome, screenshotPath, signOnLocalhostPage, startFailingServices, trustInNSS,
} from './support.mjs';

const skip = browserSkipReason() || agentSkipReason();
// A host name of a site that is not this computer (to the agent), which Chromium resolves to
// loopback, so the page is served by the test but is cross-site and not a localhost origin.
const FOREIGN_HOST = 'shop.test';
const AGENT_ROOT = 'Velkor Agent Local Root CA';
const SITES_CA = 'Browser test sites';

let sandbox;
let site;
let backend;
let secondBackend;
let agent;
let agentURL;
let browser;
let firstOrigin;
let secondOrigin;
let foreignOrigin;
let rootTrust;
let failing;

before(async () => {
  if (skip) return;
  sandbox = temporaryFolder('velkor-browser-');
  site = makeSiteCertificate(sandbox, ['localhost', FOREIGN_HOST, '127.0.0.1']);
  const tls = { cert: site.cert, key: site.key };
  backend = await createBackend({ port: 0, tls }).start();
  // The same page on another port: a second origin; with the foreign host name, a third.
  secondBackend = await createBackend({ port: 0, tls }).start();
  firstOrigin = `https://localhost:${backend.port}`;
  secondOrigin = `https://localhost:${secondBackend.port}`;
  foreignOrigin = `https://${FOREIGN_HOST}:${secondBackend.port}`;
  secondBackend.allowedOrigins.add(foreignOrigin);
  failing = await startFailingServices(tls);

  const port = await freePort();
  agent = await startAgent(sandbox, port, { VELKOR_JWKS_URL: backend.jwksURL });
  agentURL = `https://127.0.0.1:${port}`;
  const { HOME } = sandboxFolders(sandbox);
  // What the agent's trust step left in the browser's database, before the test adds its sites.
  rootTrust = nssEntries(HOME);
  trustInNSS(HOME, site.caFile, SITES_CA);
  browser = await launchChromium({
    folders: sandboxFolders(sandbox),
    userDataDir: path.join(sandbox, 'profile'),
    args: [`--host-resolver-rules=MAP ${FOREIGN_HOST} 127.0.0.1`],
  });
});

after(async () => {
  await browser?.close();
  await stopAgent(agent);
  await backend?.stop();
  await secondBackend?.stop();
  await failing?.stop();
  if (sandbox) fs.rmSync(sandbox, { recursive: true, force: true });
});

const openPage = (origin) => openAgentPage(browser, origin, agentURL);

test('the agent\'s start-up put its root into the NSS database of the browser\'s HOME', { skip },
  () => {
    assert.deepEqual(rootTrust, { [AGENT_ROOT]: 'C,,' });
  });

test('the example page finds the agent, lists the demo token\'s certificate, signs, and the backend verifies',
  { skip }, async () => {
    const page = await openPage(firstOrigin);
    await signOnLocalhostPage(page, backend, DEMO_PIN);
    const shot = screenshotPath('chromium-signed.png');
    if (shot) await page.screenshot({ path: shot, fullPage: true });
    await page.close();
  });

test('the client\'s failures are typed as in Firefox', { skip }, async () => {
  const page = await openPage(firstOrigin);
  assert.deepEqual(await clientFailuresIn(page, failing.urls), {
    closed: { name: 'AgentUnavailableError', cause: 'TypeError: Failed to fetch' },
    stalled: { name: 'AgentTimeoutError', timeoutMs: 2000 },
    cancelled: { name: 'Error', message: 'cancelled by the page' },
    notJSON: { name: 'AgentProtocolError', status: 200 },
    cutOff: { name: 'AgentUnavailableError', cause: 'TypeError: Failed to fetch' },
  });
  await page.close();
});

test('a page on a second localhost origin with a ticket for the first gets the agent\'s refusal',
  { skip }, async () => {
    const first = await openPage(firstOrigin);
    const ticket = (await backendCallIn(first)).certificates_ticket;
    assert.equal(claimsOf(ticket).origin, firstOrigin);
    const second = await openPage(secondOrigin);
    // The agent shares its refusal with localhost origins, so the page reads the envelope.
    assert.deepEqual(await clientCallIn(second, agentURL, 'certificates', ticket), {
      name: 'AgentAPIError', code: 1506, status: 403,
      message: 'Origin does not match agent_ticket origin', cause: undefined,
    });
    // The same ticket on its own origin works: the refusal is the origin's, not the ticket's.
    const listed = await clientCallIn(first, agentURL, 'certificates', ticket);
    assert.equal(listed.answer?.length, 1, JSON.stringify(listed));
    await first.close();
    await second.close();
  });

test('on a foreign origin Chromium withholds the agent\'s refusal: the page sees a failed fetch',
  { skip }, async () => {
    const first = await openPage(firstOrigin);
    const ticket = (await backendCallIn(first)).certificates_ticket;
    const foreign = await openPage(foreignOrigin);
    const rejections = () => loggedLines(agent, 'warning: Origin mismatch');
    const rejectedBefore = rejections();
    const refused = await clientCallIn(foreign, agentURL, 'certificates', ticket);
    // The agent answered (and refused the ticket); the browser kept the answer from the page.
    await agentLogged(agent, () => rejections() === rejectedBefore + 1);
    assert.equal(refused.name, 'AgentUnavailableError');
    assert.equal(refused.cause, 'TypeError: Failed to fetch');
    // The preflight passed (any origin may ask); the reply lacked the origin's permission.
    const blocked = foreign.consoleLines.filter((line) => line.includes('blocked by CORS policy'));
    assert.equal(blocked.length, 1, foreign.consoleLines.join('\n'));
    assert.ok(blocked[0].includes(`${agentURL}/api/v1/certificates`), blocked[0]);
    assert.ok(blocked[0].includes(`from origin '${foreignOrigin}'`), blocked[0]);
    assert.ok(blocked[0].includes('No \'Access-Control-Allow-Origin\' header is present on the requested resource'),
      blocked[0]);
    await first.close();
    await foreign.close();
  });

test('a preflight the agent refuses shows as a failed fetch; without the refused header the request goes through',
  { skip }, async () => {
    const first = await openPage(firstOrigin);
    const ticket = (await backendCallIn(first)).certificates_ticket;
    const second = await openPage(secondOrigin);
    const call = (extraHeaders) => second.evaluate(async ({ url, ticket: agentTicket, extra }) => {
      try {
        const response = await fetch(`${url}/api/v1/certificates`, {
          headers: { Authorization: `Bearer ${agentTicket}`, ...extra },
        });
        return { status: response.status, body: await response.json() };
      } catch (error) {
        return { error: `${error.name}: ${error.message}` };
      }
    }, { url: agentURL, ticket, extra: extraHeaders });
    assert.deepEqual(await call({ 'X-Debug': '1' }), { error: 'TypeError: Failed to fetch' });
    const preflight = second.consoleLines.filter((line) => line.includes('preflight'));
    assert.equal(preflight.length, 1, second.consoleLines.join('\n'));
    assert.ok(preflight[0].includes('Response to preflight request doesn\'t pass access control check'),
      preflight[0]);
    assert.ok(preflight[0].includes('No \'Access-Control-Allow-Origin\' header is present'),
      preflight[0]);
    const plain = await call({});
    assert.equal(plain.status, 403);
    assert.equal(plain.body.code, 1506);
    assert.equal(plain.body.success, false);
    await first.close();
    await second.close();
  });

test('with a HOME whose NSS database lacks the agent\'s root, Chromium refuses the agent\'s certificate',
  { skip }, async () => {
    const other = path.join(sandbox, 'other-user');
    const folders = sandboxFolders(other);
    createNSSDatabase(folders.HOME);
    trustInNSS(folders.HOME, site.caFile, SITES_CA);
    const untrusting = await launchChromium({ folders, userDataDir: path.join(other, 'profile') });
    try {
      const page = await untrusting.newPage();
      await page.goto(`${firstOrigin}/?agent=${encodeURIComponent(agentURL)}`);
      await page.click('#discover');
      const found = await outcome(page, '#agent-state');
      assert.equal(found.kind, 'error');
      assert.equal(found.text, `AgentUnavailableError: The Velkor Agent is not reachable at ${agentURL}: `
        + 'it is not running, or its certificate is not trusted by this browser');
      assert.deepEqual(page.failedRequests,
        [{ method: 'GET', url: `${agentURL}/ping`, failure: 'net::ERR_CERT_AUTHORITY_INVALID' }]);
    } finally {
      await untrusting.close();
    }
  });
