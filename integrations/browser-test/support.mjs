// Shared by the browser tests: the system's Chromium (through the DevTools protocol) and Firefox
// ESR (through WebDriver BiDi) driven by playwright-core (installed by `npm ci` into
// VELKOR_BROWSER_TEST_MODULES; no browser is downloaded), the sites' TLS certificates and their
// trust in the sandbox's NSS databases.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';

import { createBackend } from '../dev-backend/lib/backend.mjs';

export const CHROMIUM = process.env.VELKOR_CHROMIUM || '/usr/bin/chromium';
export const FIREFOX = process.env.VELKOR_FIREFOX || '/usr/bin/firefox-esr';

// Why the browser tests cannot run here, or false. `browser`: CHROMIUM or FIREFOX.
export function browserSkipReason(browser = CHROMIUM) {
  if (!fs.existsSync(browser)) {
    const name = browser === FIREFOX ? 'firefox-esr' : 'chromium';
    return `${browser} is not installed (scripts/install-deps.sh installs ${name})`;
  }
  if (!process.env.VELKOR_BROWSER_TEST_MODULES) {
    return 'VELKOR_BROWSER_TEST_MODULES is not set; run through ctest, which installs playwright-core';
  }
  return false;
}

// Where the tests leave their screenshots (CTest points it into the build folder), or undefined.
export function screenshotPath(name) {
  const folder = process.env.VELKOR_SCREENSHOT_DIR;
  if (!folder) return undefined;
  fs.mkdirSync(folder, { recursive: true });
  return path.join(folder, name);
}

function playwright() {
  const require = createRequire(path.join(process.env.VELKOR_BROWSER_TEST_MODULES, 'index.js'));
  return require('playwright-core');
}

