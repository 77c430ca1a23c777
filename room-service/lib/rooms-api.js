// The room API the sender and the viewer page call: create, unlock, ICE servers.
import { HttpError, sendJson, readJsonObject } from './http-util.js';
import { randomCode, randomSecret, digestHex, matchesDigest, normalizeCode, hashPassword, verifyPassword, turnCredential } from './secrets.js';

const MAX_BODY_BYTES = 16 * 1024;

export function passwordProblem(password) {
  if (typeof password !== 'string') return 'a senha precisa ser um texto';
  const length = [...password].length;
  if (length < 4 || length > 64) return 'a senha precisa ter de 4 a 64 caracteres';
  return null;
}

export function makeRoomsApi({ config, store, gate, log, switches, limits }) {
  const busy = () => new HttpError(503, 'o servidor está ocupado; tente de novo em instantes');

  async function roomOrMiss(code, address) {
    const room = code ? await store.getRoom(code) : null;
    if (!room) {
      await limits.miss(address);
      throw new HttpError(404, 'sala não encontrada');
    }
    return room;
  }

  async function create(req, res, address) {
    const body = await readJsonObject(req, MAX_BODY_BYTES);
    const password = body.password;
    if (password !== undefined) {
      const problem = passwordProblem(password);
      if (problem) throw new HttpError(400, problem);
    }
    if (config.createPerHour > 0 && (await store.incr(`create:${address}`, 3600 * 1000)) > config.createPerHour) {
      throw new HttpError(429, 'limite de salas por hora atingido');
    }
    let count = await store.roomCount();
    if (count >= config.maxRooms && store.prunedRoomCount) count = await store.prunedRoomCount();
    if (count >= config.maxRooms) throw new HttpError(503, 'o servidor está cheio; tente mais tarde');
    let passwordHash = '';
    if (password !== undefined) {
      passwordHash = await gate.run(() => hashPassword(password));
      if (passwordHash === undefined) throw busy();
    }
    const ownerToken = randomSecret();
    const key = password !== undefined ? randomSecret() : '';
    const now = Date.now();
    const room = {
      code: '', ownerDigest: digestHex(ownerToken), keyDigest: key ? digestHex(key) : '', key, passwordHash,
      createdAt: now, expiresAt: now + config.roomTtlSeconds * 1000,
    };
    for (let tries = 0; ; tries++) {
      room.code = randomCode();
      if (await store.createRoom(room)) break;
      if (tries > 20) throw busy();
    }
    log('room.created', { code: room.code, locked: Boolean(key), addr: address });
    const answer = { code: room.code, ownerToken, expiresAt: room.expiresAt, locked: Boolean(key) };
    if (key) answer.key = key;
    sendJson(res, 201, answer);
  }

  // Every attempt is counted before the hash is computed, so a burst of guesses cannot
  // all start before the first wrong one is recorded; a right one gives its count back.
  async function unlock(req, res, address) {
    const body = await readJsonObject(req, MAX_BODY_BYTES);
    if (typeof body.code !== 'string' || typeof body.password !== 'string') {
      throw new HttpError(400, 'informe o código e a senha da sala');
    }
    await limits.checkLookups(address);
    const room = await roomOrMiss(normalizeCode(body.code), address);
    if (!room.passwordHash) { sendJson(res, 200, {}); return; }
    const key = `pw:${room.code}:${address}`;
    const lockoutMs = config.lockoutSeconds * 1000;
    const n = await store.incr(key, lockoutMs);
    if (n > config.maxWrongPasswords) throw new HttpError(429, 'muitas senhas erradas; tente de novo daqui a 15 minutos');
    const right = await gate.run(() => verifyPassword(body.password, room.passwordHash));
    if (right === undefined) { await store.decr(key); throw busy(); }
    if (right) {
      await store.decr(key);
      if (!(await store.getRoom(room.code))) throw new HttpError(404, 'sala não encontrada');
      sendJson(res, 200, { key: room.key });
      return;
    }
    if (n >= config.maxWrongPasswords) {
      await store.expire(key, lockoutMs);
      log('room.lockout', { code: room.code, addr: address });
    }
    throw new HttpError(401, 'senha errada');
  }

  function iceFor(room) {
    const servers = structuredClone(switches?.iceServers ?? config.iceServers);
    const turn = config.turn;
    if (turn && turn.secret && turn.urls.length) {
      // Credentials that end with the room, or sooner.
      const expiry = Math.floor(Math.min(room.expiresAt, Date.now() + turn.ttlSeconds * 1000) / 1000);
      const username = `${expiry}:${room.code}`;
      servers.push({ urls: turn.urls, username, credential: turnCredential(turn.secret, username) });
    }
    return servers;
  }

  async function ice(req, res, address, query) {
    await limits.checkLookups(address);
    const room = await roomOrMiss(normalizeCode(query.get('code') ?? ''), address);
    if (room.keyDigest && !matchesDigest(req.headers['x-room-key'] ?? '', room.keyDigest)) {
      throw new HttpError(401, 'esta sala tem senha');
    }
    sendJson(res, 200, { iceServers: iceFor(room) });
  }

  return { create, unlock, ice };
}
