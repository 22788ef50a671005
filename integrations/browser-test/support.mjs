// Shared by the browser tests: the system's Chromium driven through the DevTools protocol by
// playwright-core (installed by `npm ci` into VELKOR_BROWSER_TEST_MODULES; no browser is
// downloaded), the sites' TLS certificates and their trust in the sandbox's NSS database.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

export const CHROMIUM = process.env.VELKOR_CHROMIUM || '/usr/bin/chromium';

// Why the browser tests cannot run here, or false.
export function browserSkipReason() {
  if (!fs.existsSync(CHROMIUM)) {
    return `${CHROMIUM} is not installed (scripts/install-deps.sh installs chromium)`;
  }
  if (!process.env.VELKOR_BROWSER_TEST_MODULES) {
    return 'VELKOR_BROWSER_TEST_MODULES is not set; run through ctest, which installs playwright-core';
  }
  return false;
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

// The user's NSS database, which Chromium on Linux reads for the certificates the user trusts.
export function nssDatabase(home) {
  return `sql:${path.join(home, '.pki', 'nssdb')}`;
}

// An empty NSS database for the user of `home`, as Chromium makes one at its first start.
export function createNSSDatabase(home) {
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-d', nssDatabase(home), '-N', '--empty-password'], { stdio: 'pipe' });
}

// Trusts `caFile` to issue TLS server certificates in the NSS database of `home`.
export function trustInNSS(home, caFile, nickname) {
  execFileSync('certutil', ['-d', nssDatabase(home), '-A', '-t', 'C,,', '-n', nickname,
    '-i', caFile], { stdio: 'pipe' });
}

// The nicknames in the NSS database of `home` with their trust flags: {nickname: 'C,,'}.
export function nssEntries(home) {
  const listing = execFileSync('certutil', ['-d', nssDatabase(home), '-L'], { encoding: 'utf8' });
  const entries = {};
  for (const line of listing.split('\n')) {
    const match = /^(.*\S)\s+([a-zA-Z]*,[a-zA-Z]*,[a-zA-Z]*)\s*$/.exec(line);
    if (match) entries[match[1]] = match[2];
  }
  return entries;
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

// Waits until the element `selector` shows a result (class "ok" or "error"); its text and class.
export async function outcome(page, selector) {
  const element = page.locator(`${selector}.ok, ${selector}.error`);
  await element.waitFor({ timeout: 120000 });
  return { text: await element.textContent(), kind: await element.getAttribute('class') };
}
