// Shared by the kit's tests: certificates made with openssl, the real agent in a sandbox, calls
// to a running backend, and the ways a signing result can be tampered with.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { buildDTBS, sha256Hex } from '../lib/signature.mjs';

export function temporaryFolder(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export const DEMO_PIN = '123456';
const VENDOR_MODULE = '/usr/local/lib/libakisp11.so';

// Why the tests with the real agent cannot run here, or false. VELKOR_AGENT_BINARY names the
// agent (CTest sets it).
export function agentSkipReason() {
  if (!process.env.VELKOR_AGENT_BINARY) {
    return 'VELKOR_AGENT_BINARY is not set; run through ctest, or set it to the built velkor-agent';
  }
  if (fs.existsSync(VENDOR_MODULE)) {
    return `${VENDOR_MODULE} is installed: the agent would use it instead of the demo token`;
  }
  return false;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The sandbox's user folders: the agent's, and a browser's that should share its trust.
export function sandboxFolders(sandbox) {
  return {
    HOME: path.join(sandbox, 'home'),
    XDG_DATA_HOME: path.join(sandbox, 'data'),
    XDG_CONFIG_HOME: path.join(sandbox, 'config'),
    XDG_CACHE_HOME: path.join(sandbox, 'cache'),
  };
}

// Starts the agent with its demo token in `sandbox` (its own HOME and XDG folders and hosts file,
// no administrator steps) on `port`, with the VELKOR_ settings in `settings` (the ticket keys'
// address); resolves once it has reported its token, or rejects with its output. The child's
// `output` and `errors` collect its stdout and stderr.
export function startAgent(sandbox, port, settings) {
  const environment = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !name.startsWith('VELKOR_') && name !== 'SOFTHSM2_CONF'));
  Object.assign(environment, sandboxFolders(sandbox), {
    VELKOR_HOSTS_FILE: path.join(sandbox, 'hosts'),
    VELKOR_NO_ADMIN: '1',
    VELKOR_DEMO_PIN: DEMO_PIN,
    VELKOR_AGENT_PORT: String(port),
  }, settings);
  const child = spawn(process.env.VELKOR_AGENT_BINARY, ['--headless', '--demo-token'],
    { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.errors = '';
  child.stderr.on('data', (chunk) => { child.errors += chunk; });
  return new Promise((resolve, reject) => {
    const deadline = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the agent did not report its token:\n${child.output}\n${child.errors}`));
    }, 90000);
    child.stdout.on('data', (chunk) => {
      child.output += chunk;
      if (/^Token: .*$/m.test(child.output)) {
        clearTimeout(deadline);
        resolve(child);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(deadline);
      reject(new Error(`the agent exited (${code}):\n${child.output}\n${child.errors}`));
    });
  });
}

export async function stopAgent(agent) {
  if (!agent || agent.exitCode !== null || agent.signalCode !== null) return;
  const exited = new Promise((resolve) => agent.once('exit', resolve));
  agent.kill('SIGTERM');
  await exited;
}

// A self-signed certificate and its key: {der, key}. `keyOptions`: openssl's key arguments.
export function makeCertificate(folder, name, keyOptions = ['-newkey', 'rsa:2048']) {
  const keyFile = path.join(folder, `${name}.key.pem`);
  const certificateFile = path.join(folder, `${name}.crt.pem`);
  execFileSync('openssl', ['req', '-x509', ...keyOptions, '-nodes', '-days', '2',
    '-subj', `/CN=${name}`, '-keyout', keyFile, '-out', certificateFile], { stdio: 'ignore' });
  const certificate = new crypto.X509Certificate(fs.readFileSync(certificateFile));
  return { der: certificate.raw, key: crypto.createPrivateKey(fs.readFileSync(keyFile)) };
}

// What the agent returns for a challenge, signed here with `signer` ({der, key}).
export function signLikeTheAgent(challenge, signer) {
  const dtbs = buildDTBS(challenge);
  return {
    certificate: signer.der.toString('base64'),
    challenge_id: challenge.challenge_id,
    dtbs_hash: sha256Hex(dtbs),
    signature: crypto.sign('sha256', dtbs, signer.key).toString('base64'),
    signature_algorithm: 'SHA256withRSA',
    signed_at: Math.floor(Date.now() / 1000),
  };
}

// POST with JSON from a page origin; resolves to {status, body}.
export async function post(url, body, origin, contentType = 'application/json') {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': contentType, ...(origin && { Origin: origin }) },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

function flipByte(base64, index) {
  const bytes = Buffer.from(base64, 'base64');
  bytes[index < 0 ? bytes.length + index : index] ^= 0x01;
  return bytes.toString('base64');
}

// Tampered versions of a genuine result. `target` says which challenge it is handed in for:
// the genuine one ("same") or `otherChallenge` ("other"), bound to the same certificate.
export function tamperedResults(genuine, { otherCertificateDER, otherChallenge }) {
  const otherHash = sha256Hex(buildDTBS(otherChallenge));
  return [
    { name: 'another challenge_id', target: 'same', status: 422,
      error: 'challenge_id does not match the challenge',
      result: { ...genuine, challenge_id: otherChallenge.challenge_id } },
    { name: 'the genuine result handed in for another challenge', target: 'other', status: 422,
      error: 'challenge_id does not match the challenge', result: genuine },
    { name: 'a signature of one challenge relabelled as another', target: 'other', status: 422,
      error: 'signature does not verify over the challenge',
      result: { ...genuine, challenge_id: otherChallenge.challenge_id, dtbs_hash: otherHash } },
    { name: 'another certificate', target: 'same', status: 422,
      error: 'certificate is not the one the ticket was issued for',
      result: { ...genuine, certificate: otherCertificateDER.toString('base64') } },
    { name: 'a flipped byte in the certificate', target: 'same', status: 422,
      error: /^certificate is not (a valid X\.509 certificate|the one the ticket was issued for)$/,
      result: { ...genuine, certificate: flipByte(genuine.certificate, -5) } },
    { name: 'a flipped first byte of the signature', target: 'same', status: 422,
      error: 'signature does not verify over the challenge',
      result: { ...genuine, signature: flipByte(genuine.signature, 0) } },
    { name: 'a flipped last byte of the signature', target: 'same', status: 422,
      error: 'signature does not verify over the challenge',
      result: { ...genuine, signature: flipByte(genuine.signature, -1) } },
    { name: 'a changed dtbs_hash', target: 'same', status: 422,
      error: 'dtbs_hash does not match the challenge',
      result: { ...genuine, dtbs_hash: otherHash } },
    { name: 'another algorithm', target: 'same', status: 422,
      error: 'unsupported signature algorithm SHA1withRSA',
      result: { ...genuine, signature_algorithm: 'SHA1withRSA' } },
    { name: 'no signature', target: 'same', status: 400,
      error: 'malformed signing result: signature must be a string',
      result: { ...genuine, signature: undefined } },
    { name: 'signed_at as text', target: 'same', status: 400,
      error: 'malformed signing result: signed_at must be an integer',
      result: { ...genuine, signed_at: String(genuine.signed_at) } },
    { name: 'a certificate that is not base64', target: 'same', status: 400,
      error: 'certificate is not standard base64',
      result: { ...genuine, certificate: `*${genuine.certificate}` } },
    { name: 'a signature in base64url', target: 'same', status: 400,
      error: 'signature is not standard base64',
      result: { ...genuine, signature: Buffer.from(genuine.signature, 'base64').toString('base64url') } },
    { name: 'an array', target: 'same', status: 400, error: 'the body must be a JSON object',
      result: [genuine] },
  ];
}

// Hands in every tampered result, then the genuine one and then the genuine one again; returns
// the replies in that order, so a caller asserts that only the genuine one passed.
export async function handIn(backendURL, origin, genuine, cases, ids) {
  const replies = [];
  for (const tampered of cases) {
    const id = tampered.target === 'same' ? ids.same : ids.other;
    replies.push(await post(`${backendURL}/api/challenges/${id}/result`, tampered.result, origin));
  }
  const accepted = await post(`${backendURL}/api/challenges/${ids.same}/result`, genuine, origin);
  const replayed = await post(`${backendURL}/api/challenges/${ids.same}/result`, genuine, origin);
  return { replies, accepted, replayed };
}
