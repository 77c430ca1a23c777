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

export function digest(text) {
  return crypto.createHash('sha256').update(String(text), 'utf8').digest();
}

// Compares a presented secret with the digest of the stored one.
export function matchesDigest(presented, storedDigest) {
  if (typeof presented !== 'string' || presented === '' || !storedDigest) return false;
  return crypto.timingSafeEqual(digest(presented), storedDigest);
}

export function safeEqual(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  return crypto.timingSafeEqual(digest(a), digest(b));
}

const SCRYPT_KEYLEN = 32;

export function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  return new Promise((resolve, reject) => {
    crypto.scrypt(password.normalize('NFC'), salt, SCRYPT_KEYLEN, (err, key) => {
      if (err) reject(err); else resolve({ salt, key });
    });
  });
}

export function verifyPassword(password, stored) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(String(password).normalize('NFC'), stored.salt, SCRYPT_KEYLEN, (err, key) => {
      if (err) reject(err); else resolve(crypto.timingSafeEqual(key, stored.key));
    });
  });
}
