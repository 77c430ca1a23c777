// Rooms, participants and short-lived values in this process only: one instance.
// The same interface as the Redis store, so the room logic does not know which it has.
import fs from 'node:fs';

export class MemoryStore {
  // stateFile: where the rooms wait while the process restarts (none: they end with it).
  constructor({ emptyRoomMs, stateFile = '', log = () => {} }) {
    this.emptyRoomMs = emptyRoomMs;
    this.stateFile = stateFile;
    this.log = log;
    this.rooms = new Map(); // code -> { room, members: Map, timer }
    this.values = new Map(); // key -> { value, until }
    this.sweeper = setInterval(() => this.sweep(), 60000);
    this.sweeper.unref();
  }

  get shared() { return false; }

  async start() {
    if (!this.stateFile || !fs.existsSync(this.stateFile)) return;
    let saved = [];
    try { saved = JSON.parse(fs.readFileSync(this.stateFile, 'utf8')); } catch (err) {
      this.log('state.unreadable', { error: String(err.message) });
    }
    const now = Date.now();
    for (const room of Array.isArray(saved) ? saved : []) {
      if (room && typeof room.code === 'string' && room.expiresAt > now) await this.createRoom(room);
    }
    fs.rmSync(this.stateFile, { force: true });
    this.log('state.loaded', { rooms: this.rooms.size });
  }

  async close() {
    clearInterval(this.sweeper);
    for (const entry of this.rooms.values()) clearTimeout(entry.timer);
    if (this.stateFile) {
      // Written aside and moved into place, readable by this user only: the rooms hold
      // their keys and password hashes.
      const tmp = `${this.stateFile}.tmp`;
      fs.writeFileSync(tmp, JSON.stringify([...this.rooms.values()].map((e) => e.room)), { mode: 0o600 });
      fs.renameSync(tmp, this.stateFile);
      this.log('state.saved', { rooms: this.rooms.size });
    }
  }

  isAlive() { return true; }

  // The room goes at its end, or sooner while nobody is in it.
  schedule(entry) {
    clearTimeout(entry.timer);
    const now = Date.now();
    const deadline = entry.members.size > 0 ? entry.room.expiresAt : Math.min(entry.room.expiresAt, now + this.emptyRoomMs);
    entry.timer = setTimeout(() => {
      if (this.rooms.get(entry.room.code) === entry) this.rooms.delete(entry.room.code);
    }, Math.max(0, Math.min(deadline - now, 2 ** 31 - 1)));
    entry.timer.unref();
  }

  async createRoom(room) {
    if (this.rooms.has(room.code)) return false;
    const entry = { room, members: new Map(), timer: null };
    this.rooms.set(room.code, entry);
    this.schedule(entry);
    return true;
  }

  async getRoom(code) { return this.rooms.get(code)?.room ?? null; }

  async roomCount() { return this.rooms.size; }

  async listRooms() {
    return [...this.rooms.values()].map((e) => ({ room: e.room, members: [...e.members.values()] }));
  }

  // fn(room | null, members, out) changes `members` in place and fills `out` with what
  // is to be delivered ({d: [[id, text]], close: [[id, code, reason]], end}); it may
  // return {drop: true} to remove the room. Everything is local here.
  async updateMembers(code, fn) {
    const entry = this.rooms.get(code) ?? null;
    const members = entry ? entry.members : new Map();
    const out = { d: [], close: [] };
    const r = fn(entry?.room ?? null, members, out) ?? {};
    if (entry) {
      if (r.drop) {
        clearTimeout(entry.timer);
        this.rooms.delete(code);
      } else {
        this.schedule(entry);
      }
    }
    return { result: r.result, local: out };
  }

  async subscribe() {}
  async unsubscribe() {}
  publish() {}

  value(key) {
    const v = this.values.get(key);
    if (!v) return null;
    if (v.until <= Date.now()) { this.values.delete(key); return null; }
    return v;
  }

  async incr(key, ttlMs) {
    const v = this.value(key);
    if (v) { v.value += 1; return v.value; }
    this.values.set(key, { value: 1, until: Date.now() + ttlMs });
    return 1;
  }

  async decr(key) {
    const v = this.value(key);
    if (v) v.value -= 1;
  }

  async expire(key, ttlMs) {
    const v = this.value(key);
    if (v) v.until = Date.now() + ttlMs;
  }

  async setValue(key, value, ttlMs) { this.values.set(key, { value, until: Date.now() + ttlMs }); }

  async getValue(key) { return this.value(key)?.value ?? null; }

  async delValue(key) { this.values.delete(key); }

  sweep() {
    const now = Date.now();
    for (const [key, v] of this.values) if (v.until <= now) this.values.delete(key);
  }
}
