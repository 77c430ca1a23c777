// Rooms live in memory only. A room knows its secrets as digests (owner token,
// key) or as an scrypt hash (password), never in the clear.
import { randomCode, randomSecret, digest, hashPassword, verifyPassword } from './secrets.js';

export const MAX_ROOMS = 1000;
const LOCKOUT_MS = 15 * 60 * 1000;

export class Room {
  constructor({ code, ownerToken, key, password, ttlMs }) {
    this.code = code;
    this.ownerDigest = digest(ownerToken);
    this.keyDigest = key ? digest(key) : null;
    this.key = key; // handed out again after a right password
    this.password = password; // { salt, key } or null
    this.createdAt = Date.now();
    this.expiresAt = this.createdAt + ttlMs;
    this.participants = new Map(); // id -> Participant (signaling.js)
    this.wrongPasswords = new Map(); // client address -> { times: [ms], lockedUntil }
    this.expiryTimer = null;
  }

  get locked() { return this.keyDigest !== null; }
}

export class RoomStore {
  constructor({ ttlMs, maxWrongPasswords, createLimitPerHour, onExpire }) {
    this.rooms = new Map();
    this.ttlMs = ttlMs;
    this.maxWrongPasswords = maxWrongPasswords;
    this.createLimitPerHour = createLimitPerHour;
    this.createTimes = new Map(); // client address -> [ms]
    this.onExpire = onExpire;
  }

  get(code) { return this.rooms.get(code) ?? null; }

  // True when this address may create another room now; records the attempt.
  allowCreate(address) {
    if (!this.createLimitPerHour) return true;
    const now = Date.now();
    const times = (this.createTimes.get(address) ?? []).filter((t) => now - t < 3600 * 1000);
    if (times.length >= this.createLimitPerHour) {
      this.createTimes.set(address, times);
      return false;
    }
    times.push(now);
    this.createTimes.set(address, times);
    return true;
  }

  async create(password) {
    let code;
    do { code = randomCode(); } while (this.rooms.has(code));
    const ownerToken = randomSecret();
    const key = password ? randomSecret() : '';
    const hashed = password ? await hashPassword(password) : null;
    // The code was free before the hash; draw again if another request took it meanwhile.
    while (this.rooms.has(code)) code = randomCode();
    const room = new Room({ code, ownerToken, key, password: hashed, ttlMs: this.ttlMs });
    this.rooms.set(code, room);
    room.expiryTimer = setTimeout(() => this.onExpire?.(room), Math.min(this.ttlMs, 2 ** 31 - 1));
    room.expiryTimer.unref?.();
    return { room, ownerToken, key };
  }

  remove(room) {
    if (this.rooms.get(room.code) === room) this.rooms.delete(room.code);
    clearTimeout(room.expiryTimer);
  }

  // 'ok', 'wrong' or 'blocked'. Too many wrong passwords from one address block that
  // address for this room for 15 minutes, right password or not.
  async checkPassword(room, address, password) {
    const now = Date.now();
    const entry = room.wrongPasswords.get(address) ?? { times: [], lockedUntil: 0 };
    if (entry.lockedUntil > now) return 'blocked';
    if (!room.password) return 'ok';
    if (await verifyPassword(password, room.password)) return 'ok';
    entry.times = entry.times.filter((t) => now - t < LOCKOUT_MS);
    entry.times.push(now);
    if (entry.times.length >= this.maxWrongPasswords) {
      entry.lockedUntil = now + LOCKOUT_MS;
      entry.times = [];
    }
    room.wrongPasswords.set(address, entry);
    return 'wrong';
  }

  clear() {
    for (const room of this.rooms.values()) clearTimeout(room.expiryTimer);
    this.rooms.clear();
  }
}
