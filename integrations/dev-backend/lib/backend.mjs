// The development backend: publishes the ticket keys, issues challenges and agent tickets bound
// to the page's origin, and verifies the signatures pages bring back. In memory only.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ALLOWED_PURPOSES, VerificationError, sha256Hex, verifySignResult } from './signature.mjs';
import { KeyRing, ticketClaims } from './tickets.mjs';

export const JWKS_PATH = '/api/v1/.well-known/velkor-ticket-jwks.json';
const CLIENT_FOLDER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'js');
const STATIC_FILES = {
  '/': { file: 'example.html', type: 'text/html; charset=utf-8' },
  '/velkor-agent.js': { file: 'velkor-agent.js', type: 'text/javascript; charset=utf-8' },
};
const MAX_BODY_BYTES = 64 * 1024;
const HEX64 = /^[0-9a-fA-F]{64}$/;

class HTTPError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function readJSON(request) {
  return new Promise((resolve, reject) => {
    if (!/^application\/json(\s*;|$)/i.test(request.headers['content-type'] ?? '')) {
      reject(new HTTPError(415, 'send the body as application/json'));
      request.resume();
      return;
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    request.on('end', () => {
      if (size > MAX_BODY_BYTES) {
        reject(new HTTPError(413, 'request body too large'));
        return;
      }
      let body;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        reject(new HTTPError(400, 'the body is not JSON'));
        return;
      }
      if (typeof body !== 'object' || body === null || Array.isArray(body)) {
        reject(new HTTPError(400, 'the body must be a JSON object'));
        return;
      }
      resolve(body);
    });
    request.on('error', reject);
  });
}