// A certificate authority of the test's own and one server certificate it issued for `names`
// (host names and IP addresses): {caFile, certFile, keyFile, cert, key} (PEM).
export function makeSiteCertificate(folder, names) {
  const file = (name) => path.join(folder, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=Browser test sites CA', '-keyout', file('ca.key'),
    '-out', file('ca.crt'), '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  const altNames = names.map((name) => (/^[\d.]+$/.test(name) ? `IP:${name}` : `DNS:${name}`));
  fs.writeFileSync(file('site.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature',
    'extendedKeyUsage=serverAuth',
    `subjectAltName=${altNames.join(',')}`,
  ].join('\n'));
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${names[0]}`, '-keyout', file('site.key'), '-out', file('site.csr'));
  openssl('x509', '-req', '-in', file('site.csr'), '-CA', file('ca.crt'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('site.ext'), '-out', file('site.crt'));
  return {
    caFile: file('ca.crt'),
    certFile: file('site.crt'),
    keyFile: file('site.key'),
    cert: fs.readFileSync(file('site.crt')),
    key: fs.readFileSync(file('site.key')),
  };
}

// The user's NSS database, which Chromium on Linux reads for the certificates the user trusts;
// `profile`: a Firefox profile's own database instead.
export function nssDatabase(home, profile) {
  return `sql:${profile ?? path.join(home, '.pki', 'nssdb')}`;
}

// An empty NSS database for the user of `home`, as Chromium makes one at its first start.
export function createNSSDatabase(home) {
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-d', nssDatabase(home), '-N', '--empty-password'], { stdio: 'pipe' });
}

// Trusts `caFile` to issue TLS server certificates in the NSS database of `home` (or `profile`).
export function trustInNSS(home, caFile, nickname, profile) {
  execFileSync('certutil', ['-d', nssDatabase(home, profile), '-A', '-t', 'C,,', '-n', nickname,
    '-i', caFile], { stdio: 'pipe' });
}

// The nicknames in the NSS database of `home` (or `profile`) with their trust flags:
// {nickname: 'C,,'}.
export function nssEntries(home, profile) {
  const listing = execFileSync('certutil', ['-d', nssDatabase(home, profile), '-L'],
    { encoding: 'utf8' });
  const entries = {};
  for (const line of listing.split('\n')) {
    const match = /^(.*\S)\s+([a-zA-Z]*,[a-zA-Z]*,[a-zA-Z]*)\s*$/.exec(line);
    if (match) entries[match[1]] = match[2];
  }
  return entries;
}

// Collects each page's console lines in `page.consoleLines` and its failed requests in
// `page.failedRequests`.
function watchPages(context) {
  const watch = (page) => {
    page.consoleLines = [];
    page.failedRequests = [];
    page.on('console', (message) => page.consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on('requestfailed', (request) => page.failedRequests.push(
      { method: request.method(), url: request.url(), failure: request.failure()?.errorText }));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return context;
}

// Chromium as the user of `folders` (HOME and XDG folders) with a fresh profile in
// `userDataDir`. Certificates are checked (no --ignore-certificate-errors): Chromium trusts what
// the NSS database under that HOME trusts. `args`: more switches. Each page's console lines
// collect in `page.consoleLines`, its failed requests in `page.failedRequests`.
export async function launchChromium({ folders, userDataDir, args = [] }) {
  const { chromium } = playwright();
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    env: { ...process.env, ...folders },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...args,
    ],
  });
  return watchPages(context);
}

// A Firefox profile for the user of `folders`, made as a user's is: Firefox creates it (listed in
// $XDG_CONFIG_HOME/mozilla/firefox/profiles.ini) and fills it at its first start, which makes
// its certificate database. Returns the profile's folder.
export async function createFirefoxProfile(folders) {
  const environment = { ...process.env, ...folders };
  execFileSync(FIREFOX, ['--headless', '-CreateProfile', 'velkor-test'],
    { env: environment, stdio: 'pipe' });
  const firefoxFolder = path.join(folders.XDG_CONFIG_HOME, 'mozilla', 'firefox');
  const listed = /^Path=(.+)$/m.exec(fs.readFileSync(path.join(firefoxFolder, 'profiles.ini'),
    'utf8'))?.[1];
  const profile = path.join(firefoxFolder, listed);
  await (await launchFirefox({ folders, profile })).close();
  if (!fs.existsSync(path.join(profile, 'cert9.db'))) {
    throw new Error(`Firefox made no certificate database in ${profile}`);
  }
  return profile;
}

// Firefox ESR as the user of `folders` with the existing `profile`, over WebDriver BiDi.
// Certificates are checked (no acceptInsecureCerts): Firefox trusts what the profile's own NSS
// database trusts. Every host name resolves to 127.0.0.1 (the tests' sites run there). `prefs`:
// more preferences. Pages are watched as Chromium's are.
export async function launchFirefox({ folders, profile, prefs = {} }) {
  const { firefox } = playwright();
  const context = await firefox.launchPersistentContext(profile, {
    channel: 'moz-firefox',
    executablePath: FIREFOX,
    headless: true,
    env: { ...process.env, ...folders },
    firefoxUserPrefs: { 'network.dns.forceResolve': '127.0.0.1', ...prefs },
  });
  return watchPages(context);
}

// Waits until the element `selector` shows a result (class "ok" or "error"); its text and class.
export async function outcome(page, selector) {
  const element = page.locator(`${selector}.ok, ${selector}.error`);
  await element.waitFor({ timeout: 120000 });
  return { text: await element.textContent(), kind: await element.getAttribute('class') };
}

// Loopback HTTPS services (with the sites' certificate) that fail a client each in its own way:
// {urls: {closed, stalled, notJSON, cutOff}, stop()}. "closed" is a port nobody listens on.
export async function startFailingServices(tls) {
  const sockets = new Set();
  const serve = async (handler) => {
    const server = https.createServer(tls, handler);
    server.on('secureConnection', (socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return server;
  };
  const cors = (request) => ({ 'Access-Control-Allow-Origin': request.headers.origin ?? '*' });
  const servers = {
    stalled: await serve(() => {}),
    notJSON: await serve((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/plain', ...cors(request) });
      response.end('not the agent');
    }),
    cutOff: await serve((request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': '100',
        ...cors(request) });
      response.write('{"success":');
      setTimeout(() => response.destroy(), 100);
    }),
  };
  const closed = await serve(() => {});
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));
  const urls = { closed: `https://127.0.0.1:${closedPort}` };
  for (const [name, server] of Object.entries(servers)) {
    urls[name] = `https://127.0.0.1:${server.address().port}`;
  }
  return {
    urls,
    async stop() {
      sockets.forEach((socket) => socket.destroy());
      await Promise.all(Object.values(servers).map(
        (server) => new Promise((resolve) => server.close(resolve))));
    },
  };
}

// The client's ping from inside `page` against each of `urls` (startFailingServices), and one
// cancelled by the page: what each ends with, in the fields that tell the cases apart. The time
// limit leaves room for a first TLS handshake on a loaded machine.
export function clientFailuresIn(page, urls) {
  return page.evaluate(async (targets) => {
    const { VelkorAgentClient } = await import('/velkor-agent.js');
    const failure = async (baseURL, options = {}) => {
      try {
        return { answered: await new VelkorAgentClient({ baseURL, timeoutMs: 2000 }).ping(options) };
      } catch (error) {
        const fields = { name: error.name };
        if (error.name === 'AgentTimeoutError') fields.timeoutMs = error.timeoutMs;
        else if (error.name === 'AgentProtocolError') fields.status = error.status;
        else if (error.cause) fields.cause = `${error.cause.name}: ${error.cause.message}`;
        else fields.message = error.message;
        return fields;
      }
    };
    const cancelled = () => {
      const controller = new AbortController();
      setTimeout(() => controller.abort(new Error('cancelled by the page')), 100);
      return failure(targets.stalled, { timeoutMs: 10000, signal: controller.signal });
    };
    return {
      closed: await failure(targets.closed),
      stalled: await failure(targets.stalled),
      cancelled: await cancelled(),
      notJSON: await failure(targets.notJSON),
      cutOff: await failure(targets.cutOff),
    };
  }, urls);
}

// A new page of `browser` on the example page of `origin`, pointed at the agent at `agentURL`.
export async function openAgentPage(browser, origin, agentURL) {
  const page = await browser.newPage();
  await page.goto(`${origin}/?agent=${encodeURIComponent(agentURL)}`);
  return page;
}

// Empties the page's element `selector` and its class, so that outcome() waits for a new result.
export function clearElement(page, selector) {
  return page.$eval(selector, (element) => {
    element.textContent = '';
    element.className = '';
  });
}

// The client's call `method` (certificates or sign) from inside `page` against the agent at
// `agentURL`: {answer}, or the error it ends with.
export function clientCallIn(page, agentURL, method, ticket, request) {
  return page.evaluate(async ({ url, method: name, ticket: agentTicket, request: body }) => {
    const { VelkorAgentClient } = await import('/velkor-agent.js');
    try {
      return { answer: await new VelkorAgentClient({ baseURL: url })[name](agentTicket, body) };
    } catch (error) {
      return { name: error.name, code: error.code, status: error.status, message: error.message,
        cause: error.cause && `${error.cause.name}: ${error.cause.message}` };
    }
  }, { url: agentURL, method, ticket, request });
}

// A page's call to its own backend: a challenge with its certificates ticket, or with
// `challenge` and `certificateID` a signing ticket for it.
export function backendCallIn(page, challenge, certificateID) {
  return page.evaluate(async ({ id, certificate }) => {
    const post = async (url, body) => (await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })).json();
    if (!id) return post('/api/challenges', {});
    return post(`/api/challenges/${id}/sign-ticket`, { certificate_id: certificate });
  }, { id: challenge?.challenge_id, certificate: certificateID });
}

