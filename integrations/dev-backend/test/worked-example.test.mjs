// Recomputes the worked example of integrations/README.md from its inputs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { buildDTBS, digestInfo, sha256Hex } from '../lib/signature.mjs';
import { ed25519KeyFromSeed, mintTicket, publicJWK } from '../lib/tickets.mjs';

const readme = fs.readFileSync(
  path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'README.md'), 'utf8');

// The fenced block after "<!-- example:NAME -->".
function block(name) {
  const match = new RegExp(`<!-- example:${name} -->\\n\`\`\`\\n([^\\n]*)\\n\`\`\``).exec(readme);
  assert.ok(match, `the README has the block ${name}`);
  return match[1];
}

// A value from the worked example's table: | `field` | ... `value` |
const example = readme.slice(readme.indexOf('### Worked example'));
function tableValue(field) {
  const match = new RegExp(`^\\| ${field} \\|[^\\n]*\`([^\`]+)\` \\|$`, 'm').exec(example);
  assert.ok(match, `the README's example table has ${field}`);
  return match[1];
}

const challenge = {
  challenge_id: tableValue('`challenge_id`'),
  nonce: tableValue('`nonce`'),
  payload_hash: tableValue('`payload_hash`'),
  purpose: tableValue('`purpose`'),
};
const SEED = Buffer.from(Array.from({ length: 32 }, (_, index) => index));
const KID = 'example-2026-01';

test('the example challenge is the one described', () => {
  assert.equal(challenge.payload_hash, sha256Hex('Contract 42').toUpperCase());
  assert.equal(tableValue('payload'), 'Contract 42');
  assert.match(readme, new RegExp(`seed is the bytes 00, 01,\\n… 1f \\(hex \`${SEED.toString('hex')}\`\\)`));
});

test('the data to be signed, its hash and the DigestInfo', () => {
  const dtbs = buildDTBS(challenge);
  assert.equal(block('dtbs'), dtbs.toString('utf8'));
  assert.match(readme, new RegExp(`The data to be signed, ${dtbs.length} bytes:`));
  // Built independently of the backend's builder, as the recipe's step 4 reads.
  const byHand = `{"challenge_id":"${challenge.challenge_id}","nonce":"${challenge.nonce}",` +
    `"payload_hash":"${challenge.payload_hash.toLowerCase()}","purpose":"${challenge.purpose}",` +
    '"version":1}';
  assert.equal(block('dtbs'), byHand);
  const hash = crypto.createHash('sha256').update(byHand, 'utf8').digest();
  assert.equal(block('dtbs-hash'), hash.toString('hex'));
  assert.equal(block('digest-info'), digestInfo(dtbs).toString('hex'));
  assert.equal(block('digest-info'), `3031300d060960864801650304020105000420${hash.toString('hex')}`);
  assert.equal(Buffer.from(block('digest-info'), 'hex').length, 51);
});

test('the JWKS entry and the ticket come from the seed, and the ticket verifies', () => {
  const key = ed25519KeyFromSeed(SEED);
  assert.equal(block('jwk'), JSON.stringify(publicJWK(key, KID)));
  const claims = JSON.parse(block('claims'));
  assert.equal(claims.challenge_id, challenge.challenge_id);
  assert.equal(claims.purpose, challenge.purpose);
  const ticket = block('ticket');
  assert.equal(ticket, mintTicket(key, KID, claims));

  const [header, payload, signature] = ticket.split('.');
  assert.equal(Buffer.from(header, 'base64url').toString(), `{"alg":"EdDSA","typ":"JWT","kid":"${KID}"}`);
  assert.equal(Buffer.from(payload, 'base64url').toString(), block('claims'));
  const { x } = JSON.parse(block('jwk'));
  const publicKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x }, format: 'jwk' });
  assert.ok(crypto.verify(null, Buffer.from(`${header}.${payload}`), publicKey,
    Buffer.from(signature, 'base64url')));
});

test('the seed key is the one RFC 8410 wraps', () => {
  // The PKCS#8 export of the key made from the seed ends with the seed itself.
  const der = ed25519KeyFromSeed(SEED).export({ format: 'der', type: 'pkcs8' });
  assert.deepEqual(der.subarray(-32), SEED);
});