function send(response, status, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  response.writeHead(status, {
    'Content-Type': 'application/json; charset=utf-8',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  response.end(text);
}

// The address for a URL: IPv6 in brackets, a wildcard as the loopback address of its family.
function urlHost(address) {
  if (address === '0.0.0.0') return '127.0.0.1';
  if (address === '::') return '[::1]';
  return net.isIPv6(address) ? `[${address}]` : address;
}

// options: host (by default both loopback addresses), port (0 picks one), origins (extra page origins allowed besides the backend's
// own), tls ({key, cert} in PEM: serve over HTTPS), jwksPort (with tls: the plain HTTP port of
// the JWKS; 0 picks one), rotateSeconds (0: never), jwksMaxAgeSeconds, ticketLifetimeSeconds,
// challengeLifetimeSeconds, log (a function taking one line).
export function createBackend({
  host,
  port = 8765,
  origins = [],
  tls,
  jwksPort = 0,
  rotateSeconds = 3600,
  jwksMaxAgeSeconds = 300,
  ticketLifetimeSeconds = 120,
  challengeLifetimeSeconds = 300,
  log = () => {},
} = {}) {
  // A retired key outlives every ticket it signed, with the agent's 30 s clock skew.
  const keys = new KeyRing({ retainSeconds: ticketLifetimeSeconds + 60 });
  const challenges = new Map();
  const customerUUID = crypto.randomUUID();
  const allowedOrigins = new Set(origins);
  let rotationTimer;

  function checkOrigin(origin, expected) {
    if (!origin) throw new HTTPError(403, 'Origin header is required');
    if (!allowedOrigins.has(origin)) throw new HTTPError(403, `origin ${origin} is not allowed`);
    if (expected !== undefined && origin !== expected) {
      throw new HTTPError(403, 'origin does not match the challenge');
    }
    return origin;
  }

  function liveChallenge(id, origin) {
    const challenge = challenges.get(id);
    if (!challenge) throw new HTTPError(404, 'unknown challenge');
    checkOrigin(origin, challenge.origin);
    if (Date.now() > challenge.expiresAt) throw new HTTPError(410, 'challenge expired');
    if (challenge.completed) throw new HTTPError(409, 'challenge already completed');
    return challenge;
  }

  function mint(challenge, actions, extra) {
    return keys.mint(ticketClaims({
      origin: challenge.origin,
      challengeID: challenge.challenge_id,
      customerUUID,
      purpose: challenge.purpose,
      actions,
      nowSeconds: Math.floor(Date.now() / 1000),
      lifetimeSeconds: ticketLifetimeSeconds,
      extra,
    }));
  }

  function forgetExpired() {
    const now = Date.now();
    for (const [id, challenge] of challenges) {
      if (now > challenge.expiresAt) challenges.delete(id);
    }
  }

  // POST /api/challenges {purpose?, payload?}: a challenge for this page, and a ticket that
  // lets the page list the token's certificates.
  async function createChallenge(request) {
    const origin = checkOrigin(request.headers.origin);
    const body = await readJSON(request);
    const purpose = body.purpose ?? 'pdf_signing';
    const payload = body.payload ?? 'Example document';
    if (!ALLOWED_PURPOSES.includes(purpose)) throw new HTTPError(400, 'purpose is not supported');
    if (typeof payload !== 'string') throw new HTTPError(400, 'payload must be a string');
    forgetExpired();
    const challenge = {
      challenge_id: crypto.randomUUID(),
      nonce: crypto.randomBytes(32).toString('hex'),
      purpose,
      payload_hash: sha256Hex(Buffer.from(payload, 'utf8')),
      origin,
      expiresAt: Date.now() + challengeLifetimeSeconds * 1000,
      certificate_id: undefined,
      completed: false,
    };
    challenges.set(challenge.challenge_id, challenge);
    log(`challenge ${challenge.challenge_id} for ${origin} (${purpose})`);
    return [201, {
      challenge_id: challenge.challenge_id,
      nonce: challenge.nonce,
      purpose,
      payload_hash: challenge.payload_hash,
      expires_at: new Date(challenge.expiresAt).toISOString(),
      certificates_ticket: mint(challenge, ['certificates']),
    }];
  }

  // POST /api/challenges/{id}/sign-ticket {certificate_id}: binds the challenge to the chosen
  // certificate (once) and mints a ticket for the action "sign".
  async function signTicket(request, id) {
    const challenge = liveChallenge(id, request.headers.origin);
    const body = await readJSON(request);
    const certificateID = body.certificate_id;
    if (typeof certificateID !== 'string' || !HEX64.test(certificateID)) {
      throw new HTTPError(400, 'certificate_id must be a 64-character hex thumbprint');
    }
    const bound = certificateID.toLowerCase();
    if (challenge.certificate_id !== undefined && challenge.certificate_id !== bound) {
      throw new HTTPError(409, 'the challenge is bound to another certificate');
    }
    challenge.certificate_id = bound;
    return [200, {
      agent_ticket: mint(challenge, ['sign'], {
        certificate_id: bound,
        payload_hash: challenge.payload_hash,
      }),
    }];
  }

  // POST /api/challenges/{id}/result: the agent's signing result, checked here. A refused result
  // leaves the challenge open; an accepted one completes it.
  async function acceptResult(request, id) {
    const challenge = liveChallenge(id, request.headers.origin);
    const body = await readJSON(request);
    if (challenge.certificate_id === undefined) {
      throw new HTTPError(409, 'no signing ticket was issued for this challenge');
    }
    let verified;
    try {
      verified = verifySignResult(challenge, body);
    } catch (error) {
      if (error instanceof VerificationError) {
        log(`challenge ${id}: signature refused: ${error.message}`);
        throw new HTTPError(error.status, error.message);
      }
      throw error;
    }
    challenge.completed = true;
    log(`challenge ${id}: signature verified (${verified.subject.replace(/\n/g, ', ')})`);
    return [200, { verified: true, ...verified }];
  }

  function serveJWKS(request, response) {
    const text = JSON.stringify(keys.jwks());
    const etag = `"${sha256Hex(text).slice(0, 32)}"`;
    const headers = {
      'Content-Type': 'application/json',
      'Cache-Control': `public, max-age=${jwksMaxAgeSeconds}`,
      ETag: etag,
    };
    if (request.headers['if-none-match'] === etag) {
      response.writeHead(304, headers);
      response.end();
      return;
    }
    response.writeHead(200, headers);
    response.end(text);
  }

  function serveStatic(response, { file, type }) {
    fs.readFile(path.join(CLIENT_FOLDER, file), (error, data) => {
      if (error) {
        send(response, 500, { error: `cannot read ${file}` });
        return;
      }
      response.writeHead(200, {
        'Content-Type': type,
        'Cache-Control': 'no-store',
        'X-Content-Type-Options': 'nosniff',
      });
      response.end(data);
    });
  }

  async function route(request, response) {
    const { pathname } = new URL(request.url, 'http://backend.invalid');
    if (request.method === 'GET' && pathname === JWKS_PATH) return serveJWKS(request, response);
    if (request.method === 'GET' && STATIC_FILES[pathname]) {
      return serveStatic(response, STATIC_FILES[pathname]);
    }
    let result;
    const challengeRoute = /^\/api\/challenges\/([0-9a-f-]{36})\/(sign-ticket|result)$/.exec(pathname);
    if (request.method === 'POST' && pathname === '/api/challenges') {
      result = await createChallenge(request);
    } else if (request.method === 'POST' && challengeRoute) {
      const [, id, action] = challengeRoute;
      result = await (action === 'sign-ticket' ? signTicket : acceptResult)(request, id);
    } else {
      throw new HTTPError(404, 'not found');
    }
    send(response, ...result);
  }

  const handle = (request, response) => {
    route(request, response).catch((error) => {
      if (error instanceof HTTPError) {
        send(response, error.status, { error: error.message });
      } else {
        log(`internal error: ${error.stack}`);
        send(response, 500, { error: 'internal error' });
      }
    });
  };
  const server = tls ? https.createServer({ key: tls.key, cert: tls.cert }, handle)
    : http.createServer(handle);
  // The agent fetches keys over HTTPS only from servers its system trusts, and over plain HTTP
  // from loopback; a development certificate is rarely in the system store, so an HTTPS backend
  // also publishes its JWKS, and nothing else, over plain HTTP on loopback.
  const jwksServer = tls && http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://backend.invalid');
    if (request.method === 'GET' && pathname === JWKS_PATH) serveJWKS(request, response);
    else send(response, 404, { error: 'not found' });
  });
  const listen = (listener, listenPort, listenHost) => new Promise((resolve, reject) => {
    listener.once('error', reject);
    listener.listen(listenPort, listenHost, () => {
      listener.off('error', reject);
      resolve(listener.address().port);
    });
  });
  const close = (listener) => new Promise((resolve) => {
    listener.closeAllConnections?.();
    listener.close(resolve);
  });
  // Connections to [::1] are handed to the server on 127.0.0.1: "localhost" is ::1 first for
  // Node 18's clients (and curl, wget) on a stock Debian, 127.0.0.1 for others.
  const ipv6Loopback = !host && net.createServer((socket) => server.emit('connection', socket));
  let ipv6Listening = false;
  // Both loopback addresses on one port; `port` 0 picks one free on both. Without ::1 (no IPv6,
  // or something else holds the port there) the backend stays on 127.0.0.1 and says so.
  async function listenOnLoopback() {
    for (let attempt = 1; ; attempt += 1) {
      const chosen = await listen(server, port, '127.0.0.1');
      try {
        await listen(ipv6Loopback, chosen, '::1');
        ipv6Listening = true;
        return chosen;
      } catch (error) {
        if (port === 0 && error.code === 'EADDRINUSE' && attempt < 5) {
          await close(server);
          continue;
        }
        log(`not listening on [::1]:${chosen} (${error.code ?? error.message}); open the page `
          + 'at 127.0.0.1');
        return chosen;
      }
    }
  }

  return {
    server,
    keys,
    challenges,
    allowedOrigins,
    // Listens; afterwards `port`, `url` (for other programs), `pageURL` (for a browser) and
    // `listening` (the addresses) are known and the backend's own origins are allowed.
    async start() {
      this.port = host ? await listen(server, port, host) : await listenOnLoopback();
      const scheme = tls ? 'https' : 'http';
      this.listening = host ? [urlHost(host)] : ['127.0.0.1', ...(ipv6Listening ? ['[::1]'] : [])];
      this.url = `${scheme}://${host ? urlHost(host) : '127.0.0.1'}:${this.port}`;
      // localhost only where every address it may stand for answers.
      this.pageURL = host || !ipv6Listening ? `${this.url}/` : `${scheme}://localhost:${this.port}/`;
      if (jwksServer) {
        this.jwksPort = await listen(jwksServer, jwksPort, '127.0.0.1');
        this.jwksURL = `http://127.0.0.1:${this.jwksPort}${JWKS_PATH}`;
      } else {
        this.jwksURL = this.url + JWKS_PATH;
      }
      allowedOrigins.add(`${scheme}://localhost:${this.port}`);
      allowedOrigins.add(`${scheme}://127.0.0.1:${this.port}`);
      allowedOrigins.add(new URL(this.pageURL).origin);
      if (rotateSeconds > 0) {
        rotationTimer = setInterval(() => log(`ticket key rotated: ${keys.rotate()}`),
          rotateSeconds * 1000);
        rotationTimer.unref();
      }
      return this;
    },
    async stop() {
      clearInterval(rotationTimer);
      await Promise.all([server, jwksServer, ipv6Listening && ipv6Loopback].filter(Boolean)
        .map(close));
    },
  };
}