// The client's ping from inside `page` against the agent at `agentURL`: {ping}, or the error it
// ends with.
export function pingAgentFrom(page, agentURL, timeoutMs = 10000) {
  return page.evaluate(async ({ url, limit }) => {
    const { VelkorAgentClient } = await import('/velkor-agent.js');
    try {
      return { ping: await new VelkorAgentClient({ baseURL: url, timeoutMs: limit }).ping() };
    } catch (error) {
      return { name: error.name, permission: error.permission, timeoutMs: error.timeoutMs,
        cause: error.cause && `${error.cause.name}: ${error.cause.message}` };
    }
  }, { url: agentURL, limit: timeoutMs });
}

// Resolves once the log of `agent` (its stderr) satisfies `condition`; the agent's lines reach
// this process on their own pipe, apart from what the page learns through the browser.
export function agentLogged(agent, condition) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!condition()) return;
      clearTimeout(deadline);
      agent.stderr.off('data', check);
      resolve();
    };
    const deadline = setTimeout(() => {
      agent.stderr.off('data', check);
      reject(new Error(`the agent did not log the expected lines:\n${agent.errors}`));
    }, 30000);
    agent.stderr.on('data', check);
    check();
  });
}

// How many times the agent has logged exactly `line`.
export const loggedLines = (agent, line) =>
  agent.errors.split('\n').filter((logged) => logged === line).length;

export const claimsOf = (ticket) => JSON.parse(Buffer.from(ticket.split('.')[1], 'base64url'));

