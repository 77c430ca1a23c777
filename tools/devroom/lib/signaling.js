// Service side of the room signaling: one WebSocket per participant at /ws?code=,
// JSON text messages typed by `t`.
import { WebSocketServer } from 'ws';
import { randomId, matchesDigest, normalizeCode } from './secrets.js';

export const MAX_APPS = 6;
export const MAX_PUBLISHERS = 6;
export const MAX_CONNECTIONS_PER_ROOM = 100;
const MAX_MESSAGE_BYTES = 65536;
const HELLO_TIMEOUT_MS = 15000;
const HEARTBEAT_MS = 30000;
const MAX_NAME_CHARS = 64;
const MAX_SELF_CHARS = 64;

// Only these travel from one participant to another; everything else a client sends
// with a `to` is ignored, so nobody can forge room events for someone else.
const RELAYED = new Set(['offer', 'answer', 'cand', 'aud', 'q']);

export class Participant {
  constructor(ws, room, { owner, address }) {
    this.id = '';
    this.ws = ws;
    this.room = room;
    this.owner = owner;
    this.address = address;
    this.kind = '';
    this.name = '';
    this.self = '';
    this.joined = false; // hello accepted, welcome sent
    this.gone = false; // out of the room; its connection may still be closing
    this.publisher = false;
    this.silenced = false;
    this.alive = true;
    this.connectedAt = Date.now();
  }

  get viewer() { return this.kind === 'web'; }

  describe() {
    return {
      id: this.id, kind: this.kind, name: this.name, self: this.self, owner: this.owner,
      publisher: this.publisher, silenced: this.silenced, joined: this.joined,
      connectedAt: this.connectedAt,
    };
  }
}

function cleanText(value, max) {
  if (typeof value !== 'string') return '';
  // Control characters would only garble logs and labels.
  const chars = [...value.replace(/[\u0000-\u001f\u007f]/g, '').trim()];
  return chars.slice(0, max).join('');
}

export class Signaling {
  // state: the shared switches of the service (welcome version, refusal, ...).
  constructor({ store, state, log }) {
    this.store = store;
    this.state = state;
    this.log = log;
    this.byId = new Map(); // id -> Participant, across rooms
    this.wss = new WebSocketServer({
      noServer: true, maxPayload: MAX_MESSAGE_BYTES, perMessageDeflate: false, clientTracking: true,
    });
    this.heartbeat = setInterval(() => this.beat(), HEARTBEAT_MS);
    this.heartbeat.unref();
  }

