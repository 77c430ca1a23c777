// The HTTP side: room API, version record, viewer page, test controls, and the
// WebSocket upgrade for signaling.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { RoomStore, MAX_ROOMS } from './rooms.js';
import { Signaling } from './signaling.js';
import { normalizeCode, randomSecret, safeEqual, matchesDigest } from './secrets.js';

const PUBLIC_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public');
const MAX_BODY_BYTES = 16 * 1024;
// Admin requests (already authenticated) may carry a whole signaling message of up to
// 65,536 bytes, JSON-escaped, for the send control.
const MAX_ADMIN_BODY_BYTES = 512 * 1024;
const STATIC_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
  '/admin': ['admin.html', 'text/html; charset=utf-8'],
};

export const DEFAULTS = {
  host: '127.0.0.1',
  port: 8787,
  siteVersion: '0.6.2',
  roomTtlSeconds: 24 * 3600,
  maxWrongPasswords: 5,
  createLimitPerHour: 0,
  iceServers: [],
};

class HttpError extends Error {
  constructor(status, text) { super(text); this.status = status; }
}

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  const headers = {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  };
  if (status === 413) headers.Connection = 'close';
  res.writeHead(status, headers);
  res.end(text);
}

function readBody(req, limit = MAX_BODY_BYTES) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        // Answer now and throw the rest away; the connection closes after the answer.
        req.removeAllListeners('data');
        req.resume();
        reject(new HttpError(413, 'pedido grande demais'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function readJsonObject(req, limit) {
  const text = await readBody(req, limit);
  if (text.trim() === '') return {};
  let value;
  try { value = JSON.parse(text); } catch { throw new HttpError(400, 'pedido inválido (JSON)'); }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, 'pedido inválido (esperado um objeto JSON)');
  }
  return value;
}

export function passwordProblem(password) {
  if (typeof password !== 'string') return 'a senha precisa ser um texto';
  const length = [...password].length;
  if (length < 4 || length > 64) return 'a senha precisa ter de 4 a 64 caracteres';
  return null;
}

