// Test mode only: controls that make the service misbehave or end things on purpose,
// on a loopback listener of their own, behind a token from the environment.
import http from 'node:http';
import { HttpError, sendJson, readJsonObject, splitTarget } from './http-util.js';
import { normalizeCode, safeEqual } from './secrets.js';

// Admin requests may carry a whole signaling message of up to 65,536 bytes, JSON-escaped.
const MAX_BODY_BYTES = 512 * 1024;
const MAX_WRONG_TOKENS = 10;

export async function startControls({ token, signaling, store, switches, admin, config }) {
  const wrong = new Map(); // address -> wrong tokens

  function participantFrom(body) {
    const p = typeof body.id === 'string' ? signaling.find(body.id) : null;
    if (!p || !p.joined || (typeof body.code === 'string' && normalizeCode(body.code) !== p.code)) {
      throw new HttpError(404, 'participante não encontrado');
    }
    return p;
  }

  async function handle(req, res) {
    const target = splitTarget(req.url);
    if (!target || !target.pathname.startsWith('/control/')) throw new HttpError(404, 'não encontrado');
    const address = req.socket.remoteAddress ?? '';
    if ((wrong.get(address) ?? 0) >= MAX_WRONG_TOKENS) throw new HttpError(429, 'token errado vezes demais');
    const presented = req.headers['x-test-token'];
    if (typeof presented !== 'string' || !safeEqual(presented, token)) {
      wrong.set(address, (wrong.get(address) ?? 0) + 1);
      throw new HttpError(401, 'token de teste errado');
    }
    const action = target.pathname.slice('/control/'.length);
    if (action === 'rooms' && req.method === 'GET') {
      sendJson(res, 200, { rooms: await roomsView() });
      return;
    }
    if (action.startsWith('rooms/') && req.method === 'GET') {
      const code = normalizeCode(action.slice(6)) ?? '';
      const room = (await roomsView()).find((r) => r.code === code);
      if (!room) throw new HttpError(404, 'sala não encontrada');
      sendJson(res, 200, room);
      return;
    }
    if (req.method !== 'POST') throw new HttpError(405, 'método não permitido');
    const body = await readJsonObject(req, MAX_BODY_BYTES);
    const byOf = (fallback) => (body.by === undefined ? fallback : (typeof body.by === 'string' ? body.by : ''));
    switch (action) {
      case 'close': {
        const code = normalizeCode(body.code ?? '');
        if (!code || !(await signaling.endRoom(code, byOf('admin')))) throw new HttpError(404, 'sala não encontrada');
        break;
      }
      case 'kick': {
        const p = participantFrom(body);
        await signaling.removeParticipant(p.code, p.id, byOf('admin'), null, { ban: false });
        break;
      }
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
        switches.refuseUpgrades = body.on !== false;
        switches.refuseStatus = Number.isInteger(body.status) && body.status >= 400 && body.status <= 599 ? body.status : 403;
        break;
      case 'http-fail': {
        if (body.status === null || body.status === undefined || body.status === 0) { switches.httpFail = null; break; }
        if (!Number.isInteger(body.status) || body.status < 200 || body.status > 599) throw new HttpError(400, 'status inválido');
        const paths = Array.isArray(body.paths) ? body.paths.filter((x) => typeof x === 'string') : null;
        const times = Number.isInteger(body.times) && body.times > 0 ? body.times : null;
        switches.httpFail = { status: body.status, paths, times };
        break;
      }
      case 'welcome-v': {
        const raw = typeof body.raw === 'string' ? body.raw : JSON.stringify(body.v ?? 2);
        try { JSON.parse(raw); } catch { throw new HttpError(400, 'v precisa ser JSON'); }
        switches.welcomeV = raw;
        break;
      }
      case 'version':
        switches.versionStatus = Number.isInteger(body.status) ? body.status : 200;
        switches.versionBody = typeof body.body === 'string' ? body.body
          : JSON.stringify({ version: body.version ?? config.siteVersion });
        break;
      case 'app-origins':
        if (!Array.isArray(body.origins) || body.origins.some((o) => typeof o !== 'string')) throw new HttpError(400, 'origins precisa ser uma lista');
        switches.appOrigins = body.origins;
        break;
      case 'ice':
        if (!Array.isArray(body.iceServers)) throw new HttpError(400, 'iceServers precisa ser uma lista');
        switches.iceServers = body.iceServers;
        break;
      default: throw new HttpError(404, 'controle desconhecido');
    }
    sendJson(res, 200, { ok: true });
  }

  async function roomsView() {
    const rooms = await admin.rooms();
    // The test view adds what only this instance knows about its own sockets.
    for (const room of rooms) {
      for (const part of room.participants) {
        const p = signaling.find(part.id);
        Object.assign(part, { self: p?.self ?? '', silenced: p?.silenced ?? false, joined: true });
      }
    }
    return rooms;
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (res.headersSent) { res.destroy(); return; }
      if (err instanceof HttpError) { sendJson(res, err.status, { error: err.message }); return; }
      sendJson(res, 500, { error: 'erro interno' });
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => { server.off('error', reject); resolve(); });
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
