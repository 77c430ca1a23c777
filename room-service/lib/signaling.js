// Service side of the room signaling: one WebSocket per participant at /ws?code=,
// JSON text messages typed by `t`. Membership lives in the store (this process, or
// Redis shared by every instance); each instance holds its own sockets and hands what
// goes to another instance's participant to the store's room channel.
import { WebSocketServer } from 'ws';
import { randomId, matchesDigest } from './secrets.js';

export const MAX_APPS = 6;
export const MAX_PUBLISHERS = 6;
export const MAX_CONNECTIONS_PER_ROOM = 100;
const MAX_MESSAGE_BYTES = 65536;
const MAX_NAME_CHARS = 64;
const MAX_SELF_CHARS = 64;
const MAX_QUEUED = 200;

// Only these travel from one participant to another; everything else a client sends
// with a `to` is ignored, so nobody can forge room events for someone else.
const RELAYED = new Set(['offer', 'answer', 'cand', 'aud', 'q']);

class Bucket {
  constructor(rate, burst) { this.rate = rate; this.burst = burst; this.level = burst; this.at = Date.now(); }
  take(n) {
    const now = Date.now();
    this.level = Math.min(this.burst, this.level + ((now - this.at) / 1000) * this.rate);
    this.at = now;
    if (this.level < n) return false;
    this.level -= n;
    return true;
  }
}

export class Participant {
  constructor(ws, code, { address, origin, config }) {
    this.id = '';
    this.ws = ws;
    this.code = code;
    this.room = null;
    this.owner = false;
    this.address = address;
    this.origin = origin;
    this.kind = '';
    this.name = '';
    this.self = '';
    this.tab = '';
    this.joined = false;
    this.gone = false;
    this.silenced = false;
    this.alive = true;
    this.connectedAt = Date.now();
    this.chain = Promise.resolve();
    this.queued = 0;
    this.early = [];
    this.messages = new Bucket(config.messagesPerSecond, config.messageBurst);
    this.bytes = new Bucket(config.bytesPerSecond, config.bytesBurst);
  }

  record(instance) {
    return {
      id: this.id, kind: this.kind, name: this.name, self: this.self, tab: this.tab, owner: this.owner, publisher: false,
      inst: instance, addr: this.address, at: this.connectedAt,
    };
  }
}

function cleanText(value, max) {
  if (typeof value !== 'string') return '';
  // Control characters would only garble logs and labels.
  const chars = [...value.replace(/[\u0000-\u001f\u007f]/g, '').trim()];
  return chars.slice(0, max).join('');
}

const PONG = '{"t":"pong"}';
const sameSelf = (a, b) => a.self !== '' && a.self === b.self;
const text = (obj) => JSON.stringify(obj);

function pubText(pub, to) {
  const msg = { t: 'pub', id: pub.id, name: pub.name };
  // Lets a viewer tab know which screen is its own sender's (it gets no offer from it).
  if (to.kind === 'web' && sameSelf(pub, to)) msg.own = true;
  return text(msg);
}

// Takes a member out and tells the others: `left` to publishers for a viewer, `unpub`
// to everyone for a publisher.
function removeMember(members, rec, out) {
  members.delete(rec.id);
  for (const o of members.values()) {
    if (rec.kind === 'web' && o.publisher && !sameSelf(rec, o)) out.d.push([o.id, text({ t: 'left', id: rec.id })]);
    if (rec.publisher) out.d.push([o.id, text({ t: 'unpub', id: rec.id })]);
  }
}

