// The rooms panel at /admin: a password (its scrypt hash in the configuration), then an
// HttpOnly SameSite=Strict session cookie; lists rooms, ends one, removes a participant.
import { HttpError, sendJson, readJsonObject, isJson } from './http-util.js';
import { randomSecret, digestHex, verifyPassword, normalizeCode } from './secrets.js';

const COOKIE = 'tz_admin';

function cookieValue(req) {
  const header = req.headers.cookie;
  if (typeof header !== 'string') return '';
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === COOKIE) return part.slice(eq + 1).trim();
  }
  return '';
}

export function makeAdmin({ config, store, signaling, gate, log }) {
  const sessionMs = config.adminSessionHours * 3600 * 1000;
  const sessionKey = (id) => `session:${digestHex(id)}`;

  function secure(req) {
    if (req.socket.encrypted) return true;
    if (req.viaTrustedProxy && String(req.headers['x-forwarded-proto'] ?? '').split(',')[0].trim() === 'https') return true;
    return config.publicUrl.startsWith('https://');
  }

  async function session(req) {
    const id = cookieValue(req);
    if (!/^[A-Za-z0-9_-]{43}$/.test(id)) return false;
    return (await store.getValue(sessionKey(id))) !== null;
  }

  async function login(req, res, address) {
    if (!config.admin.passwordHash) throw new HttpError(403, 'painel desativado: configure admin.passwordHash');
    const body = await readJsonObject(req, 4096);
    if (typeof body.password !== 'string' || body.password.length > 256) throw new HttpError(400, 'informe a senha');
    const key = `login:${address}`;
    const n = await store.incr(key, config.lockoutSeconds * 1000);
    if (n > config.adminLogins) throw new HttpError(429, 'muitas tentativas; tente de novo daqui a 15 minutos');
    const right = await gate.run(() => verifyPassword(body.password, config.admin.passwordHash));
    if (right === undefined) { await store.decr(key); throw new HttpError(503, 'o servidor está ocupado; tente de novo em instantes'); }
    if (!right) {
      log('admin.login', { ok: false, addr: address });
      throw new HttpError(401, 'senha errada');
    }
    await store.decr(key);
    const id = randomSecret();
    await store.setValue(sessionKey(id), { at: Date.now() }, sessionMs);
    log('admin.login', { ok: true, addr: address });
    const cookie = `${COOKIE}=${id}; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=${Math.floor(sessionMs / 1000)}${secure(req) ? '; Secure' : ''}`;
    sendJson(res, 200, { ok: true }, { 'Set-Cookie': cookie });
  }

  async function logout(req, res) {
    const id = cookieValue(req);
    if (id) await store.delValue(sessionKey(id));
    sendJson(res, 200, { ok: true }, { 'Set-Cookie': `${COOKIE}=; Path=/admin; HttpOnly; SameSite=Strict; Max-Age=0` });
  }

  async function rooms() {
    const list = await store.listRooms();
    return list.map(({ room, members }) => ({
      code: room.code, locked: Boolean(room.keyDigest), createdAt: room.createdAt, expiresAt: room.expiresAt,
      participants: members.map((m) => ({ id: m.id, kind: m.kind, name: m.name, owner: m.owner, publisher: m.publisher, connectedAt: m.at })),
    })).sort((a, b) => a.createdAt - b.createdAt);
  }

  // Requests under /admin/ other than the page itself.
  async function handle(req, res, pathname, address) {
    if (req.method === 'POST' && !isJson(req)) throw new HttpError(415, 'use Content-Type: application/json');
    if (pathname === '/admin/login' && req.method === 'POST') return login(req, res, address);
    if (pathname === '/admin/logout' && req.method === 'POST') return logout(req, res);
    if (!pathname.startsWith('/admin/api/')) throw new HttpError(404, 'não encontrado');
    if (!(await session(req))) throw new HttpError(401, 'entre com a senha do painel');
    const action = pathname.slice('/admin/api/'.length);
    if (action === 'rooms' && req.method === 'GET') { sendJson(res, 200, { rooms: await rooms() }); return; }
    if (req.method !== 'POST') throw new HttpError(405, 'método não permitido');
    const body = await readJsonObject(req, 4096);
    const code = normalizeCode(body.code ?? '');
    if (!code) throw new HttpError(400, 'informe o código da sala');
    if (action === 'end') {
      if (!(await signaling.endRoom(code, 'admin'))) throw new HttpError(404, 'sala não encontrada');
      log('admin.end', { code, addr: address });
    } else if (action === 'remove') {
      if (typeof body.id !== 'string' || !(await signaling.removeParticipant(code, body.id, 'admin'))) {
        throw new HttpError(404, 'participante não encontrado');
      }
      log('admin.remove', { code, id: body.id, addr: address });
    } else {
      throw new HttpError(404, 'não encontrado');
    }
    sendJson(res, 200, { ok: true });
  }

  return { handle, rooms };
}