  handleUpgrade(req, socket, head, url) {
    if (this.state.refuseUpgrades) {
      const status = this.state.refuseStatus;
      socket.end(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      return;
    }
    if (!url.searchParams.has('code')) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const code = normalizeCode(url.searchParams.get('code'));
    const token = url.searchParams.get('token') ?? '';
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, req, code, token));
  }

  accept(ws, req, code, token) {
    const room = code ? this.store.get(code) : null;
    ws.on('error', () => {});
    if (!room) {
      // A room that ended or never existed: same answer as an ended room.
      ws.send(JSON.stringify({ t: 'closed', by: 'gone' }));
      ws.close(1000, 'closed');
      return;
    }
    if (room.participants.size >= MAX_CONNECTIONS_PER_ROOM) {
      ws.send(JSON.stringify({ t: 'full' }));
      ws.close(1000, 'full');
      return;
    }
    const p = new Participant(ws, room, {
      owner: token !== '' && matchesDigest(token, room.ownerDigest),
      address: req.socket.remoteAddress ?? '',
    });
    do { p.id = randomId(); } while (this.byId.has(p.id));
    this.byId.set(p.id, p);
    room.participants.set(p.id, p);
    const helloTimer = setTimeout(() => { if (!p.joined) ws.close(1008, 'hello'); }, HELLO_TIMEOUT_MS);
    helloTimer.unref();
    ws.on('pong', () => { p.alive = true; });
    ws.on('message', (data, isBinary) => {
      if (isBinary || p.silenced || p.gone) return;
      let msg;
      try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
      if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return;
      try { this.onMessage(p, msg); } catch (err) { this.log(`signaling: ${err.stack ?? err}`); }
    });
    ws.on('close', () => {
      clearTimeout(helloTimer);
      this.depart(p);
    });
  }

  send(p, obj) {
    if (p.silenced) return;
    this.sendRaw(p, JSON.stringify(obj));
  }

  sendRaw(p, text) {
    if (p.ws.readyState === p.ws.OPEN) p.ws.send(text);
  }

  members(room) {
    return [...room.participants.values()].filter((p) => p.joined);
  }

  // A viewer tab opened by a sender itself (same `self`) is not announced to it.
  sameSelf(a, b) { return a.self !== '' && a.self === b.self; }

  onMessage(p, msg) {
    const t = msg.t;
    if (t === 'ping') { this.send(p, { t: 'pong' }); return; }
    if (!p.joined) {
      if (t === 'hello') this.hello(p, msg);
      return;
    }
    if (t === 'publish') { this.publish(p); return; }
    if (t === 'kick') { if (p.owner) this.kickByOwner(p, msg.to); return; }
    if (t === 'end') { if (p.owner) this.endRoom(p.room, 'owner'); return; }
    if (RELAYED.has(t) && typeof msg.to === 'string') this.relay(p, msg);
  }

  hello(p, msg) {
    const room = p.room;
    p.kind = msg.kind === 'exe' ? 'exe' : 'web';
    p.name = cleanText(msg.name, MAX_NAME_CHARS) || 'Visitante';
    p.self = cleanText(msg.self, MAX_SELF_CHARS);
    if (room.locked && !matchesDigest(msg.key, room.keyDigest)) {
      this.send(p, { t: 'locked' });
      this.closeParticipant(p, 'locked');
      return;
    }
    if (p.kind === 'exe' && p.self !== '') {
      // The same app run coming back (its run identifier is in every hello): its old
      // connection may not have noticed it is dead yet, so it goes now.
      for (const old of this.members(room)) {
        if (old.kind === 'exe' && old.self === p.self) {
          this.depart(old);
          old.ws.terminate();
        }
      }
    }
    if (p.kind === 'exe') {
      const apps = this.members(room).filter((o) => o.kind === 'exe').length;
      if (apps >= MAX_APPS) {
        this.send(p, { t: 'full' });
        this.closeParticipant(p, 'full');
        return;
      }
    }
    p.joined = true;
    this.log(`sala ${room.code}: ${p.id} entrou (${p.kind}, ${JSON.stringify(p.name)}${p.owner ? ', dono' : ''})`);
    if (!p.silenced) this.sendRaw(p, welcomeText(p, this.state.welcomeV));
    for (const pub of this.members(room)) {
      if (pub.publisher && pub !== p) this.send(p, this.pubMessage(pub, p));
    }
    if (p.viewer) {
      for (const pub of this.members(room)) {
        if (pub.publisher && pub !== p && !this.sameSelf(p, pub)) {
          this.send(pub, { t: 'joined', id: p.id, name: p.name });
        }
      }
    }
  }

  pubMessage(pub, to) {
    const msg = { t: 'pub', id: pub.id, name: pub.name };
    // Lets a viewer tab know which screen is its own sender's (it gets no offer from it).
    if (to.viewer && this.sameSelf(pub, to)) msg.own = true;
    return msg;
  }

  publish(p) {
    const room = p.room;
    if (p.publisher) { this.send(p, this.pubMessage(p, p)); return; }
    const publishers = this.members(room).filter((o) => o.publisher).length;
    if (publishers >= MAX_PUBLISHERS) { this.send(p, { t: 'pubfull' }); return; }
    p.publisher = true;
    this.log(`sala ${room.code}: ${p.id} transmite`);
    for (const o of this.members(room)) this.send(o, this.pubMessage(p, o));
    for (const v of this.members(room)) {
      if (v.viewer && v !== p && !this.sameSelf(v, p)) this.send(p, { t: 'joined', id: v.id, name: v.name });
    }
  }

  relay(p, msg) {
    const target = p.room.participants.get(msg.to);
    if (!target || !target.joined || target === p) return;
    const out = { ...msg, from: p.id };
    delete out.to;
    this.send(target, out);
  }

  kickByOwner(owner, to) {
    if (typeof to !== 'string') return;
    const target = owner.room.participants.get(to);
    if (!target || target === owner) return;
    this.kick(target, 'owner');
  }

  // Sends `kicked` and removes the participant; the others hear `left` / `unpub`.
  kick(p, by) {
    this.send(p, by ? { t: 'kicked', by } : { t: 'kicked' });
    this.closeParticipant(p, 'kicked');
  }

  endRoom(room, by) {
    this.log(`sala ${room.code} encerrada${by ? ` (${by})` : ''}`);
    this.store.remove(room);
    const everyone = [...room.participants.values()];
    room.participants.clear();
    for (const p of everyone) {
      p.gone = true;
      this.byId.delete(p.id);
      this.send(p, by ? { t: 'closed', by } : { t: 'closed' });
      p.ws.close(1000, 'closed');
    }
  }

  // Takes the participant out of the room at once (so the others are told now), then
  // closes its connection after whatever was queued for it.
  closeParticipant(p, reason) {
    this.depart(p);
    p.ws.close(1000, reason);
  }

  depart(p) {
    const room = p.room;
    if (p.gone) return;
    p.gone = true;
    room.participants.delete(p.id);
    this.byId.delete(p.id);
    if (!p.joined) return;
    this.log(`sala ${room.code}: ${p.id} saiu`);
    const others = this.members(room);
    if (p.viewer) {
      for (const pub of others) {
        if (pub.publisher && !this.sameSelf(p, pub)) this.send(pub, { t: 'left', id: p.id });
      }
    }
    if (p.publisher) for (const o of others) this.send(o, { t: 'unpub', id: p.id });
  }

  find(id) { return this.byId.get(id) ?? null; }

  beat() {
    for (const p of this.byId.values()) {
      if (p.silenced) continue;
      if (!p.alive) { p.ws.terminate(); continue; }
      p.alive = false;
      try { p.ws.ping(); } catch { /* closing already */ }
    }
  }

  close() {
    clearInterval(this.heartbeat);
    for (const ws of this.wss.clients) ws.terminate();
    this.wss.close();
  }
}

function welcomeText(p, rawV) {
  // `v` is kept as JSON text so tests can make the service say 2.0 as well as 2.
  return `{"t":"welcome","id":${JSON.stringify(p.id)},"owner":${p.owner ? 'true' : 'false'},"v":${rawV}}`;
}
