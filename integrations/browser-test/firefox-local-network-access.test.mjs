// What Firefox ESR does when a page on a public or private address calls the agent on loopback.
// Firefox is told which addresses are public or private with its own preferences
// (network.lna.address_space.*.override, "address:port"); every host name resolves to 127.0.0.1.
// Headless Firefox opens its prompt ("… wants to access other apps and services on this device",
// Allow / Block) where no one answers it; the user's answer is given as Firefox's own tests give
// it (network.loopback-network.prompt.testing and .allow), a remembered "Block" is written into
// the profile's permissions, and the prompt's time limit is shortened.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  agentSkipReason, DEMO_PIN, freePort, sandboxFolders, startAgent, stopAgent, temporaryFolder,
} from '../dev-backend/test/support.mjs';
import {
  browserSkipReason, createFirefoxProfile, FIREFOX, launchFirefox, makeSiteCertificate,
  openAgentPage, pingAgentFrom, signOnSitePage, startAddressSpaceSites, startRecorder, trustInNSS,
} from './support.mjs';

const skip = browserSkipReason(FIREFOX) || agentSkipReason();
const HOST = 'shop.test';
const NETWORK_ERROR = 'TypeError: NetworkError when attempting to fetch resource.';
const PROMPT_TIMEOUT_MS = 3000;

let sandbox;
let site;
let agent;
let agentURL;
let folders;
let profile;
// address space -> {backend, origin}; the public one's keys are the agent's.
const sites = {};
let recorder;
const recorded = [];

before(async () => {
  if (skip) return;
  sandbox = temporaryFolder('velkor-firefox-lna-');
  site = makeSiteCertificate(sandbox, [HOST, 'localhost', '127.0.0.1']);
  const tls = { cert: site.cert, key: site.key };
  // "insecure": a public address, served over plain HTTP.
  Object.assign(sites, await startAddressSpaceSites(HOST, ['public', 'private', 'loopback', 'insecure'], tls));
  recorder = await startRecorder(tls, recorded);

  folders = sandboxFolders(sandbox);
  profile = await createFirefoxProfile(folders);
  const port = await freePort();
  agent = await startAgent(sandbox, port, { VELKOR_JWKS_URL: sites.public.backend.jwksURL });
  agentURL = `https://127.0.0.1:${port}`;
  trustInNSS(folders.HOME, site.caFile, 'Browser test sites', profile);
});

after(async () => {
  await stopAgent(agent);
  for (const { backend } of Object.values(sites)) await backend.stop();
  if (recorder) await new Promise((resolve) => recorder.close(resolve));
  if (sandbox) fs.rmSync(sandbox, { recursive: true, force: true });
});

// Firefox on the sandbox's profile, the sites' address spaces set; `answer`: how the prompt is
// answered ('allow', 'block' or undefined: not at all). Every preference is given at each
// launch, since the profile keeps the last launch's values.
function launch(answer) {
  const at = (...spaces) => spaces.map((space) => `127.0.0.1:${sites[space].backend.port}`)
    .join(',');
  return launchFirefox({
    folders,
    profile,
    prefs: {
      'network.lna.address_space.public.override': at('public', 'insecure'),
      'network.lna.address_space.private.override': at('private'),
      'network.lna.prompt.timeout': PROMPT_TIMEOUT_MS,
      'network.loopback-network.prompt.testing': answer !== undefined,
      'network.loopback-network.prompt.testing.allow': answer === 'allow',
    },
  });
}

async function withFirefox(answer, body) {
  const browser = await launch(answer);
  try {
    await body(browser);
  } finally {
    await browser.close();
  }
}

const openPage = (browser, space) => openAgentPage(browser, sites[space].origin, agentURL);

const pingFrom = (page, timeoutMs) => pingAgentFrom(page, agentURL, timeoutMs);

// A plain fetch from `page` to the recorder: its outcome and when it came, in ms after the call;
// `pendingAt`: whether it was still open then.
function probeFrom(page, pendingAt) {
  return page.evaluate(async ({ target, at }) => {
    const started = performance.now();
    let settled = false;
    const outcome = fetch(target, { headers: { Authorization: 'Bearer x' } }).then(
      (response) => `status ${response.status}`, (error) => `${error.name}: ${error.message}`)
      .finally(() => { settled = true; });
    const pending = await new Promise((resolve) => setTimeout(() => resolve(!settled), at));
    return { pending, outcome: await outcome, afterMs: performance.now() - started };
  }, { target: `https://127.0.0.1:${recorder.address().port}/probe`, at: pendingAt });
}

const permissionOf = (page) => page.evaluate(
  async () => (await navigator.permissions.query({ name: 'loopback-network' })).state);

test('a public page\'s request waits for the prompt; unanswered, it fails when the prompt times out',
  { skip }, async () => {
    await withFirefox(undefined, async (browser) => {
      const page = await openPage(browser, 'public');
      assert.equal(await page.evaluate(() => isSecureContext), true);
      assert.equal(await permissionOf(page), 'prompt');
      const recordedBefore = recorded.length;
      const probe = await probeFrom(page, PROMPT_TIMEOUT_MS / 2);
      assert.equal(probe.pending, true);
      assert.equal(probe.outcome, NETWORK_ERROR);
      assert.ok(probe.afterMs >= PROMPT_TIMEOUT_MS, `settled after ${probe.afterMs} ms`);
      assert.equal(recorded.length, recordedBefore, 'nothing reached the loopback service');
      assert.equal(await permissionOf(page), 'prompt');
      // The client's time limit counts the time the prompt is open.
      const second = await openPage(browser, 'public');
      assert.deepEqual(await pingFrom(second, 1000), { name: 'AgentTimeoutError',
        permission: undefined, timeoutMs: 1000, cause: undefined });
      await page.close();
      await second.close();
    });
  });

