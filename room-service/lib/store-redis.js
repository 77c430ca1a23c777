// Rooms, participants and short-lived values in Redis, so that any instance serves any
// room: room records and member hashes with expiry, a lock per room for changes to its
// members, and one pub/sub channel per room for what goes to participants held by other
// instances. Each instance keeps a heartbeat; members of an instance that stopped
// beating are pruned by whoever touches their room next, or by the sweep.
import crypto from 'node:crypto';
import { createClient } from '@redis/client';

const LOCK_MS = 5000;
const BEAT_MS = 2000;
const DEAD_MS = 10000;

// Writes the member changes, the room's expiry and the message for other instances in
// one step, and only while this caller still holds the room's lock.
const COMMIT = `
if redis.call('get', KEYS[1]) ~= ARGV[1] then return 0 end
local c = cjson.decode(ARGV[2])
if c.drop then
  redis.call('del', KEYS[2], KEYS[4])
  redis.call('zrem', KEYS[5], ARGV[3])
else
  for id, rec in pairs(c.set) do redis.call('hset', KEYS[2], id, rec) end
  for _, id in ipairs(c.del) do redis.call('hdel', KEYS[2], id) end
  if c.at > 0 then
    redis.call('pexpireat', KEYS[4], c.at)
    if redis.call('hlen', KEYS[2]) > 0 then redis.call('pexpireat', KEYS[2], c.at) end
  end
end
if c.msg ~= '' then redis.call('publish', KEYS[3], c.msg) end
redis.call('del', KEYS[1])
return 1`;

const UNLOCK = `if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0`;

export class RedisStore {
  constructor({ url, prefix = 'tz:', instance, emptyRoomMs, log }) {
    this.url = url;
    this.p = prefix;
    this.instance = instance;
    this.emptyRoomMs = emptyRoomMs;
    this.log = log;
    this.handlers = new Map(); // channel -> handler
    this.dead = new Set();
    this.healthy = false;
  }

  get shared() { return true; }

  async start() {
    const reconnectStrategy = (retries) => Math.min(100 * 2 ** retries, 2000);
    this.client = createClient({ url: this.url, socket: { reconnectStrategy, connectTimeout: 3000 } });
    this.sub = this.client.duplicate();
    let lastError = '';
    for (const c of [this.client, this.sub]) {
      c.on('error', (err) => {
        const text = String(err?.code ?? err?.message ?? err);
        if (text !== lastError) this.log('redis.error', { error: text });
        lastError = text;
        this.healthy = false;
      });
      c.on('ready', () => { lastError = ''; this.healthy = true; });
    }
    await this.client.connect();
    await this.sub.connect();
    this.healthy = true;
    await this.beat();
    this.beater = setInterval(() => { this.beat().catch(() => {}); }, BEAT_MS);
    this.beater.unref();
  }

  async close({ leave = true } = {}) {
    clearInterval(this.beater);
    try {
      if (leave) await this.client.sendCommand(['ZREM', `${this.p}instances`, this.instance]);
    } catch { /* Redis gone: the others prune us */ }
    await Promise.allSettled([this.sub.quit?.() ?? this.sub.close(), this.client.quit?.() ?? this.client.close()]);
  }

  // An instance is dead once its heartbeat is old; one not seen yet is taken as alive.
  isAlive(inst) { return inst === this.instance || !this.dead.has(inst); }

  async beat() {
    const now = Date.now();
    await this.client.sendCommand(['ZADD', `${this.p}instances`, String(now), this.instance]);
    this.dead = new Set(await this.client.sendCommand(['ZRANGEBYSCORE', `${this.p}instances`, '-inf', `(${now - DEAD_MS}`]));
  }

  // Rooms that dead instances held members in; the caller prunes them, then forgets them.
  async roomsOfDeadInstances() {
    const found = [];
    for (const inst of this.dead) {
      const codes = await this.client.sendCommand(['SMEMBERS', `${this.p}inst:${inst}:rooms`]);
      found.push({ inst, codes });
    }
    return found;
  }

  async forgetInstance(inst) {
    await this.client.sendCommand(['DEL', `${this.p}inst:${inst}:rooms`]);
    await this.client.sendCommand(['ZREM', `${this.p}instances`, inst]);
  }

  async noteRoom(code) {
    await this.client.sendCommand(['SADD', `${this.p}inst:${this.instance}:rooms`, code]);
    await this.client.sendCommand(['PEXPIRE', `${this.p}inst:${this.instance}:rooms`, String(21 * 86400 * 1000)]);
  }

  async createRoom(room) {
    const at = Math.min(room.expiresAt, Date.now() + this.emptyRoomMs);
    const ok = await this.client.sendCommand(['SET', `${this.p}room:${room.code}`, JSON.stringify(room), 'NX', 'PXAT', String(at)]);
    if (ok !== 'OK') return false;
    await this.client.sendCommand(['ZADD', `${this.p}rooms`, String(room.expiresAt), room.code]);
    return true;
  }

  async getRoom(code) {
    const text = await this.client.sendCommand(['GET', `${this.p}room:${code}`]);
    return text ? JSON.parse(text) : null;
  }

  async roomCount() {
    const key = `${this.p}rooms`;
    await this.client.sendCommand(['ZREMRANGEBYSCORE', key, '-inf', String(Date.now())]);
    return Number(await this.client.sendCommand(['ZCARD', key]));
  }

