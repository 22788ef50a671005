// The kit in Debian's Firefox ESR, driven over WebDriver BiDi. The sandbox HOME holds a Firefox
// profile that Firefox made and started once before the agent starts; the agent's start-up puts
// its root into that profile's own NSS database, and Firefox checks certificates against it (no
// exceptions for certificate errors). The example page comes from the development backend over
// HTTPS, finds the agent, lists the token's certificate and signs; the backend verifies. Then
// other origins try a ticket minted for the first, and a form posts a sign request as text/plain.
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
  createFirefoxProfile, FIREFOX, launchFirefox, loggedLines, makeSiteCertificate, nssEntries,
  openAgentPage, outcome, screenshotPath, signOnLocalhostPage, startFailingServices, trustInNSS,
} from './support.mjs';

const skip = browserSkipReason(FIREFOX) || agentSkipReason();
// A host name of a site that is not this computer (to the agent); Firefox resolves it to
// loopback, so the page is served by the test but is cross-site and not a localhost origin.
const FOREIGN_HOST = 'shop.test';
const AGENT_ROOT = 'Velkor Agent Local Root CA';
const SITES_CA = 'Browser test sites';
const NETWORK_ERROR = 'TypeError: NetworkError when attempting to fetch resource.';

let sandbox;
let site;
let backend;
let secondBackend;
let agent;
let agentURL;
let profile;
let browser;
let firstOrigin;
let secondOrigin;
let foreignOrigin;
let rootTrust;
let failing;

