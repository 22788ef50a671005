// The development backend with the real agent: the agent runs with its demo token in a sandbox
// (its own HOME and XDG folders, hosts file, no administrator steps) on a free port, and takes
// its ticket keys from the backend. VELKOR_AGENT_BINARY names the agent (CTest sets it).
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { createBackend } from '../lib/backend.mjs';
import { buildDTBS, sha256Hex } from '../lib/signature.mjs';
import {
  agentSkipReason, DEMO_PIN, freePort, handIn, makeCertificate, post, startAgent, stopAgent,
  tamperedResults, temporaryFolder,
} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const skip = agentSkipReason();

let sandbox;
let backend;
let agent;
let origin;
let flow;

before(async () => {
  if (skip) return;
  sandbox = temporaryFolder('velkor-kit-agent-');
  backend = await createBackend({ port: 0 }).start();
  origin = `http://localhost:${backend.port}`;
  const port = await freePort();
  agent = await startAgent(sandbox, port, { VELKOR_BACKEND_URL: backend.url });
  agent.url = `https://127.0.0.1:${port}`;
  flow = await runPageFlow();
});

// The example page's steps in a node that trusts the agent's root, as a browser would.
async function runPageFlow() {
  const { stdout } = await promisify(execFile)(process.execPath, [path.join(here, 'page-flow.mjs'),
    agent.url, backend.url, origin, DEMO_PIN], {
    env: {
      ...process.env,
      NODE_EXTRA_CA_CERTS: path.join(sandbox, 'data', 'VelkorAgent', 'tls', 'root-ca.crt.pem'),
      NODE_NO_WARNINGS: '1',
    },
  });
  return JSON.parse(stdout);
}

after(async () => {
  await stopAgent(agent);
  await backend?.stop();
  if (sandbox) fs.rmSync(sandbox, { recursive: true, force: true });
});

test('the client finds the agent and its demo token through a trusted TLS connection', { skip }, () => {
  assert.deepEqual(flow.ping, { status: 'running', success: true, version: flow.health.version });
  assert.equal(flow.health.platform, 'linux');
  assert.equal(flow.token.status, 'present');
  assert.equal(flow.certificates.length, 1);
  assert.equal(flow.certificates[0].id, flow.certificates[0].sha256_thumbprint);
});

test('the agent accepts the backend\'s tickets and refuses them for what they do not allow',
  { skip }, () => {
    assert.equal(flow.signWithListTicket.isAPIError, true);
    assert.equal(flow.signWithListTicket.code, 1505);
    assert.equal(flow.signWithListTicket.status, 403);
    assert.deepEqual(flow.wrongPIN,
      { name: 'AgentAPIError', code: 2102, status: 401, message: 'PIN incorrect', data: {}, isAPIError: true });
    assert.equal(flow.replayed.code, 1504);
    assert.equal(flow.replayed.message, 'agent_ticket already consumed');
    assert.match(agent.errors, /JWKS fetched/);
  });

test('the backend accepts the agent\'s genuine signature once and refuses every tampered one',
  { skip }, async () => {
    const { challenge, signed, certificates } = flow;
    assert.equal(sha256Hex(Buffer.from(signed.certificate, 'base64')), certificates[0].id);
    const otherChallenge = (await post(`${backend.url}/api/challenges`, {}, origin)).body;
    const bound = await post(`${backend.url}/api/challenges/${otherChallenge.challenge_id}/sign-ticket`,
      { certificate_id: certificates[0].id }, origin);
    assert.equal(bound.status, 200);
    const folder = temporaryFolder('velkor-kit-other-');
    try {
      const other = makeCertificate(folder, 'other');
      const cases = tamperedResults(signed, { otherCertificateDER: other.der, otherChallenge });
      const { replies, accepted, replayed } = await handIn(backend.url, origin, signed, cases,
        { same: challenge.challenge_id, other: otherChallenge.challenge_id });
      cases.forEach((tampered, index) => {
        assert.equal(replies[index].status, tampered.status, tampered.name);
        assert.ok(replies[index].body.error !== undefined && replies[index].body.verified === undefined,
          tampered.name);
      });
      assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
      assert.equal(accepted.body.verified, true);
      assert.equal(accepted.body.certificate_sha256, certificates[0].id);
      assert.equal(replayed.status, 409);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

// The language-neutral check of integrations/README.md, with the openssl command line.
test('openssl verifies the agent\'s signature over the rebuilt data, and not a flipped one',
  { skip }, () => {
    const folder = temporaryFolder('velkor-kit-openssl-');
    try {
      const file = (name) => path.join(folder, name);
      fs.writeFileSync(file('dtbs.json'), buildDTBS(flow.challenge));
      fs.writeFileSync(file('certificate.der'), Buffer.from(flow.signed.certificate, 'base64'));
      fs.writeFileSync(file('signature.bin'), Buffer.from(flow.signed.signature, 'base64'));
      execFileSync('openssl', ['x509', '-inform', 'DER', '-in', file('certificate.der'), '-pubkey',
        '-noout', '-out', file('public.pem')]);
      const verify = () => execFileSync('openssl', ['dgst', '-sha256', '-verify', file('public.pem'),
        '-signature', file('signature.bin'), file('dtbs.json')], { encoding: 'utf8', stdio: 'pipe' });
      assert.equal(verify().trim(), 'Verified OK');
      const flipped = fs.readFileSync(file('signature.bin'));
      flipped[100] ^= 0x80;
      fs.writeFileSync(file('signature.bin'), flipped);
      assert.throws(verify, (error) => error.status === 1 && /Verification failure/.test(error.stdout));
      assert.equal(crypto.createHash('sha256').update(fs.readFileSync(file('dtbs.json'))).digest('hex'),
        flow.signed.dtbs_hash);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  });

test('after the backend rotates its key, the agent takes the new one and signs', { skip },
  async () => {
    const oldKID = backend.keys.current.kid;
    const newKID = backend.keys.rotate();
    // The agent fetches the JWKS for a key id it does not hold at most once per 15 s, whatever
    // the id, and its first fetch (for the earlier tests' tickets) was less than that ago.
    await new Promise((resolve) => setTimeout(resolve, 15_500));
    const again = await runPageFlow();
    const kidOf = (ticket) => JSON.parse(Buffer.from(ticket.split('.')[0], 'base64url')).kid;
    assert.equal(kidOf(again.challenge.certificates_ticket), newKID);
    assert.notEqual(newKID, oldKID);
    assert.equal(again.certificates.length, 1);
    const accepted = await post(
      `${backend.url}/api/challenges/${again.challenge.challenge_id}/result`, again.signed, origin);
    assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
  });
