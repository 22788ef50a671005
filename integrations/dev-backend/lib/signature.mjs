// The data the agent signs, rebuilt on the backend's side, and the check of a signing result
// against the challenge it answers.
import crypto from 'node:crypto';

export const DTBS_VERSION = 1;

// The DER prefix of a SHA-256 DigestInfo (PKCS #1): what the token signs is this prefix followed
// by the 32-byte hash of the data to be signed.
export const SHA256_DIGEST_INFO_PREFIX = Buffer.from('3031300d060960864801650304020105000420', 'hex');

export const ALLOWED_PURPOSES = Object.freeze([
  'login', 'campaign_signing', 'pdf_signing', 'xml_signing', 'api_signing',
]);

const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const HEX = /^[0-9a-fA-F]+$/;

export function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

// Thrown for a signing result the backend refuses; `status` is the HTTP status to answer with.
export class VerificationError extends Error {
  constructor(message, status = 422) {
    super(message);
    this.name = 'VerificationError';
    this.status = status;
  }
}

// The exact bytes the agent signs for a challenge. The agent accepts only values made of
// characters that JSON never escapes (a UUID, hex digits, a purpose word), so the text is built
// by concatenation; anything else is refused rather than escaped.
export function buildDTBS({ challenge_id, nonce, payload_hash, purpose }) {
  if (typeof challenge_id !== 'string' || !UUID.test(challenge_id)) {
    throw new TypeError('challenge_id must be a UUID');
  }
  if (typeof nonce !== 'string' || nonce.length < 32 || !HEX.test(nonce)) {
    throw new TypeError('nonce must be at least 32 hex digits');
  }
  if (typeof payload_hash !== 'string' || payload_hash.length !== 64 || !HEX.test(payload_hash)) {
    throw new TypeError('payload_hash must be 64 hex digits');
  }
  if (!ALLOWED_PURPOSES.includes(purpose)) throw new TypeError('purpose is not supported');
  return Buffer.from(
    `{"challenge_id":"${challenge_id}","nonce":"${nonce}",` +
      `"payload_hash":"${payload_hash.toLowerCase()}","purpose":"${purpose}",` +
      `"version":${DTBS_VERSION}}`,
    'utf8');
}

export function digestInfo(dtbs) {
  return Buffer.concat([SHA256_DIGEST_INFO_PREFIX, crypto.createHash('sha256').update(dtbs).digest()]);
}

// Standard base64 exactly as the agent writes it; Buffer's own decoder skips what it dislikes.
function decodeBase64(text, field) {
  const bytes = Buffer.from(text, 'base64');
  if (text.length === 0 || bytes.toString('base64') !== text) {
    throw new VerificationError(`${field} is not standard base64`, 400);
  }
  return bytes;
}

const RESULT_FIELDS = ['certificate', 'challenge_id', 'dtbs_hash', 'signature', 'signature_algorithm'];

// Checks the agent's signing result (the `data` of its sign reply) against the challenge the
// backend issued: the challenge it names, the certificate the ticket was bound to, the data to be
// signed rebuilt here, and the RSA PKCS#1 v1.5 signature over it with the certificate's key.
// Returns what the backend learns: the certificate and the signing time. Throws VerificationError.
export function verifySignResult(challenge, result, now = new Date()) {
  if (typeof result !== 'object' || result === null || Array.isArray(result)) {
    throw new VerificationError('malformed signing result: not a JSON object', 400);
  }
  for (const field of RESULT_FIELDS) {
    if (typeof result[field] !== 'string') {
      throw new VerificationError(`malformed signing result: ${field} must be a string`, 400);
    }
  }
  if (!Number.isSafeInteger(result.signed_at)) {
    throw new VerificationError('malformed signing result: signed_at must be an integer', 400);
  }
  if (result.challenge_id !== challenge.challenge_id) {
    throw new VerificationError('challenge_id does not match the challenge');
  }
  if (result.signature_algorithm !== 'SHA256withRSA') {
    throw new VerificationError(`unsupported signature algorithm ${result.signature_algorithm}`);
  }
  const der = decodeBase64(result.certificate, 'certificate');
  let certificate;
  try {
    certificate = new crypto.X509Certificate(der);
  } catch {
    throw new VerificationError('certificate is not a valid X.509 certificate');
  }
  const thumbprint = sha256Hex(der);
  if (thumbprint !== challenge.certificate_id.toLowerCase()) {
    throw new VerificationError('certificate is not the one the ticket was issued for');
  }
  if (now < new Date(certificate.validFrom) || now > new Date(certificate.validTo)) {
    throw new VerificationError('certificate is not valid at this time');
  }
  if (certificate.publicKey.asymmetricKeyType !== 'rsa') {
    throw new VerificationError('certificate does not hold an RSA key');
  }
  const dtbs = buildDTBS(challenge);
  if (result.dtbs_hash !== sha256Hex(dtbs)) {
    throw new VerificationError('dtbs_hash does not match the challenge');
  }
  const signature = decodeBase64(result.signature, 'signature');
  const valid = crypto.verify('sha256', dtbs,
    { key: certificate.publicKey, padding: crypto.constants.RSA_PKCS1_PADDING }, signature);
  if (!valid) throw new VerificationError('signature does not verify over the challenge');
  return {
    certificate_sha256: thumbprint,
    subject: certificate.subject,
    serial_number: certificate.serialNumber,
    signed_at: result.signed_at,
  };
}
