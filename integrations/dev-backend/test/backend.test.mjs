import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { createBackend, JWKS_PATH } from '../lib/backend.mjs';
import { sha256Hex } from '../lib/signature.mjs';
import { KeyRing } from '../lib/tickets.mjs';
import {
  handIn, makeCertificate, post, signLikeTheAgent, tamperedResults, temporaryFolder,
} from './support.mjs';

const OTHER_ALLOWED = 'https://shop.example';
const here = path.dirname(fileURLToPath(import.meta.url));

let backend;
let origin;
let folder;
let signer;
let other;
before(async () => {
  backend = await createBackend({ port: 0, origins: [OTHER_ALLOWED] }).start();
  origin = `http://localhost:${backend.port}`;
  folder = temporaryFolder('velkor-backend-');
  signer = makeCertificate(folder, 'signer');
  other = makeCertificate(folder, 'other');
});
after(async () => {
  await backend.stop();
  fs.rmSync(folder, { recursive: true, force: true });
});

function decodeTicket(ticket) {
  const [header, payload, signature] = ticket.split('.');
  return {
    header: JSON.parse(Buffer.from(header, 'base64url')),
    claims: JSON.parse(Buffer.from(payload, 'base64url')),
    signingInput: `${header}.${payload}`,
    signature: Buffer.from(signature, 'base64url'),
  };
}

// Checks a ticket against the published JWKS as the agent would, with node's own Ed25519.
async function verifyWithJWKS(ticket) {
  const jwks = await (await fetch(backend.url + JWKS_PATH)).json();
  const { header, claims, signingInput, signature } = decodeTicket(ticket);
  const jwk = jwks.keys.find((key) => key.kid === header.kid);
  assert.ok(jwk, `kid ${header.kid} is published`);
  const key = crypto.createPublicKey({ key: { kty: jwk.kty, crv: jwk.crv, x: jwk.x }, format: 'jwk' });
  assert.ok(crypto.verify(null, Buffer.from(signingInput), key, signature), 'the signature verifies');
  return { header, claims };
}

async function newChallenge(body = { payload: 'Contract 42' }, from = origin) {
  const reply = await post(`${backend.url}/api/challenges`, body, from);
  assert.equal(reply.status, 201, JSON.stringify(reply.body));
  return reply.body;
}

async function signTicket(challenge, certificateDER, from = origin) {
  return post(`${backend.url}/api/challenges/${challenge.challenge_id}/sign-ticket`,
    { certificate_id: sha256Hex(certificateDER) }, from);
}

describe('JWKS', () => {
  test('served with Cache-Control and an ETag; a matching If-None-Match gets 304', async () => {
    const first = await fetch(backend.url + JWKS_PATH);
    assert.equal(first.status, 200);
    assert.equal(first.headers.get('cache-control'), 'public, max-age=300');
    const etag = first.headers.get('etag');
    assert.match(etag, /^"[0-9a-f]{32}"$/);
    const document = await first.json();
    assert.deepEqual(Object.keys(document.keys[0]), ['kty', 'crv', 'use', 'alg', 'kid', 'x']);
    assert.deepEqual({ ...document.keys[0], kid: undefined, x: undefined },
      { kty: 'OKP', crv: 'Ed25519', use: 'sig', alg: 'EdDSA', kid: undefined, x: undefined });
    assert.equal(Buffer.from(document.keys[0].x, 'base64url').length, 32);

    const cached = await fetch(backend.url + JWKS_PATH, { headers: { 'If-None-Match': etag } });
    assert.equal(cached.status, 304);
    assert.equal(await cached.text(), '');
    const stale = await fetch(backend.url + JWKS_PATH, { headers: { 'If-None-Match': '"0"' } });
    assert.equal(stale.status, 200);
  });

  test('rotation signs with a new key and keeps the old one published while its tickets live',
    async () => {
      let now = Date.parse('2026-01-01T00:00:00Z');
      const ring = new KeyRing({ retainSeconds: 180, clock: () => now });
      const first = ring.current.kid;
      now += 1000;
      const second = ring.rotate();
      assert.notEqual(second, first);
      assert.deepEqual(ring.jwks().keys.map((key) => key.kid), [second, first]);
      const ticket = ring.mint({ jti: 'x' });
      assert.equal(decodeTicket(ticket).header.kid, second);
      now += 179 * 1000;
      assert.deepEqual(ring.jwks().keys.map((key) => key.kid), [second, first]);
      now += 1000;
      assert.deepEqual(ring.jwks().keys.map((key) => key.kid), [second]);
    });

  test('after a rotation of the running backend both tickets verify and the ETag changes',
    async () => {
      const before = (await fetch(backend.url + JWKS_PATH)).headers.get('etag');
      const old = await newChallenge();
      backend.keys.rotate();
      const fresh = await newChallenge();
      const after = (await fetch(backend.url + JWKS_PATH)).headers.get('etag');
      assert.notEqual(after, before);
      const oldTicket = await verifyWithJWKS(old.certificates_ticket);
      const newTicket = await verifyWithJWKS(fresh.certificates_ticket);
      assert.notEqual(oldTicket.header.kid, newTicket.header.kid);
    });
});