  // Drops listed rooms whose records expired early (nobody in them); returns the rest.
  async liveCodes() {
    const key = `${this.p}rooms`;
    const codes = await this.client.sendCommand(['ZRANGEBYSCORE', key, String(Date.now()), '+inf']);
    if (codes.length === 0) return [];
    const texts = await this.client.sendCommand(['MGET', ...codes.map((c) => `${this.p}room:${c}`)]);
    const gone = codes.filter((c, i) => !texts[i]);
    if (gone.length) await this.client.sendCommand(['ZREM', key, ...gone]);
    return codes.filter((c, i) => texts[i]);
  }

  async prunedRoomCount() {
    return (await this.liveCodes()).length;
  }

  async listRooms() {
    const out = [];
    for (const code of await this.liveCodes()) {
      const [text, hash] = await Promise.all([
        this.client.sendCommand(['GET', `${this.p}room:${code}`]),
        this.client.sendCommand(['HGETALL', `${this.p}members:${code}`]),
      ]);
      if (!text) continue;
      out.push({ room: JSON.parse(text), members: Object.values(hashObject(hash)).map((t) => JSON.parse(t)) });
    }
    return out;
  }

  async lock(code) {
    const key = `${this.p}lock:${code}`;
    const token = crypto.randomBytes(12).toString('base64url');
    const deadline = Date.now() + LOCK_MS;
    for (let wait = 1; ; wait = Math.min(wait * 2, 20)) {
      const ok = await this.client.sendCommand(['SET', key, token, 'NX', 'PX', String(LOCK_MS)]);
      if (ok === 'OK') return token;
      if (Date.now() > deadline) throw new Error('room lock timed out');
      await new Promise((r) => setTimeout(r, wait));
    }
  }

  // As MemoryStore.updateMembers; `isLocal(id)` tells which deliveries stay here.
  async updateMembers(code, fn, isLocal) {
    const token = await this.lock(code);
    let committed = false;
    try {
      const [text, hash] = await Promise.all([
        this.client.sendCommand(['GET', `${this.p}room:${code}`]),
        this.client.sendCommand(['HGETALL', `${this.p}members:${code}`]),
      ]);
      const room = text ? JSON.parse(text) : null;
      const before = hashObject(hash);
      const members = new Map(Object.entries(before).map(([id, t]) => [id, JSON.parse(t)]));
      const out = { d: [], close: [] };
      const r = (room ? fn(room, members, out) : fn(null, new Map(), out)) ?? {};
      const set = {};
      const del = [];
      if (room) {
        for (const [id, rec] of members) {
          const t = JSON.stringify(rec);
          if (before[id] !== t) set[id] = t;
        }
        for (const id of Object.keys(before)) if (!members.has(id)) del.push(id);
      }
      const local = { d: out.d.filter(([id]) => isLocal(id)), close: out.close.filter(([id]) => isLocal(id)), end: out.end };
      const remote = { d: out.d.filter(([id]) => !isLocal(id)), close: out.close.filter(([id]) => !isLocal(id)) };
      if (out.end !== undefined) remote.end = out.end;
      const msg = remote.d.length || remote.close.length || remote.end !== undefined ? JSON.stringify(remote) : '';
      const at = room ? (members.size > 0 ? room.expiresAt : Math.min(room.expiresAt, Date.now() + this.emptyRoomMs)) : 0;
      const change = { drop: Boolean(r.drop && room), set, del, at, msg };
      const ok = await this.client.sendCommand(['EVAL', COMMIT, '5',
        `${this.p}lock:${code}`, `${this.p}members:${code}`, `${this.p}ch:${code}`, `${this.p}room:${code}`, `${this.p}rooms`,
        token, JSON.stringify(change), code]);
      if (Number(ok) !== 1) throw new Error('room lock lost');
      committed = true;
      return { result: r.result, local };
    } finally {
      if (!committed) {
        await this.client.sendCommand(['EVAL', UNLOCK, '1', `${this.p}lock:${code}`, token]).catch(() => {});
      }
    }
  }

  async subscribe(code, handler) {
    const channel = `${this.p}ch:${code}`;
    this.handlers.set(channel, handler);
    await this.sub.subscribe(channel, (message) => {
      let msg;
      try { msg = JSON.parse(message); } catch { return; }
      this.handlers.get(channel)?.(msg);
    });
  }

  async unsubscribe(code) {
    const channel = `${this.p}ch:${code}`;
    this.handlers.delete(channel);
    await this.sub.unsubscribe(channel);
  }

  publish(code, msg) {
    return this.client.sendCommand(['PUBLISH', `${this.p}ch:${code}`, JSON.stringify(msg)]);
  }

  async incr(key, ttlMs) {
    const k = `${this.p}kv:${key}`;
    const [n] = await this.client.multi().addCommand(['INCR', k]).addCommand(['PEXPIRE', k, String(ttlMs), 'NX']).exec();
    return Number(n);
  }

  async decr(key) { await this.client.sendCommand(['DECR', `${this.p}kv:${key}`]); }

  async expire(key, ttlMs) { await this.client.sendCommand(['PEXPIRE', `${this.p}kv:${key}`, String(ttlMs)]); }

  async setValue(key, value, ttlMs) {
    await this.client.sendCommand(['SET', `${this.p}kv:${key}`, JSON.stringify(value), 'PX', String(Math.max(1, Math.round(ttlMs)))]);
  }

  async getValue(key) {
    const text = await this.client.sendCommand(['GET', `${this.p}kv:${key}`]);
    return text === null ? null : JSON.parse(text);
  }

  async delValue(key) { await this.client.sendCommand(['DEL', `${this.p}kv:${key}`]); }
}

// HGETALL answers an object in RESP3 and a flat list in RESP2.
function hashObject(reply) {
  if (!Array.isArray(reply)) return reply ?? {};
  const obj = {};
  for (let i = 0; i + 1 < reply.length; i += 2) obj[reply[i]] = reply[i + 1];
  return obj;
}
