// Agent tickets: compact EdDSA JWTs, and the rotating Ed25519 key ring whose public half the
// backend publishes as a JWKS.
import crypto from 'node:crypto';

export const TICKET_ISSUER = 'velkor';
export const TICKET_AUDIENCE = 'velkor-agent';
export const TICKET_TYPE = 'agent_ticket';

// The PKCS#8 wrapping of a 32-byte Ed25519 seed (RFC 8410), so that a known seed gives a key.
const ED25519_PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

export function ed25519KeyFromSeed(seed) {
  if (seed.length !== 32) throw new TypeError('an Ed25519 seed has 32 bytes');
  return crypto.createPrivateKey({
    key: Buffer.concat([ED25519_PKCS8_PREFIX, seed]),
    format: 'der',
    type: 'pkcs8',
  });
}

const base64url = (bytes) => Buffer.from(bytes).toString('base64url');

// The public JWK the agent accepts: OKP, Ed25519, "sig", EdDSA, with the key id.
export function publicJWK(key, kid) {
  const { x } = crypto.createPublicKey(key).export({ format: 'jwk' });
  return { kty: 'OKP', crv: 'Ed25519', use: 'sig', alg: 'EdDSA', kid, x };
}

// header.payload.signature; the signature is Ed25519 over the ASCII text "header.payload".
export function mintTicket(privateKey, kid, claims) {
  const header = { alg: 'EdDSA', typ: 'JWT', kid };
  const signingInput = `${base64url(JSON.stringify(header))}.${base64url(JSON.stringify(claims))}`;
  const signature = crypto.sign(null, Buffer.from(signingInput, 'ascii'), privateKey);
  return `${signingInput}.${base64url(signature)}`;
}

// The claims of a ticket for one page origin, one challenge and the given actions. Extra claims
// (the bound certificate, the payload hash) are ignored by the agent and document the binding.
export function ticketClaims({ origin, challengeID, customerUUID, purpose, actions, nowSeconds,
  lifetimeSeconds, extra = {} }) {
  return {
    iss: TICKET_ISSUER,
    aud: TICKET_AUDIENCE,
    typ: TICKET_TYPE,
    jti: crypto.randomUUID(),
    challenge_id: challengeID,
    customer_uuid: customerUUID,
    origin,
    purpose,
    actions,
    iat: nowSeconds,
    nbf: nowSeconds,
    exp: nowSeconds + lifetimeSeconds,
    ...extra,
  };
}

// The signing key and the keys it replaced. A replaced key stays published for
// `retainSeconds`, long enough for every ticket it signed to expire at the agent.
export class KeyRing {
  constructor({ retainSeconds = 600, clock = () => Date.now() } = {}) {
    this.retainSeconds = retainSeconds;
    this.clock = clock;
    this.retired = [];
    this.current = null;
    this.rotate();
  }

  rotate() {
    const { privateKey } = crypto.generateKeyPairSync('ed25519');
    const now = this.clock();
    const stamp = new Date(now).toISOString().replace(/[-:]/g, '').slice(0, 15);
    const kid = `dev-${stamp}-${crypto.randomBytes(3).toString('hex')}`;
    if (this.current) this.retired.unshift({ ...this.current, retiredAt: now });
    this.current = { kid, privateKey };
    this.#forgetOld(now);
    return kid;
  }

  mint(claims) {
    return mintTicket(this.current.privateKey, this.current.kid, claims);
  }

  // The JWKS document: the current key first, then the retired keys still retained.
  jwks() {
    this.#forgetOld(this.clock());
    return {
      keys: [this.current, ...this.retired].map(({ kid, privateKey }) => publicJWK(privateKey, kid)),
    };
  }

  #forgetOld(now) {
    this.retired = this.retired.filter((key) => now - key.retiredAt < this.retainSeconds * 1000);
  }
}