export class Signaling {
  constructor({ store, config, log, switches = null, instance, onMiss }) {
    this.store = store;
    this.config = config;
    this.log = log;
    this.switches = switches; // test mode's switches (welcome v, ...), else null
    this.instance = instance;
    this.onMiss = onMiss ?? (() => {});
    this.local = new Map(); // id -> Participant on this instance
    this.rooms = new Map(); // code -> { members: Set<Participant>, timer, subscribed: Promise }
    this.pending = 0;
    this.pendingBy = new Map(); // address -> sockets before hello
    this.openBy = new Map(); // address -> sockets
    this.draining = false;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false, clientTracking: false });
    this.heartbeat = setInterval(() => this.beat(), config.heartbeatSeconds * 1000);
    this.heartbeat.unref();
    if (store.shared) {
      this.sweeper = setInterval(() => { this.sweepDead().catch(() => {}); }, 5000);
      this.sweeper.unref();
    }
  }

  // Cheap refusals before the handshake: how many sockets this address already holds.
  admits(address) {
    if ((this.openBy.get(address) ?? 0) >= this.config.connectionsPerAddress) return false;
    if ((this.pendingBy.get(address) ?? 0) >= this.config.pendingPerAddress) return false;
    return this.pending < this.config.maxPending;
  }

  handleUpgrade(req, socket, head, info) {
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      this.accept(ws, info).catch((err) => {
        this.log('ws.error', { error: String(err?.message ?? err) });
        ws.close(1011, 'erro');
      });
    });
  }

  isLocal = (id) => this.local.has(id);

  count(map, address, delta) {
    const n = (map.get(address) ?? 0) + delta;
    if (n <= 0) map.delete(address); else map.set(address, n);
  }

  async accept(ws, { code, token, address, origin }) {
    const p = new Participant(ws, code, { address, origin, config: this.config });
    do { p.id = randomId(); } while (this.local.has(p.id));
    this.local.set(p.id, p);
    this.count(this.openBy, address, 1);
    this.count(this.pendingBy, address, 1);
    this.pending += 1;
    p.pendingCounted = true;
    ws.on('error', () => {});
    ws.on('pong', () => { p.alive = true; });
    ws.on('close', () => { this.onClose(p); });
    ws.on('message', (data, isBinary) => this.onRaw(p, data, isBinary));
    p.helloTimer = setTimeout(() => { if (!p.joined) this.closeSocket(p, 1008, 'hello'); }, this.config.helloSeconds * 1000);
    p.helloTimer.unref();
    // Messages wait behind the room's lookup.
    p.chain = this.lookUp(p, token);
    await p.chain;
  }

  async lookUp(p, token) {
    const room = p.code ? await this.store.getRoom(p.code) : null;
    if (p.gone) return;
    if (!room) {
      // A room that ended or never existed: same answer as an ended room.
      this.onMiss(p.address);
      this.sendTo(p, text({ t: 'closed', by: 'gone' }));
      this.closeSocket(p, 1000, 'closed');
      return;
    }
    p.room = room;
    p.owner = token !== '' && matchesDigest(token, room.ownerDigest);
    await this.enterRoom(p);
  }

  // Holds the room's channel while this instance has someone in it.
  async enterRoom(p) {
    let entry = this.rooms.get(p.code);
    if (!entry) {
      entry = { members: new Set(), timer: null, subscribed: null };
      this.rooms.set(p.code, entry);
      entry.subscribed = this.store.subscribe(p.code, (msg) => this.applyLocal(p.code, msg));
      const left = p.room.expiresAt - Date.now();
      entry.timer = setTimeout(() => { this.endRoom(p.code, 'expired').catch(() => {}); }, Math.max(0, Math.min(left, 2 ** 31 - 1)));
      entry.timer.unref();
      if (this.store.shared) this.store.noteRoom(p.code).catch(() => {});
    }
    entry.members.add(p);
    await entry.subscribed;
  }

  leaveRoom(p) {
    const entry = this.rooms.get(p.code);
    if (!entry || !entry.members.delete(p)) return;
    if (entry.members.size === 0) {
      clearTimeout(entry.timer);
      this.rooms.delete(p.code);
      this.store.unsubscribe(p.code).catch(() => {});
    }
  }

  onRaw(p, data, isBinary) {
    if (p.gone) return;
    // Per-socket rates: a client that floods is closed, not queued.
    if (!p.messages.take(1) || !p.bytes.take(data.length) || p.queued >= MAX_QUEUED) {
      this.log('ws.flood', { addr: p.address, code: p.code });
      this.closeSocket(p, 1008, 'rate');
      return;
    }
    if (isBinary || p.silenced) return;
    let msg;
    try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
    if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
    // Relays and pings of a joined participant with nothing in progress are handled at
    // once; anything else waits its turn behind the room changes before it.
    if (p.queued === 0 && p.joined && (msg.t === 'ping' || (RELAYED.has(msg.t) && typeof msg.to === 'string'))) {
      if (msg.t === 'ping') this.sendTo(p, PONG); else this.relay(p, msg);
      return;
    }
    p.queued += 1;
    p.chain = p.chain.then(async () => {
      try {
        if (!p.gone) await this.onMessage(p, msg);
      } catch (err) {
        this.log('ws.error', { addr: p.address, error: String(err?.message ?? err) });
        this.closeSocket(p, 1011, 'erro');
      } finally {
        p.queued -= 1;
      }
    });
  }

  async onMessage(p, msg) {
    const t = msg.t;
    if (t === 'ping') { this.sendTo(p, PONG); return; }
    if (!p.room) return;
    if (!p.joined) {
      if (t === 'hello' && !p.helloSeen) { p.helloSeen = true; await this.hello(p, msg); }
      return;
    }
    if (t === 'publish') { await this.publish(p); return; }
    if (t === 'kick') { if (p.owner && typeof msg.to === 'string') await this.removeParticipant(p.code, msg.to, 'owner', p.id); return; }
    if (t === 'end') { if (p.owner) await this.endRoom(p.code, 'owner'); return; }
    if (RELAYED.has(t) && typeof msg.to === 'string') this.relay(p, msg);
  }

  async update(code, fn) {
    const { result, local } = await this.store.updateMembers(code, (room, members, out) => {
      if (room) this.pruneDead(members, out);
      return fn(room, members, out);
    }, this.isLocal);
    this.applyLocal(code, local);
    return result;
  }

  // Members of instances that stopped without saying goodbye.
  pruneDead(members, out) {
    for (const rec of [...members.values()]) if (!this.store.isAlive(rec.inst)) removeMember(members, rec, out);
  }

  async hello(p, msg) {
    const config = this.config;
    p.kind = msg.kind === 'exe' ? 'exe' : 'web';
    // A browser page (it always sends Origin) is a viewer unless its origin may host apps.
    if (p.kind === 'exe' && p.origin && !(this.switches?.appOrigins ?? config.appOrigins).includes(p.origin)) p.kind = 'web';
    p.name = cleanText(msg.name, MAX_NAME_CHARS) || 'Visitante';
    p.self = cleanText(msg.self, MAX_SELF_CHARS);
    // The viewer page's tab (kept across reloads of that tab), so a kick can keep it out.
    p.tab = p.kind === 'web' ? cleanText(msg.tab, MAX_SELF_CHARS) : '';
    if (p.room.keyDigest && !matchesDigest(msg.key, p.room.keyDigest)) {
      this.sendTo(p, text({ t: 'locked' }));
      this.closeSocket(p, 1000, 'locked');
      return;
    }
    const keys = [];
    if (p.kind === 'exe' && p.self) keys.push(`ban:${p.code}:s:${p.self}`);
    if (p.tab) keys.push(`ban:${p.code}:t:${p.tab}`);
    if (!p.owner && keys.length > 0 && config.kickBanSeconds > 0) {
      const bans = await Promise.all(keys.map((k) => this.store.getValue(k)));
      const by = bans.find((b) => b !== null);
      if (by !== undefined) {
        this.sendTo(p, text(by ? { t: 'kicked', by } : { t: 'kicked' }));
        this.closeSocket(p, 1000, 'kicked');
        return;
      }
    }
    const result = await this.update(p.code, (room, members, out) => {
      if (!room) return { result: 'gone' };
      if (members.size >= MAX_CONNECTIONS_PER_ROOM) return { result: 'full' };
      if (p.kind === 'exe' && p.self !== '') {
        // The same app run coming back (its run identifier is in every hello): its old
        // connection may not have noticed it is dead yet, so it goes now. Only a
        // connection with the old one's rights may take its place.
        const old = [...members.values()].find((o) => o.kind === 'exe' && o.self === p.self);
        if (old && old.owner && !p.owner) p.self = '';
        else if (old) {
          removeMember(members, old, out);
          out.close.push([old.id, 1000, 'replaced']);
        }
      }
      if (p.kind === 'exe' && [...members.values()].filter((o) => o.kind === 'exe').length >= MAX_APPS) return { result: 'full' };
      const rec = p.record(this.instance);
      if (p.kind === 'web') {
        for (const pub of members.values()) {
          if (pub.publisher && !sameSelf(rec, pub)) out.d.push([pub.id, text({ t: 'joined', id: rec.id, name: rec.name })]);
        }
      }
      const pubs = [...members.values()].filter((o) => o.publisher).map((o) => pubText(o, rec));
      members.set(rec.id, rec);
      return { result: { pubs } };
    });
    if (p.gone) {
      // It went away while it was being let in: take it out again.
      if (result?.pubs) {
        await this.update(p.code, (room, members, out) => {
          const rec = room && members.get(p.id);
          if (rec) removeMember(members, rec, out);
          return {};
        });
      }
      return;
    }
    if (result === 'gone') {
      this.sendTo(p, text({ t: 'closed', by: 'gone' }));
      this.closeSocket(p, 1000, 'closed');
      return;
    }
    if (result === 'full') {
      this.sendTo(p, text({ t: 'full' }));
      this.closeSocket(p, 1000, 'full');
      return;
    }
    p.joined = true;
    this.unpend(p);
    clearTimeout(p.helloTimer);
    this.log('participant.joined', { code: p.code, id: p.id, kind: p.kind, owner: p.owner, addr: p.address });
    const v = this.switches?.welcomeV ?? '2';
    // `v` is kept as JSON text so tests can make the service say 2.0 as well as 2.
    this.sendTo(p, `{"t":"welcome","id":${JSON.stringify(p.id)},"owner":${p.owner ? 'true' : 'false'},"v":${v}}`);
    for (const pub of result.pubs) this.sendTo(p, pub);
    for (const early of p.early.splice(0)) this.sendTo(p, early);
  }

  async publish(p) {
    // Screens come from apps; the viewer page only watches.
    if (p.kind !== 'exe') return;
    const result = await this.update(p.code, (room, members, out) => {
      const me = room && members.get(p.id);
      if (!me) return {};
      if (me.publisher) { out.d.push([p.id, pubText(me, me)]); return {}; }
      if ([...members.values()].filter((o) => o.publisher).length >= MAX_PUBLISHERS) {
        out.d.push([p.id, text({ t: 'pubfull' })]);
        return {};
      }
      me.publisher = true;
      for (const o of members.values()) out.d.push([o.id, pubText(me, o)]);
      for (const v of members.values()) {
        if (v.kind === 'web' && v.id !== me.id && !sameSelf(v, me)) out.d.push([me.id, text({ t: 'joined', id: v.id, name: v.name })]);
      }
      return { result: 'published' };
    });
    if (result === 'published') this.log('participant.published', { code: p.code, id: p.id });
  }

  relay(p, msg) {
    if (msg.to === p.id) return;
    const out = { ...msg, from: p.id };
    delete out.to;
    const target = this.local.get(msg.to);
    if (target) {
      if (target.code === p.code && target.joined) this.sendTo(target, text(out));
      return;
    }
    if (this.store.shared) this.store.publish(p.code, { d: [[msg.to, text(out)]] })?.catch?.(() => {});
  }

  // Removes one participant with `kicked`; `by` "owner" or "admin" keeps that app run or
  // viewer tab out of the room for a while, so that a reconnection or a reload does not
  // bring it straight back. Others at the same address (a household behind one router)
  // may still come in.
  async removeParticipant(code, id, by, exceptId = null, { ban = true } = {}) {
    let banned = null;
    const result = await this.update(code, (room, members, out) => {
      const rec = room && members.get(id);
      if (!rec || rec.id === exceptId) return { result: false };
      removeMember(members, rec, out);
      out.d.push([rec.id, text(by ? { t: 'kicked', by } : { t: 'kicked' })]);
      out.close.push([rec.id, 1000, 'kicked']);
      banned = rec;
      return { result: true };
    });
    if (result && ban && banned && this.config.kickBanSeconds > 0 && !banned.owner) {
      const ms = this.config.kickBanSeconds * 1000;
      if (banned.kind === 'exe' && banned.self) await this.store.setValue(`ban:${code}:s:${banned.self}`, by ?? '', ms);
      if (banned.tab) await this.store.setValue(`ban:${code}:t:${banned.tab}`, by ?? '', ms);
    }
    if (result) this.log('participant.removed', { code, id, by: by ?? '' });
    return result;
  }

  // Ends the room for everyone on every instance; `by` "" sends `closed` without it.
  async endRoom(code, by) {
    const ended = await this.update(code, (room, members, out) => {
      out.end = by;
      members.clear();
      return { result: Boolean(room), drop: true };
    });
    if (ended) this.log('room.ended', { code, by: by ?? '' });
    return ended;
  }

  // What the store hands this instance: texts for its participants, sockets to close,
  // the end of a room.
  applyLocal(code, msg) {
    for (const [id, t] of msg.d ?? []) {
      const p = this.local.get(id);
      if (!p || p.code !== code) continue;
      if (p.joined) this.sendTo(p, t); else p.early.push(t);
    }
    for (const [id, closeCode, reason] of msg.close ?? []) {
      const p = this.local.get(id);
      if (p && p.code === code) {
        p.departed = true;
        if (reason === 'replaced') {
          if (this.gone(p)) this.afterGone(p, false);
          p.ws.terminate();
        } else {
          this.closeSocket(p, closeCode, reason);
        }
      }
    }
    if (msg.end !== undefined) {
      const entry = this.rooms.get(code);
      for (const p of [...(entry?.members ?? [])]) {
        p.departed = true;
        this.sendTo(p, text(msg.end ? { t: 'closed', by: msg.end } : { t: 'closed' }));
        this.closeSocket(p, 1000, 'closed');
      }
    }
  }

  sendTo(p, t) {
    if (p.silenced || p.gone) return;
    this.sendRaw(p, t);
  }

  sendRaw(p, t) {
    const ws = p.ws;
    if (ws.readyState !== ws.OPEN) return;
    // A client that does not read: drop it rather than hold what it does not take.
    if (ws.bufferedAmount > this.config.maxBufferedBytes) {
      this.log('ws.slow', { addr: p.address, code: p.code, buffered: ws.bufferedAmount });
      ws.terminate();
      return;
    }
    ws.send(t);
  }

  unpend(p) {
    if (!p.pendingCounted) return;
    p.pendingCounted = false;
    this.pending -= 1;
    this.count(this.pendingBy, p.address, -1);
  }

  gone(p) {
    if (p.gone) return false;
    p.gone = true;
    clearTimeout(p.helloTimer);
    this.unpend(p);
    this.local.delete(p.id);
    this.count(this.openBy, p.address, -1);
    return true;
  }

  // Out of the room at once (so the others are told now); the socket closes after
  // whatever was queued for it.
  closeSocket(p, code, reason) {
    const wasJoined = p.joined && !p.departed;
    if (this.gone(p)) this.afterGone(p, wasJoined);
    try { p.ws.close(code, reason); } catch { p.ws.terminate(); }
  }

  onClose(p) {
    const wasJoined = p.joined && !p.departed;
    if (this.gone(p)) this.afterGone(p, wasJoined);
  }

  afterGone(p, wasJoined) {
    const done = wasJoined ? this.update(p.code, (room, members, out) => {
      const rec = room && members.get(p.id);
      if (rec) removeMember(members, rec, out);
      return {};
    }).then(() => this.log('participant.left', { code: p.code, id: p.id })) : Promise.resolve();
    p.departure = done.catch((err) => this.log('ws.error', { error: String(err?.message ?? err) })).finally(() => this.leaveRoom(p));
    return p.departure;
  }

  find(id) { return this.local.get(id) ?? null; }

  beat() {
    for (const p of this.local.values()) {
      if (p.silenced) continue;
      if (!p.alive) { p.ws.terminate(); continue; }
      p.alive = false;
      try { p.ws.ping(); } catch { /* closing already */ }
    }
  }

  async sweepDead() {
    for (const { inst, codes } of await this.store.roomsOfDeadInstances()) {
      for (const code of codes) await this.update(code, () => ({}));
      await this.store.forgetInstance(inst);
      this.log('instance.pruned', { dead: inst });
    }
  }

  // Stops taking sockets, tells the rooms these participants left, and closes them
  // with 1001 so that clients reconnect (to another instance); the rooms stay.
  async drain() {
    this.draining = true;
    const all = [...this.local.values()];
    const departures = [];
    for (const p of all) {
      const wasJoined = p.joined && !p.departed;
      if (this.gone(p)) departures.push(this.afterGone(p, wasJoined));
      try { p.ws.close(1001, 'restart'); } catch { p.ws.terminate(); }
    }
    await Promise.allSettled(departures);
    return all.length;
  }

  close() {
    clearInterval(this.heartbeat);
    clearInterval(this.sweeper);
    for (const p of this.local.values()) p.ws.terminate();
    for (const entry of this.rooms.values()) clearTimeout(entry.timer);
    this.wss.close();
  }
}