describe('challenges and tickets', () => {
  test('a challenge carries a ticket for the certificate list, bound to the page', async () => {
    const challenge = await newChallenge({ payload: 'Contract 42', purpose: 'xml_signing' });
    assert.match(challenge.challenge_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(challenge.nonce, /^[0-9a-f]{64}$/);
    assert.equal(challenge.payload_hash, sha256Hex('Contract 42'));
    assert.equal(challenge.purpose, 'xml_signing');

    const { header, claims } = await verifyWithJWKS(challenge.certificates_ticket);
    assert.deepEqual(header, { alg: 'EdDSA', typ: 'JWT', kid: backend.keys.current.kid });
    assert.equal(claims.iss, 'velkor');
    assert.equal(claims.aud, 'velkor-agent');
    assert.equal(claims.typ, 'agent_ticket');
    assert.equal(claims.origin, origin);
    assert.equal(claims.challenge_id, challenge.challenge_id);
    assert.equal(claims.purpose, 'xml_signing');
    assert.deepEqual(claims.actions, ['certificates']);
    assert.equal(claims.nbf, claims.iat);
    assert.equal(claims.exp - claims.iat, 120);
    assert.ok(Math.abs(claims.iat - Date.now() / 1000) < 60);
    assert.match(claims.customer_uuid, /^[0-9a-f-]{36}$/);
  });

  test('the signing ticket adds the certificate and payload hash; every ticket is new', async () => {
    const challenge = await newChallenge();
    const upper = sha256Hex(signer.der).toUpperCase();
    const first = await post(`${backend.url}/api/challenges/${challenge.challenge_id}/sign-ticket`,
      { certificate_id: upper }, origin);
    assert.equal(first.status, 200, JSON.stringify(first.body));
    const { claims } = await verifyWithJWKS(first.body.agent_ticket);
    assert.deepEqual(claims.actions, ['sign']);
    assert.equal(claims.certificate_id, upper.toLowerCase());
    assert.equal(claims.payload_hash, challenge.payload_hash);
    assert.equal(claims.challenge_id, challenge.challenge_id);
    const second = await signTicket(challenge, signer.der);
    assert.equal(second.status, 200);
    assert.notEqual(decodeTicket(second.body.agent_ticket).claims.jti, claims.jti);

    const rebound = await signTicket(challenge, other.der);
    assert.equal(rebound.status, 409);
    assert.equal(rebound.body.error, 'the challenge is bound to another certificate');
  });

  const refusals = [
    { name: 'no Origin', path: '/api/challenges', body: {}, origin: undefined, status: 403,
      error: 'Origin header is required' },
    { name: 'a foreign origin', path: '/api/challenges', body: {}, origin: 'https://evil.example',
      status: 403, error: 'origin https://evil.example is not allowed' },
    { name: 'text/plain', path: '/api/challenges', body: '{}', contentType: 'text/plain',
      status: 415, error: 'send the body as application/json' },
    { name: 'a body that is not JSON', path: '/api/challenges', body: '{', status: 400,
      error: 'the body is not JSON' },
    { name: 'an unknown purpose', path: '/api/challenges', body: { purpose: 'PDF_SIGNING' },
      status: 400, error: 'purpose is not supported' },
    { name: 'a payload that is not text', path: '/api/challenges', body: { payload: 7 },
      status: 400, error: 'payload must be a string' },
    { name: 'a body over 64 KiB', path: '/api/challenges', body: { payload: 'x'.repeat(70000) },
      status: 413, error: 'request body too large' },
    { name: 'an unknown challenge', path: `/api/challenges/${crypto.randomUUID()}/sign-ticket`,
      body: { certificate_id: 'a'.repeat(64) }, status: 404, error: 'unknown challenge' },
    { name: 'a short certificate_id', path: 'sign-ticket', body: { certificate_id: 'a'.repeat(63) },
      status: 400, error: 'certificate_id must be a 64-character hex thumbprint' },
    { name: 'another allowed origin than the challenge\'s', path: 'sign-ticket',
      body: { certificate_id: 'a'.repeat(64) }, origin: OTHER_ALLOWED, status: 403,
      error: 'origin does not match the challenge' },
    { name: 'a result before any signing ticket', path: 'result', body: {}, status: 409,
      error: 'no signing ticket was issued for this challenge' },
  ];
  for (const refusal of refusals) {
    test(`refused: ${refusal.name}`, async () => {
      let url = backend.url + refusal.path;
      if (!refusal.path.startsWith('/')) {
        url = `${backend.url}/api/challenges/${(await newChallenge()).challenge_id}/${refusal.path}`;
      }
      const from = 'origin' in refusal ? refusal.origin : origin;
      const reply = await post(url, refusal.body, from, refusal.contentType);
      assert.equal(reply.status, refusal.status);
      assert.deepEqual(reply.body, { error: refusal.error });
    });
  }

  test('a challenge from another allowed origin is bound to that origin', async () => {
    const challenge = await newChallenge({}, OTHER_ALLOWED);
    const { claims } = await verifyWithJWKS(challenge.certificates_ticket);
    assert.equal(claims.origin, OTHER_ALLOWED);
    assert.equal((await signTicket(challenge, signer.der)).status, 403);
    assert.equal((await signTicket(challenge, signer.der, OTHER_ALLOWED)).status, 200);
  });

  test('an expired challenge is refused', async () => {
    const shortLived = await createBackend({ port: 0, challengeLifetimeSeconds: -1 }).start();
    try {
      const from = `http://localhost:${shortLived.port}`;
      const created = await post(`${shortLived.url}/api/challenges`, {}, from);
      assert.equal(created.status, 201);
      const reply = await post(
        `${shortLived.url}/api/challenges/${created.body.challenge_id}/sign-ticket`,
        { certificate_id: sha256Hex(signer.der) }, from);
      assert.equal(reply.status, 410);
      assert.deepEqual(reply.body, { error: 'challenge expired' });
    } finally {
      await shortLived.stop();
    }
  });
});

describe('signing results', () => {
  test('only the genuine result passes, once', async () => {
    const challenge = await newChallenge();
    const otherChallenge = await newChallenge();
    assert.equal((await signTicket(challenge, signer.der)).status, 200);
    assert.equal((await signTicket(otherChallenge, signer.der)).status, 200);
    const genuine = signLikeTheAgent(challenge, signer);
    const cases = tamperedResults(genuine, { otherCertificateDER: other.der, otherChallenge });
    const { replies, accepted, replayed } = await handIn(backend.url, origin, genuine, cases,
      { same: challenge.challenge_id, other: otherChallenge.challenge_id });
    cases.forEach((tampered, index) => {
      assert.equal(replies[index].status, tampered.status, tampered.name);
      if (typeof tampered.error === 'string') {
        assert.equal(replies[index].body.error, tampered.error, tampered.name);
      } else {
        assert.match(replies[index].body.error, tampered.error, tampered.name);
      }
    });
    assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
    assert.equal(accepted.body.verified, true);
    assert.equal(accepted.body.certificate_sha256, sha256Hex(signer.der));
    assert.equal(accepted.body.subject, 'CN=signer');
    assert.equal(replayed.status, 409);
    assert.deepEqual(replayed.body, { error: 'challenge already completed' });
  });

  test('the right certificate signing other data, and a certificate without an RSA key',
    async () => {
      const challenge = await newChallenge();
      assert.equal((await signTicket(challenge, signer.der)).status, 200);
      const forged = signLikeTheAgent({ ...challenge, nonce: 'f'.repeat(64) }, signer);
      const reply = await post(`${backend.url}/api/challenges/${challenge.challenge_id}/result`,
        { ...forged, dtbs_hash: genuineHash(challenge) }, origin);
      assert.equal(reply.status, 422);
      assert.equal(reply.body.error, 'signature does not verify over the challenge');

      const ec = makeCertificate(folder, 'ec',
        ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256']);
      const ecChallenge = await newChallenge();
      assert.equal((await signTicket(ecChallenge, ec.der)).status, 200);
      const ecReply = await post(`${backend.url}/api/challenges/${ecChallenge.challenge_id}/result`,
        signLikeTheAgent(ecChallenge, ec), origin);
      assert.equal(ecReply.status, 422);
      assert.equal(ecReply.body.error, 'certificate does not hold an RSA key');
    });

  test('a result from another origin than the challenge\'s is refused', async () => {
    const challenge = await newChallenge();
    assert.equal((await signTicket(challenge, signer.der)).status, 200);
    const reply = await post(`${backend.url}/api/challenges/${challenge.challenge_id}/result`,
      signLikeTheAgent(challenge, signer), OTHER_ALLOWED);
    assert.equal(reply.status, 403);
  });
});

function genuineHash(challenge) {
  return signLikeTheAgent(challenge, signer).dtbs_hash;
}

test('the example page and the client module are served', async () => {
  const page = await fetch(`${backend.url}/`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  const html = await page.text();
  assert.match(html, /from '\.\/velkor-agent\.js'/);
  const module = await fetch(`${backend.url}/velkor-agent.js`);
  assert.equal(module.status, 200);
  assert.match(module.headers.get('content-type'), /^text\/javascript/);
  assert.match(await module.text(), /export class VelkorAgentClient/);
  assert.equal((await fetch(`${backend.url}/other`)).status, 404);
});

// server.mjs with `args` in a child process; resolves to {child, output} once it has printed how
// to start the agent.
function runServer(args) {
  const child = spawn(process.execPath, [path.join(here, '..', 'server.mjs'), ...args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      output += chunk;
      if (output.includes('Start the agent with:')) resolve({ child, output });
    });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('exit', (code) => reject(new Error(`server.mjs exited (${code}):\n${output}`)));
  });
}

async function listenOn(host, port = 0) {
  const server = net.createServer((socket) => socket.end('HTTP/1.1 418 Other\r\n\r\n'));
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return server;
}

const ipv6Missing = await listenOn('::1').then((server) => { server.close(); return false; },
  (error) => `no IPv6 loopback here (${error.code})`);

// The page address it prints must answer whichever loopback address a client takes for
// localhost: Node 18's fetch and curl take ::1 first on a stock Debian, browsers fall back.
for (const { name, occupyIPv6, page, listening } of [
  { name: 'by default on both loopback addresses, at localhost', occupyIPv6: false,
    page: (port) => `http://localhost:${port}/`,
    listening: (port) => `127.0.0.1:${port} and [::1]:${port}` },
  { name: 'with [::1] taken by another program, on 127.0.0.1, at 127.0.0.1', occupyIPv6: true,
    page: (port) => `http://127.0.0.1:${port}/`, listening: (port) => `127.0.0.1:${port}` },
]) {
  test(`the dev backend listens ${name}`, { skip: ipv6Missing }, async (t) => {
    const other = occupyIPv6 ? await listenOn('::1') : undefined;
    const port = other ? other.address().port : 0;
    const { child, output } = await runServer(['--port', String(port)]);
    t.after(() => { child.kill(); other?.close(); });
    const printed = /^Velkor dev backend: open (\S+)$/m.exec(output)?.[1];
    const chosen = Number(new URL(printed).port);
    assert.ok(chosen > 0 && (!other || chosen === port), output);
    assert.equal(printed, page(chosen));
    assert.match(output, new RegExp(`^Listening on ${listening(chosen).replace(/[.[\]]/g, '\\$&')}$`,
      'm'));
    const addresses = [printed, `http://127.0.0.1:${chosen}/`,
      ...(occupyIPv6 ? [] : [`http://[::1]:${chosen}/`])];
    for (const address of addresses) {
      const reply = await fetch(address);
      assert.equal(reply.status, 200, address);
      assert.match(await reply.text(), /<title>/, address);
    }
  });
}

// GET or POST over HTTPS trusting `ca` (PEM); resolves to {status, body}.
function httpsCall(url, { ca, method = 'GET', origin, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = https.request(url, {
      method,
      ca,
      headers: {
        ...(origin && { Origin: origin }),
        ...(body !== undefined && { 'Content-Type': 'application/json' }),
      },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    request.on('error', reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

test('with a certificate the backend serves its pages over HTTPS and its keys over loopback HTTP',
  async () => {
    const tlsFolder = temporaryFolder('velkor-backend-tls-');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-days', '2', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost',
      '-keyout', path.join(tlsFolder, 'key.pem'), '-out', path.join(tlsFolder, 'cert.pem')],
    { stdio: 'ignore' });
    const cert = fs.readFileSync(path.join(tlsFolder, 'cert.pem'));
    const secure = await createBackend({
      port: 0, rotateSeconds: 0, tls: { cert, key: fs.readFileSync(path.join(tlsFolder, 'key.pem')) },
    }).start();
    try {
      assert.equal(secure.url, `https://127.0.0.1:${secure.port}`);
      assert.equal(secure.pageURL, `https://localhost:${secure.port}/`);
      assert.deepEqual([...secure.allowedOrigins],
        [`https://localhost:${secure.port}`, `https://127.0.0.1:${secure.port}`]);
      const page = await httpsCall(secure.pageURL, { ca: cert });
      assert.equal(page.status, 200);
      assert.match(page.body, /<title>Velkor Agent example<\/title>/);
      const challenge = await httpsCall(`${secure.pageURL}api/challenges`,
        { ca: cert, method: 'POST', origin: `https://localhost:${secure.port}`, body: {} });
      assert.equal(challenge.status, 201, challenge.body);
      // The HTTPS origin of the page is what the ticket binds; the old plain one is not allowed.
      const { certificates_ticket: ticket } = JSON.parse(challenge.body);
      assert.equal(decodeTicket(ticket).claims.origin, `https://localhost:${secure.port}`);
      const plainOrigin = await httpsCall(`${secure.pageURL}api/challenges`,
        { ca: cert, method: 'POST', origin: `http://localhost:${secure.port}`, body: {} });
      assert.equal(plainOrigin.status, 403);

      assert.notEqual(secure.jwksPort, secure.port);
      assert.equal(secure.jwksURL, `http://127.0.0.1:${secure.jwksPort}${JWKS_PATH}`);
      const jwks = await fetch(secure.jwksURL);
      assert.equal(jwks.status, 200);
      assert.deepEqual((await jwks.json()).keys.map((key) => key.kid), [secure.keys.current.kid]);
      // The plain listener publishes the keys and nothing else.
      const jwksBase = `http://127.0.0.1:${secure.jwksPort}`;
      assert.equal((await fetch(`${jwksBase}/`)).status, 404);
      assert.equal((await post(`${jwksBase}/api/challenges`, {}, `http://127.0.0.1:${secure.jwksPort}`)).status,
        404);
    } finally {
      await secure.stop();
      fs.rmSync(tlsFolder, { recursive: true, force: true });
    }
  });