// One example site per address space in `spaces`, all on host name `host`, each with its own
// backend (its origin allowed): {space: {backend, origin}}. "insecure" is served over plain HTTP.
export async function startAddressSpaceSites(host, spaces, tls) {
  const sites = {};
  for (const space of spaces) {
    const backend = await createBackend({ port: 0, tls: space === 'insecure' ? undefined : tls })
      .start();
    const origin = `${space === 'insecure' ? 'http' : 'https'}://${host}:${backend.port}`;
    backend.allowedOrigins.add(origin);
    sites[space] = { backend, origin };
  }
  return sites;
}

// A loopback HTTPS service that records into `recorded` what the browser sends it and allows
// every request; resolves once it listens.
export async function startRecorder(tls, recorded) {
  const recorder = https.createServer(tls, (request, response) => {
    recorded.push({ method: request.method, url: request.url, headers: request.headers });
    response.writeHead(request.method === 'OPTIONS' ? 204 : 200, {
      'Access-Control-Allow-Origin': request.headers.origin ?? '*',
      'Access-Control-Allow-Headers': 'Authorization',
    });
    response.end();
  });
  await new Promise((resolve) => recorder.listen(0, '127.0.0.1', resolve));
  return recorder;
}

// The example page `page` of a localhost origin, served by `backend`: discovery shows the agent
// with its health and token, the token's one certificate is listed, a wrong PIN comes back as
// the agent's envelope and leaves the challenge open, and `pin` signs what the backend verifies.
export async function signOnLocalhostPage(page, backend, pin) {
  await page.click('#discover');
  const found = await outcome(page, '#agent-state');
  assert.equal(found.kind, 'ok', found.text);
  const state = JSON.parse(found.text);
  assert.equal(state.health.platform, 'linux');
  assert.equal(state.health.version, state.version);
  assert.equal(state.token.status, 'present');

  await page.click('#start');
  await page.locator('#certificate option').first().waitFor({ state: 'attached' });
  const options = await page.$$eval('#certificate option',
    (elements) => elements.map((option) => ({ value: option.value, text: option.textContent })));
  assert.equal(options.length, 1);
  assert.match(options[0].value, /^[0-9a-f]{64}$/);
  const prompt = await page.textContent('#result');
  const challengeID = /^Challenge ([0-9a-f-]{36}):/.exec(prompt)?.[1];
  assert.ok(challengeID, prompt);

  await page.fill('#pin', `${pin}9`);
  await page.click('#sign');
  assert.deepEqual(await outcome(page, '#result'), { text: 'Wrong PIN: try again.', kind: 'error' });
  assert.equal(backend.challenges.get(challengeID).completed, false);

  await clearElement(page, '#result');
  await page.fill('#pin', pin);
  await page.click('#sign');
  const signed = await outcome(page, '#result');
  assert.equal(signed.kind, 'ok', signed.text);
  const prefix = 'Verified by the backend:\n';
  assert.ok(signed.text.startsWith(prefix), signed.text);
  const verdict = JSON.parse(signed.text.slice(prefix.length));
  assert.equal(verdict.verified, true);
  assert.equal(verdict.certificate_sha256, options[0].value);
  assert.match(verdict.subject, /^CN=Velkor Demo Signer$/m);
  assert.equal(backend.challenges.get(challengeID).completed, true);
  assert.equal(await page.inputValue('#pin'), '');
}

// The example page `page` of a site that is not localhost, allowed to reach loopback: discovery
// finds the agent's version while the browser withholds health and token status (the agent
// shares them with localhost pages only), and `pin` signs; the backend's verdict.
export async function signOnSitePage(page, agentURL, pin) {
  await page.click('#discover');
  const found = await outcome(page, '#agent-state');
  assert.equal(found.kind, 'ok', found.text);
  const state = JSON.parse(found.text);
  assert.match(state.version, /^\d+\.\d+\.\d+/);
  for (const [field, route] of [['health', '/api/v1/health'], ['token', '/api/v1/token/status']]) {
    assert.equal(state[field], `AgentUnavailableError: The request GET ${route} to the Velkor `
      + `Agent at ${agentURL} failed: the agent stopped, or the browser refused its reply`);
  }
  await page.click('#start');
  await page.locator('#certificate option').first().waitFor({ state: 'attached', timeout: 120000 });
  await page.fill('#pin', pin);
  await page.click('#sign');
  const signed = await outcome(page, '#result');
  assert.equal(signed.kind, 'ok', signed.text);
  const verdict = JSON.parse(signed.text.slice(signed.text.indexOf('{')));
  assert.equal(verdict.verified, true);
  return verdict;
}