before(async () => {
  if (skip) return;
  sandbox = temporaryFolder('velkor-firefox-');
  site = makeSiteCertificate(sandbox, ['localhost', FOREIGN_HOST, '127.0.0.1']);
  const tls = { cert: site.cert, key: site.key };
  backend = await createBackend({ port: 0, tls }).start();
  secondBackend = await createBackend({ port: 0, tls }).start();
  firstOrigin = `https://localhost:${backend.port}`;
  secondOrigin = `https://localhost:${secondBackend.port}`;
  foreignOrigin = `https://${FOREIGN_HOST}:${secondBackend.port}`;
  secondBackend.allowedOrigins.add(foreignOrigin);
  failing = await startFailingServices(tls);

  const folders = sandboxFolders(sandbox);
  // The user's profile, from before the agent's start.
  profile = await createFirefoxProfile(folders);
  const port = await freePort();
  agent = await startAgent(sandbox, port, { VELKOR_JWKS_URL: backend.jwksURL });
  agentURL = `https://127.0.0.1:${port}`;
  // What the agent's trust step left in the profile, before the test adds its sites.
  rootTrust = nssEntries(folders.HOME, profile);
  trustInNSS(folders.HOME, site.caFile, SITES_CA, profile);
  browser = await launchFirefox({ folders, profile });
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

test('the agent\'s start-up put its root into the NSS database of the Firefox profile', { skip },
  () => {
    assert.deepEqual(rootTrust, { [AGENT_ROOT]: 'C,,' });
  });

test('the example page finds the agent, lists the demo token\'s certificate, signs, and the backend verifies',
  { skip }, async () => {
    const page = await openPage(firstOrigin);
    await signOnLocalhostPage(page, backend, DEMO_PIN);
    const shot = screenshotPath('firefox-signed.png');
    if (shot) await page.screenshot({ path: shot, fullPage: true });
    await page.close();
  });

test('a page on a second localhost origin with a ticket for the first gets the agent\'s refusal',
  { skip }, async () => {
    const first = await openPage(firstOrigin);
    const { certificates_ticket: ticket } = await backendCallIn(first);
    assert.equal(claimsOf(ticket).origin, firstOrigin);
    const second = await openPage(secondOrigin);
    assert.deepEqual(await clientCallIn(second, agentURL, 'certificates', ticket), {
      name: 'AgentAPIError', code: 1506, status: 403,
      message: 'Origin does not match agent_ticket origin', cause: undefined,
    });
    const listed = await clientCallIn(first, agentURL, 'certificates', ticket);
    assert.equal(listed.answer?.length, 1, JSON.stringify(listed));
    await first.close();
    await second.close();
  });

test('on a foreign origin Firefox withholds the agent\'s refusal: the page sees a failed fetch',
  { skip }, async () => {
    const first = await openPage(firstOrigin);
    const { certificates_ticket: ticket } = await backendCallIn(first);
    const foreign = await openPage(foreignOrigin);
    const rejectedBefore = loggedLines(agent, 'warning: Origin mismatch');
    const refused = await clientCallIn(foreign, agentURL, 'certificates', ticket);
    // The agent answered (and refused the ticket); the browser kept the answer from the page.
    await agentLogged(agent, () => loggedLines(agent, 'warning: Origin mismatch') === rejectedBefore + 1);
    assert.equal(refused.name, 'AgentUnavailableError');
    assert.equal(refused.cause, NETWORK_ERROR);
    await first.close();
    await foreign.close();
  });

test('a sign request that a form posts as text/plain is refused: nothing signed, no attempt spent',
  { skip }, async () => {
    const page = await openPage(firstOrigin);
    const challenge = await backendCallIn(page);
    const { answer: certificates } = await clientCallIn(page, agentURL, 'certificates',
      challenge.certificates_ticket);
    const certificateID = certificates[0].id;
    const { agent_ticket: ticket } = await backendCallIn(page, challenge, certificateID);
    const request = {
      challenge_id: challenge.challenge_id, nonce: challenge.nonce, purpose: challenge.purpose,
      payload_hash: challenge.payload_hash, certificate_id: certificateID, pin: DEMO_PIN,
    };
    // A form cannot set Authorization; the page puts the ticket into the body instead. Firefox
    // sends it without a preflight, the field's name and value joined with "=" into JSON text
    // whose last field takes the "=".
    const json = JSON.stringify({ ...request, agent_ticket: ticket, padding: '' });
    const rejectedBefore = loggedLines(agent, 'warning: Ticket rejected: agent_ticket is required');
    await page.evaluate(({ url, name, value }) => {
      const frame = document.createElement('iframe');
      frame.name = 'sink';
      document.body.append(frame);
      const form = document.createElement('form');
      Object.assign(form, { method: 'POST', action: url, enctype: 'text/plain', target: 'sink' });
      const field = document.createElement('input');
      Object.assign(field, { type: 'hidden', name, value });
      form.append(field);
      document.body.append(form);
      form.submit();
    }, { url: `${agentURL}/api/v1/sign`, name: json.slice(0, -2), value: '"}' });
    await agentLogged(agent, 
      () => loggedLines(agent, 'warning: Ticket rejected: agent_ticket is required') === rejectedBefore + 1);
    assert.ok(!agent.errors.includes(`challenge=${challenge.challenge_id}`), agent.errors);

    // The ticket still has all its attempts: four wrong PINs, and the fifth try signs.
    for (let attempt = 1; attempt <= 4; attempt += 1) {
      const wrong = await clientCallIn(page, agentURL, 'sign', ticket, { ...request, pin: `${DEMO_PIN}9` });
      assert.deepEqual([wrong.name, wrong.code], ['AgentAPIError', 2102], JSON.stringify(wrong));
    }
    const signed = await clientCallIn(page, agentURL, 'sign', ticket, request);
    assert.equal(signed.answer?.challenge_id, challenge.challenge_id, JSON.stringify(signed));
    await page.close();
  });

test('the client\'s failures are typed as in Chromium', { skip }, async () => {
  const page = await openPage(firstOrigin);
  assert.deepEqual(await clientFailuresIn(page, failing.urls), {
    closed: { name: 'AgentUnavailableError', cause: NETWORK_ERROR },
    stalled: { name: 'AgentTimeoutError', timeoutMs: 2000 },
    cancelled: { name: 'Error', message: 'cancelled by the page' },
    notJSON: { name: 'AgentProtocolError', status: 200 },
    cutOff: { name: 'AgentUnavailableError',
      cause: 'TypeError: Content-Length header of network response exceeds response Body.' },
  });
  await page.close();
});

test('with a profile that lacks the agent\'s root, Firefox refuses the agent\'s certificate',
  { skip }, async () => {
    const other = path.join(sandbox, 'other-user');
    const folders = sandboxFolders(other);
    const otherProfile = await createFirefoxProfile(folders);
    trustInNSS(folders.HOME, site.caFile, SITES_CA, otherProfile);
    const untrusting = await launchFirefox({ folders, profile: otherProfile });
    try {
      const page = await untrusting.newPage();
      await page.goto(`${firstOrigin}/?agent=${encodeURIComponent(agentURL)}`);
      await page.click('#discover');
      const found = await outcome(page, '#agent-state');
      assert.equal(found.kind, 'error');
      assert.equal(found.text, `AgentUnavailableError: The Velkor Agent is not reachable at ${agentURL}: `
        + 'it is not running, or its certificate is not trusted by this browser');
      assert.deepEqual(page.failedRequests, [{ method: 'GET', url: `${agentURL}/ping`,
        failure: 'NS_ERROR_GENERATE_FAILURE(NS_ERROR_MODULE_SECURITY, SEC_ERROR_UNKNOWN_ISSUER)' }]);
    } finally {
      await untrusting.close();
    }
  });
