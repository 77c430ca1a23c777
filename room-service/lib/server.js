// The HTTP side: room API, version record, health, viewer page, the rooms panel, and
// the WebSocket upgrade for signaling. Cheap refusals come first: the request target,
// the origin, the address's rates and socket counts, before any body is read or any
// room looked up.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { MemoryStore } from './store-memory.js';
import { RedisStore } from './store-redis.js';
import { Signaling } from './signaling.js';
import { makeRoomsApi } from './rooms-api.js';
import { makeAdmin } from './admin.js';
import { startControls } from './controls.js';
import { Gate, normalizeCode, randomSecret } from './secrets.js';
import { clientAddress, peerIsTrusted, normalizeAddress } from './addresses.js';
import { HttpError, sendJson, splitTarget, originAllowed, isJson } from './http-util.js';
import { makeLogger, pathOnly } from './log.js';

const PUBLIC_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'public');
const PAGE_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    + "connect-src 'self' ws: wss:; media-src 'self' blob:; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'",
};
const STATIC_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
  '/admin': ['admin.html', 'text/html; charset=utf-8'],
  '/admin.js': ['admin.js', 'text/javascript; charset=utf-8'],
};

function rawRefusal(socket, status, text) {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

// Starts the service; resolves once it listens.
export async function startRoomService(config, { log: givenLog } = {}) {
  const instance = config.instance || `${process.pid}-${crypto.randomBytes(3).toString('hex')}`;
  const log = givenLog ?? makeLogger({ instance: config.instance || '' });
  const test = config.mode === 'test';
  const store = config.redis
    ? new RedisStore({ url: config.redis.url, prefix: config.redis.prefix, instance, emptyRoomMs: config.emptyRoomSeconds * 1000, log })
    : new MemoryStore({ emptyRoomMs: config.emptyRoomSeconds * 1000, stateFile: config.stateFile, log });
  await store.start();

  const switches = test ? {
    welcomeV: '2', refuseUpgrades: false, refuseStatus: 403, httpFail: null, iceServers: null,
    versionStatus: 200, versionBody: JSON.stringify({ version: config.siteVersion }),
  } : null;
  if (switches) {
    switches.iceServers = structuredClone(config.iceServers);
    switches.appOrigins = [...config.appOrigins];
  }
  const gate = new Gate(config.scryptConcurrency, config.scryptQueue);

  // Per-address budgets shared by every instance when the store is.
  const limits = {
    async miss(address) { await store.incr(`miss:${address}`, config.lookupWindowSeconds * 1000); },
    async lookupsBlocked(address) { return Number(await store.getValue(`miss:${address}`) ?? 0) >= config.lookupMisses; },
    async checkLookups(address) {
      if (await limits.lookupsBlocked(address)) throw new HttpError(429, 'tentativas demais com códigos de sala; espere alguns minutos');
    },
    async requestAllowed(address) {
      return (await store.incr(`req:${address}:${Math.floor(Date.now() / 60000)}`, 61000)) <= config.requestsPerMinute;
    },
  };

  const signaling = new Signaling({ store, config, log, switches, instance, onMiss: (a) => { limits.miss(a).catch(() => {}); } });
  const roomsApi = makeRoomsApi({ config, store, gate, log, switches, limits });
  const admin = makeAdmin({ config, store, signaling, gate, log });
  let draining = false;

  function failSwitch(pathname) {
    const f = switches?.httpFail;
    if (!f) return null;
    if (f.paths && !f.paths.includes(pathname)) return null;
    if (f.times !== null) {
      f.times -= 1;
      if (f.times <= 0) switches.httpFail = null;
    }
    return f.status;
  }

  function serveStatic(req, res, pathname) {
    const entry = STATIC_FILES[pathname];
    if (!entry || (req.method !== 'GET' && req.method !== 'HEAD')) return false;
    const body = fs.readFileSync(path.join(PUBLIC_DIR, entry[0]));
    res.writeHead(200, { 'Content-Type': entry[1], 'Content-Length': body.length, ...PAGE_HEADERS });
    res.end(req.method === 'HEAD' ? undefined : body);
    return true;
  }

  async function handle(req, res, target, address) {
    const { pathname, query } = target;
    if (pathname === '/healthz') {
      const ok = !draining && (!store.shared || store.healthy);
      sendJson(res, ok ? 200 : 503, { status: draining ? 'draining' : (ok ? 'ok' : 'redis') });
      return;
    }
    if (draining) throw new HttpError(503, 'o servidor está reiniciando; tente de novo', { 'Retry-After': '1' });
    const api = pathname.startsWith('/api/');
    const panel = pathname.startsWith('/admin/');
    if (api || panel) {
      if (!originAllowed(req, config)) throw new HttpError(403, 'origem não permitida');
      if (!(await limits.requestAllowed(address))) throw new HttpError(429, 'pedidos demais; espere um minuto');
    }
    if (panel) { await admin.handle(req, res, pathname, address); return; }
    if (api || pathname === '/version.json') {
      const failStatus = failSwitch(pathname);
      if (failStatus) { sendJson(res, failStatus, { error: `falha simulada (HTTP ${failStatus})` }); return; }
    }
    if (pathname === '/version.json') {
      const status = switches?.versionStatus ?? 200;
      const body = switches?.versionBody ?? JSON.stringify({ version: config.siteVersion });
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(body);
      return;
    }
    if (api) {
      const route = { '/api/rooms': ['POST', roomsApi.create], '/api/rooms/unlock': ['POST', roomsApi.unlock], '/api/ice': ['GET', roomsApi.ice] }[pathname];
      if (!route) throw new HttpError(404, 'não encontrado');
      if (req.method !== route[0]) throw new HttpError(405, 'método não permitido');
      // A form or text/plain post from another site's page would need no preflight.
      if (route[0] === 'POST' && !isJson(req)) throw new HttpError(415, 'use Content-Type: application/json');
      await route[1](req, res, address, query);
      return;
    }
    if (serveStatic(req, res, pathname)) return;
    if (pathname === '/favicon.ico') { res.writeHead(204, { 'Cache-Control': 'max-age=86400' }); res.end(); return; }
    throw new HttpError(404, 'não encontrado');
  }

  const server = http.createServer({
    headersTimeout: config.headersSeconds * 1000,
    requestTimeout: Math.max(config.requestSeconds, config.headersSeconds) * 1000,
    keepAliveTimeout: config.keepAliveSeconds * 1000,
    connectionsCheckingInterval: Math.min(1000, config.headersSeconds * 500),
    maxHeaderSize: 16 * 1024,
  }, (req, res) => {
    const started = Date.now();
    req.viaTrustedProxy = peerIsTrusted(req.socket, config.proxies);
    const address = clientAddress(req, config.proxies);
    res.on('finish', () => {
      log('http', { method: String(req.method).slice(0, 10), path: pathOnly(req.url), status: res.statusCode, addr: address, ms: Date.now() - started });
    });
    const target = splitTarget(req.url);
    const work = target ? handle(req, res, target, address) : Promise.reject(new HttpError(400, 'pedido inválido'));
    work.catch((err) => {
      if (res.headersSent) { res.destroy(); return; }
      if (err instanceof HttpError) { sendJson(res, err.status, { error: err.message }, err.headers); return; }
      log('http.error', { path: pathOnly(req.url), error: String(err?.message ?? err) });
      sendJson(res, 503, { error: 'o servidor está com problemas; tente de novo em instantes' });
    });
  });
  server.maxConnections = config.maxConnections;
  server.requestTimeout = Math.max(config.requestSeconds, config.headersSeconds) * 1000;
  // Sockets per address (a proxy's own sockets are its clients' and are not counted).
  const socketsBy = new Map();
  server.on('connection', (socket) => {
    if (peerIsTrusted(socket, config.proxies)) return;
    const a = normalizeAddress(socket.remoteAddress);
    const n = (socketsBy.get(a) ?? 0) + 1;
    if (n > config.connectionsPerAddress) { socket.destroy(); return; }
    socketsBy.set(a, n);
    socket.once('close', () => {
      const m = (socketsBy.get(a) ?? 1) - 1;
      if (m <= 0) socketsBy.delete(a); else socketsBy.set(a, m);
    });
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable && !socket.destroyed) {
      const status = err.code === 'HPE_HEADER_OVERFLOW' ? '431 Request Header Fields Too Large' : (err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? '408 Request Timeout' : '400 Bad Request');
      socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    }
    socket.destroy();
  });
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    upgrade(req, socket, head).catch((err) => {
      log('ws.error', { error: String(err?.message ?? err) });
      if (!socket.destroyed) rawRefusal(socket, 503, 'Service Unavailable');
    });
  });

  async function upgrade(req, socket, head) {
    const address = clientAddress(req, config.proxies);
    const target = splitTarget(req.url);
    if (draining) return rawRefusal(socket, 503, 'Service Unavailable');
    if (!target || target.pathname !== '/ws') return rawRefusal(socket, 404, 'Not Found');
    if (!originAllowed(req, config)) return rawRefusal(socket, 403, 'Forbidden');
    if (switches?.refuseUpgrades) return rawRefusal(socket, switches.refuseStatus, 'Refused');
    if (!target.query.has('code')) return rawRefusal(socket, 400, 'Bad Request');
    if (!signaling.admits(address)) return rawRefusal(socket, 429, 'Too Many Requests');
    if (!(await limits.requestAllowed(address)) || (await limits.lookupsBlocked(address))) {
      return rawRefusal(socket, 429, 'Too Many Requests');
    }
    if (socket.destroyed) return undefined;
    const code = normalizeCode(target.query.get('code'));
    const origin = typeof req.headers.origin === 'string' ? req.headers.origin : '';
    signaling.handleUpgrade(req, socket, head, { code, token: target.query.get('token') ?? '', address, origin });
    return undefined;
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, config.host, () => { server.off('error', reject); resolve(); });
  });
  const port = server.address().port;
  const hostPart = config.host.includes(':') ? `[${config.host}]` : config.host;

  let controls = null;
  if (test) {
    controls = await startControls({ token: config.testToken || randomSecret(), signaling, store, switches, admin, config });
  }

  let closed = false;
  const service = {
    url: `http://${hostPart}:${port}`,
    port,
    instance,
    controlsUrl: controls?.url ?? '',
    store,
    signaling,
    // Stops taking requests and sockets, closes every socket with 1001 (clients
    // reconnect, to another instance when there is one) and keeps every room.
    async drain() {
      if (draining) return;
      draining = true;
      log('service.draining', { sockets: signaling.local.size });
      server.close();
      server.closeIdleConnections?.();
      const n = await signaling.drain();
      const deadline = Date.now() + config.drainSeconds * 1000;
      while (server.connections > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      log('service.drained', { sockets: n });
    },
    async close() {
      if (closed) return;
      closed = true;
      await service.drain();
      signaling.close();
      await controls?.close();
      server.closeAllConnections?.();
      await store.close();
    },
  };
  return service;
}