test('pages on a private or loopback address reach the agent without a prompt; an http page on a '
  + 'public address waits for the prompt too', { skip }, async () => {
  await withFirefox(undefined, async (browser) => {
    for (const space of ['private', 'loopback']) {
      const page = await openPage(browser, space);
      const answer = await pingFrom(page);
      assert.equal(answer.ping?.status, 'running', `${space}: ${JSON.stringify(answer)}`);
      assert.equal(await permissionOf(page), 'prompt');
      await page.close();
    }
    const page = await openPage(browser, 'insecure');
    assert.equal(await page.evaluate(() => isSecureContext), false);
    const recordedBefore = recorded.length;
    const probe = await probeFrom(page, PROMPT_TIMEOUT_MS / 2);
    assert.equal(probe.pending, true);
    assert.equal(probe.outcome, NETWORK_ERROR);
    assert.ok(probe.afterMs >= PROMPT_TIMEOUT_MS, `settled after ${probe.afterMs} ms`);
    assert.equal(recorded.length, recordedBefore);
    await page.close();
  });
});

test('the user blocks: the request fails before any connection, and the site is asked again next time',
  { skip }, async () => {
    await withFirefox('block', async (browser) => {
      const page = await openPage(browser, 'public');
      const recordedBefore = recorded.length;
      assert.deepEqual(await pingFrom(page), { name: 'AgentUnavailableError',
        permission: undefined, timeoutMs: undefined, cause: NETWORK_ERROR });
      assert.deepEqual(page.failedRequests, [{ method: 'GET', url: `${agentURL}/ping`,
        failure: 'NS_ERROR_LOCAL_NETWORK_ACCESS_DENIED' }]);
      assert.equal((await probeFrom(page, 0)).outcome, NETWORK_ERROR);
      assert.equal(recorded.length, recordedBefore, 'nothing reached the loopback service');
      // Without "Remember my choice for this site" nothing is stored.
      assert.equal(await permissionOf(page), 'prompt');
      await page.close();
    });
  });

test('the user allows: the public page signs through the agent\'s usual replies, and the preflight '
  + 'carries no network request headers', { skip }, async () => {
  await withFirefox('allow', async (browser) => {
    const { backend, origin } = sites.public;
    const page = await openPage(browser, 'public');
    await signOnSitePage(page, agentURL, DEMO_PIN);
    assert.deepEqual([...backend.challenges.values()].map((challenge) => challenge.completed), [true]);

    // Unlike Chromium, Firefox lets the user allow a page served over plain HTTP too; the agent
    // itself shares its ping with secure and localhost origins only.
    const insecure = await openPage(browser, 'insecure');
    assert.equal(await insecure.evaluate(() => isSecureContext), false);
    const recordedBefore = recorded.length;
    assert.equal((await probeFrom(insecure, 0)).outcome, 'status 200');
    assert.equal(recorded.length, recordedBefore + 2);
    assert.deepEqual(await pingFrom(insecure), { name: 'AgentUnavailableError',
      permission: undefined, timeoutMs: undefined, cause: NETWORK_ERROR });
    await insecure.close();

    recorded.length = 0;
    assert.equal((await probeFrom(page, 0)).outcome, 'status 200');
    assert.deepEqual(recorded.map(({ method, url }) => `${method} ${url}`),
      ['OPTIONS /probe', 'GET /probe']);
    const [preflight] = recorded;
    assert.equal(preflight.headers.origin, origin);
    assert.equal(preflight.headers['access-control-request-method'], 'GET');
    assert.equal(preflight.headers['access-control-request-headers'], 'authorization');
    assert.deepEqual(Object.keys(preflight.headers).filter((name) => /network/.test(name)), []);
    await page.close();
  });
});

test('a remembered "Block": the permission reads denied and the client says so', { skip },
  async () => {
    const { origin } = sites.public;
    // What "Remember my choice for this site" and "Block" store (2: deny, expireType 0: never).
    execFileSync('python3', ['-c', [
      'import sqlite3, sys, time',
      'db = sqlite3.connect(sys.argv[1])',
      'db.execute("INSERT INTO moz_perms (origin, type, permission, expireType, expireTime, '
        + 'modificationTime) VALUES (?, \'loopback-network\', 2, 0, 0, ?)", '
        + '(sys.argv[2], int(time.time() * 1000)))',
      'db.commit()',
    ].join('\n'), path.join(profile, 'permissions.sqlite'), origin]);
    await withFirefox(undefined, async (browser) => {
      const page = await openPage(browser, 'public');
      assert.equal(await permissionOf(page), 'denied');
      const recordedBefore = recorded.length;
      assert.deepEqual(await pingFrom(page), { name: 'AgentPermissionError',
        permission: 'loopback-network', timeoutMs: undefined, cause: NETWORK_ERROR });
      assert.equal((await probeFrom(page, 0)).outcome, NETWORK_ERROR);
      assert.equal(recorded.length, recordedBefore);
      await page.close();
    });
  });