// Starts the service; resolves once it listens. The result has `url`, `port`,
// `adminToken` and `close()`.
export async function startDevroom(options = {}) {
  const opts = { ...DEFAULTS, ...options };
  const adminToken = opts.adminToken || randomSecret();
  const log = opts.log ?? ((line) => process.stderr.write(`${line}\n`));
  const state = {
    welcomeV: '2',
    refuseUpgrades: false,
    refuseStatus: 403,
    httpFail: null, // { status, paths: [..] | null, times: n | null }
    iceServers: structuredClone(opts.iceServers),
    versionStatus: 200,
    versionBody: JSON.stringify({ version: opts.siteVersion }),
  };
  let signaling;
  const store = new RoomStore({
    ttlMs: opts.roomTtlSeconds * 1000,
    maxWrongPasswords: opts.maxWrongPasswords,
    createLimitPerHour: opts.createLimitPerHour,
    onExpire: (room) => signaling.endRoom(room, 'expired'),
  });
  signaling = new Signaling({ store, state, log });

  function failSwitch(pathname) {
    const f = state.httpFail;
    if (!f) return null;
    if (f.paths && !f.paths.includes(pathname)) return null;
    if (f.times !== null) {
      f.times -= 1;
      if (f.times <= 0) state.httpFail = null;
    }
    return f.status;
  }

  async function api(req, res, url) {
    const p = url.pathname;
    const address = req.socket.remoteAddress ?? '';
    if (p === '/api/rooms') {
      if (req.method !== 'POST') throw new HttpError(405, 'método não permitido');
      const body = await readJsonObject(req);
      const password = body.password;
      if (password !== undefined) {
        const problem = passwordProblem(password);
        if (problem) throw new HttpError(400, problem);
      }
      if (store.rooms.size >= MAX_ROOMS) throw new HttpError(503, 'o servidor está cheio; tente mais tarde');
      if (!store.allowCreate(address)) throw new HttpError(429, 'limite de salas por hora atingido');
      const { room, ownerToken, key } = await store.create(password);
      const answer = { code: room.code, ownerToken, expiresAt: room.expiresAt, locked: room.locked };
      if (room.locked) answer.key = key;
      log(`sala ${room.code} criada${room.locked ? ' com senha' : ''}`);
      sendJson(res, 201, answer);
      return;
    }
    if (p === '/api/rooms/unlock') {
      if (req.method !== 'POST') throw new HttpError(405, 'método não permitido');
      const body = await readJsonObject(req);
      if (typeof body.code !== 'string' || typeof body.password !== 'string') {
        throw new HttpError(400, 'informe o código e a senha da sala');
      }
      const code = normalizeCode(body.code);
      const room = code ? store.get(code) : null;
      if (!room) throw new HttpError(404, 'sala não encontrada');
      const outcome = await store.checkPassword(room, address, body.password);
      if (store.get(room.code) !== room) throw new HttpError(404, 'sala não encontrada');
      if (outcome === 'blocked') throw new HttpError(429, 'muitas senhas erradas; tente de novo daqui a 15 minutos');
      if (outcome === 'wrong') throw new HttpError(401, 'senha errada');
      // A room without password has no key: success without one.
      sendJson(res, 200, room.locked ? { key: room.key } : {});
      return;
    }
    if (p === '/api/ice') {
      if (req.method !== 'GET') throw new HttpError(405, 'método não permitido');
      const code = normalizeCode(url.searchParams.get('code') ?? '');
      const room = code ? store.get(code) : null;
      if (!room) throw new HttpError(404, 'sala não encontrada');
      if (room.locked && !matchesDigest(req.headers['x-room-key'] ?? '', room.keyDigest)) {
        throw new HttpError(401, 'esta sala tem senha');
      }
      sendJson(res, 200, { iceServers: state.iceServers });
      return;
    }
    throw new HttpError(404, 'não encontrado');
  }

  function serveStatic(req, res, pathname) {
    const entry = STATIC_FILES[pathname];
    if (!entry || (req.method !== 'GET' && req.method !== 'HEAD')) return false;
    const body = fs.readFileSync(path.join(PUBLIC_DIR, entry[0]));
    res.writeHead(200, {
      'Content-Type': entry[1], 'Content-Length': body.length, 'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff', 'Referrer-Policy': 'no-referrer',
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return true;
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://devroom');
    const pathname = url.pathname;
    if (pathname.startsWith('/admin/api/')) {
      const presented = req.headers['x-admin-token'];
      if (typeof presented !== 'string' || !safeEqual(presented, adminToken)) {
        throw new HttpError(401, 'token de administrador errado');
      }
      await adminApi(req, res, url);
      return;
    }
    if (pathname.startsWith('/api/') || pathname === '/version.json') {
      const failStatus = failSwitch(pathname);
      if (failStatus) {
        sendJson(res, failStatus, { error: `falha simulada (HTTP ${failStatus})` });
        return;
      }
      if (pathname === '/version.json') {
        res.writeHead(state.versionStatus, {
          'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store',
        });
        res.end(state.versionBody);
        return;
      }
      await api(req, res, url);
      return;
    }
    if (serveStatic(req, res, pathname)) return;
    throw new HttpError(404, 'não encontrado');
  }

  function roomView(room) {
    return {
      code: room.code,
      locked: room.locked,
      createdAt: room.createdAt,
      expiresAt: room.expiresAt,
      participants: [...room.participants.values()].map((p) => p.describe()),
    };
  }

  function participantFrom(body) {
    const p = typeof body.id === 'string' ? signaling.find(body.id) : null;
    if (!p || (typeof body.code === 'string' && normalizeCode(body.code) !== p.room.code)) {
      throw new HttpError(404, 'participante não encontrado');
    }
    return p;
  }

  async function adminApi(req, res, url) {
    const action = url.pathname.slice('/admin/api/'.length);
    if (action === 'rooms' && req.method === 'GET') {
      sendJson(res, 200, { rooms: [...store.rooms.values()].map(roomView) });
      return;
    }
    if (action.startsWith('rooms/') && req.method === 'GET') {
      const room = store.get(normalizeCode(action.slice(6)) ?? '');
      if (!room) throw new HttpError(404, 'sala não encontrada');
      sendJson(res, 200, roomView(room));
      return;
    }
    if (req.method !== 'POST') throw new HttpError(405, 'método não permitido');
    const body = await readJsonObject(req, MAX_ADMIN_BODY_BYTES);
    const byOf = (fallback) => (body.by === undefined ? fallback : (typeof body.by === 'string' ? body.by : ''));
    switch (action) {
      case 'close': {
        const room = store.get(normalizeCode(body.code ?? '') ?? '');
        if (!room) throw new HttpError(404, 'sala não encontrada');
        signaling.endRoom(room, byOf('admin'));
        break;
      }
      case 'kick': signaling.kick(participantFrom(body), byOf('admin')); break;
      case 'drop': participantFrom(body).ws.terminate(); break;
      case 'silence': participantFrom(body).silenced = body.on !== false; break;
      case 'send': {
        const p = participantFrom(body);
        if (typeof body.text === 'string') signaling.sendRaw(p, body.text);
        else if (body.message && typeof body.message === 'object') signaling.sendRaw(p, JSON.stringify(body.message));
        else throw new HttpError(400, 'informe message (objeto) ou text');
        break;
      }
      case 'refuse':
        state.refuseUpgrades = body.on !== false;
        state.refuseStatus = Number.isInteger(body.status) && body.status >= 400 && body.status <= 599 ? body.status : 403;
        break;
      case 'http-fail': {
        if (body.status === null || body.status === undefined || body.status === 0) { state.httpFail = null; break; }
        if (!Number.isInteger(body.status) || body.status < 200 || body.status > 599) {
          throw new HttpError(400, 'status inválido');
        }
        const paths = Array.isArray(body.paths) ? body.paths.filter((x) => typeof x === 'string') : null;
        const times = Number.isInteger(body.times) && body.times > 0 ? body.times : null;
        state.httpFail = { status: body.status, paths, times };
        break;
      }
      case 'welcome-v': {
        const raw = typeof body.raw === 'string' ? body.raw : JSON.stringify(body.v ?? 2);
        try { JSON.parse(raw); } catch { throw new HttpError(400, 'v precisa ser JSON'); }
        state.welcomeV = raw;
        break;
      }
      case 'version':
        state.versionStatus = Number.isInteger(body.status) ? body.status : 200;
        state.versionBody = typeof body.body === 'string' ? body.body
          : JSON.stringify({ version: body.version ?? opts.siteVersion });
        break;
      case 'ice':
        if (!Array.isArray(body.iceServers)) throw new HttpError(400, 'iceServers precisa ser uma lista');
        state.iceServers = body.iceServers;
        break;
      default: throw new HttpError(404, 'controle desconhecido');
    }
    sendJson(res, 200, { ok: true });
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (res.headersSent) { res.destroy(); return; }
      if (err instanceof HttpError) { sendJson(res, err.status, { error: err.message }); return; }
      log(`erro: ${err.stack ?? err}`);
      sendJson(res, 500, { error: 'erro interno' });
    });
  });
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://devroom');
    if (url.pathname !== '/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    signaling.handleUpgrade(req, socket, head, url);
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, opts.host, () => { server.off('error', reject); resolve(); });
  });
  const port = server.address().port;
  const hostPart = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  return {
    url: `http://${hostPart}:${port}`,
    port,
    adminToken,
    store,
    signaling,
    state,
    close() {
      signaling.close();
      store.clear();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
