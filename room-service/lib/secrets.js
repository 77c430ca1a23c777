// Codes, keys, tokens and password hashes. Every secret comparison goes through
// digests of equal length, so its time does not depend on where the texts differ.
import crypto from 'node:crypto';

export const CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

export function randomCode() {
  let code = '';
  for (let i = 0; i < 6; i++) code += CODE_ALPHABET[crypto.randomInt(CODE_ALPHABET.length)];
  return code;
}

// The same rule the sender applies: six characters of the alphabet, any case.
export function normalizeCode(text) {
  if (typeof text !== 'string' || text.length !== 6) return null;
  const upper = text.toUpperCase();
  for (const ch of upper) if (!CODE_ALPHABET.includes(ch)) return null;
  return upper;
}

// 32 random bytes in unpadded URL-safe Base64: 43 characters.
export function randomSecret() {
  return crypto.randomBytes(32).toString('base64url');
}

export function randomId() {
  return crypto.randomBytes(6).toString('base64url');
}

export function digestHex(text) {
  return crypto.createHash('sha256').update(String(text), 'utf8').digest('hex');
}

// Compares a presented secret with the hex digest of the stored one.
export function matchesDigest(presented, storedHex) {
  if (typeof presented !== 'string' || presented === '' || typeof storedHex !== 'string' || storedHex.length !== 64) {
    return false;
  }
  return crypto.timingSafeEqual(Buffer.from(digestHex(presented), 'hex'), Buffer.from(storedHex, 'hex'));
}

export function safeEqual(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  return matchesDigest(a, digestHex(b));
}

// scrypt runs on libuv's small thread pool: a few at a time, a short queue, and past
// that the caller is told to come back, so a burst cannot stall every other request.
export class Gate {
  constructor(concurrency, queue) {
    this.concurrency = concurrency;
    this.queueLimit = queue;
    this.running = 0;
    this.waiting = [];
  }

  // Resolves with fn's result, or with undefined at once when the queue is full.
  async run(fn) {
    if (this.running >= this.concurrency) {
      if (this.waiting.length >= this.queueLimit) return undefined;
      await new Promise((resolve) => this.waiting.push(resolve));
    } else {
      this.running += 1;
    }
    try { return await fn(); } finally {
      const next = this.waiting.shift();
      if (next) next(); else this.running -= 1;
    }
  }
}

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };

function scrypt(password, salt, { N, r, p, keylen }) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(String(password).normalize('NFC'), salt, keylen, { N, r, p, maxmem: 64 * 1024 * 1024 },
      (err, key) => (err ? reject(err) : resolve(key)));
  });
}

// "scrypt$N$r$p$salt$hash" (Base64): what the configuration and the rooms store.
export async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(password, salt, SCRYPT);
  return ['scrypt', SCRYPT.N, SCRYPT.r, SCRYPT.p, salt.toString('base64'), key.toString('base64')].join('$');
}

export function parsePasswordHash(text) {
  const parts = String(text ?? '').split('$');
  if (parts.length !== 6 || parts[0] !== 'scrypt') return null;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  if (![N, r, p].every(Number.isInteger) || N < 2 || (N & (N - 1)) !== 0 || N > 1 << 20 || r < 1 || r > 32 || p < 1 || p > 16) {
    return null;
  }
  const salt = Buffer.from(parts[4], 'base64');
  const key = Buffer.from(parts[5], 'base64');
  if (salt.length < 8 || key.length < 16) return null;
  return { N, r, p, salt, key };
}

export async function verifyPassword(password, storedText) {
  const stored = parsePasswordHash(storedText);
  if (!stored) return false;
  const key = await scrypt(password, stored.salt, { ...stored, keylen: stored.key.length });
  return crypto.timingSafeEqual(key, stored.key);
}

// coturn's use-auth-secret: the user name is "EXPIRY:NAME", the credential the Base64
// HMAC-SHA1 of that name under the shared secret.
export function turnCredential(secret, username) {
  return crypto.createHmac('sha1', secret).update(username).digest('base64');
}
