// The room service in production mode facing hostile clients: a request that used to
// crash it, room-cap exhaustion, the wrong-password race, a reader that never reads,
// code guessing, slow headers and bodies, sockets that never say hello, floods and
// other sites' pages. Distinct client addresses are distinct loopback addresses.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startRoomServiceProcess, TestClient } from '../../room-service/harness.js';
import { connectRaw, closedWithin, rawWebSocket, textFrame, rssKiB } from './lib/raw.mjs';

const started = [];
after(async () => { for (const s of started) await s.stop(); });

async function production(config = {}) {
  const svc = await startRoomServiceProcess({ mode: 'production', config });
  started.push(svc);
  return svc;
}

// fetch with a chosen local address (a client of its own); `headers` as given.
function request(svc, method, path, { body, headers = {}, from = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : (typeof body === 'string' ? body : JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port: svc.port, method, path, localAddress: from, agent: false,
      headers: { ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}), ...headers },
    }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, json, headers: res.headers });
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

const healthy = async (svc) => (await request(svc, 'GET', '/healthz')).status === 200;

test('malformed request targets are refused and the service stays up', async () => {
  const svc = await production();
  for (const upgrade of [true, false]) {
    for (const target of ['//[', '//[::1', '/%', 'http://x/ws', '*']) {
      const socket = await connectRaw(svc.port);
      const closed = closedWithin(socket, 5000);
      socket.write(`GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: ${upgrade ? 'Upgrade' : 'close'}\r\n${upgrade ? 'Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n' : ''}\r\n`);
      const answer = await closed;
      assert.match(String(answer), /^HTTP\/1\.1 4\d\d/, `${target} upgrade=${upgrade}`);
    }
  }
  assert.ok(await healthy(svc));
  assert.equal(svc.child.exitCode, null);
});

test('room creation is limited per address, unused rooms go soon, and the cap frees up', async () => {
  const svc = await production({ createPerHour: 3, maxRooms: 4, emptyRoomSeconds: 1 });
  const create = (from, password) => request(svc, 'POST', '/api/rooms', { body: password ? { password } : {}, from });
  const a = [];
  for (let i = 0; i < 5; i++) a.push((await create('127.0.0.2', i % 2 ? 'senha123' : undefined)).status);
  assert.deepEqual(a, [201, 201, 201, 429, 429]);
  // Another client is not held back by the first one's limit...
  assert.equal((await create('127.0.0.3')).status, 201);
  // ...only by the cap, which rooms nobody joined stop holding after a while.
  assert.equal((await create('127.0.0.4')).status, 503);
  await new Promise((r) => setTimeout(r, 1600));
  assert.equal((await create('127.0.0.4')).status, 201);
});

test('concurrent wrong passwords cannot outrun the lockout', async () => {
  // (150 sockets at once from one address: more than the usual per-address share)
  const svc = await production({ maxWrongPasswords: 5, connectionsPerAddress: 400 });
  const room = (await request(svc, 'POST', '/api/rooms', { body: { password: 'a-senha-certa' } })).json;
  const tries = [];
  for (let i = 0; i < 149; i++) tries.push({ code: room.code, password: `errada-${i}` });
  tries.push({ code: room.code, password: 'a-senha-certa' });
  const answers = await Promise.all(tries.map((body) => request(svc, 'POST', '/api/rooms/unlock', { body, from: '127.0.0.5' })));
  const count = (s) => answers.filter((r) => r.status === s).length;
  assert.ok(count(401) + count(200) <= 5, `${count(401)} wrong and ${count(200)} right ones were checked`);
  assert.equal(count(429) + count(401) + count(200), 150);
  if (count(200) === 0) {
    assert.equal((await request(svc, 'POST', '/api/rooms/unlock', { body: tries.at(-1), from: '127.0.0.5' })).status, 429);
  }
  // The lockout is that address's.
  const other = await request(svc, 'POST', '/api/rooms/unlock', { body: tries.at(-1), from: '127.0.0.6' });
  assert.equal(other.status, 200);
  assert.equal(other.json.key, room.key);
});

test('a participant that never reads is dropped instead of buffered', async () => {
  const svc = await production({ bytesPerSecond: 1 << 30, bytesBurst: 1 << 30, messagesPerSecond: 100000, messageBurst: 100000 });
  const room = (await request(svc, 'POST', '/api/rooms', { body: {} })).json;
  const sender = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
  await sender.hello({ kind: 'exe', name: 'S' });
  sender.send({ t: 'publish' });
  await sender.next('pub');
  const stuck = await rawWebSocket(svc.port, room.code, { localAddress: '127.0.0.7' });
  stuck.write(textFrame(JSON.stringify({ t: 'hello', v: 2, kind: 'web', name: 'Parado' })));
  const { id } = await sender.next('joined');
  stuck.pause(); // reads nothing from here on
  const before = rssKiB(svc.child.pid);
  const sdp = 'x'.repeat(60000);
  let sent = 0;
  let left = null;
  sender.next('left', { timeoutMs: 60000 }).then((m) => { left = m; }, () => {});
  while (!left && sent < 200 * 1024 * 1024) {
    sender.send({ t: 'offer', to: id, sdp });
    sent += sdp.length;
    if (sender.ws.bufferedAmount > 4 << 20) await new Promise((r) => setTimeout(r, 5));
    if (sent % (6 << 20) < sdp.length) await new Promise((r) => setImmediate(r));
  }
  for (let i = 0; i < 100 && !left; i++) await new Promise((r) => setTimeout(r, 50));
  const grown = rssKiB(svc.child.pid) - before;
  console.log(`non-reader dropped after ${(sent / 1048576).toFixed(1)} MiB sent; service RSS grew ${(grown / 1024).toFixed(1)} MiB`);
  assert.equal(left?.id, id);
  sender.ws.terminate();
  stuck.destroy();
});

test('guessing room codes is throttled per address, for the API and for signaling', async () => {
  const svc = await production({ lookupMisses: 20 });
  const room = (await request(svc, 'POST', '/api/rooms', { body: {} })).json;
  const guesses = [];
  for (let i = 0; i < 25; i++) {
    const code = `ZZZ${String(i).padStart(3, '2').replace(/[01]/g, '9')}`.slice(0, 6);
    guesses.push((await request(svc, 'GET', `/api/ice?code=${code}`, { from: '127.0.0.8' })).status);
  }
  assert.equal(guesses.filter((s) => s === 404).length, 20);
  assert.deepEqual(guesses.slice(20), [429, 429, 429, 429, 429]);
  // Even the right code tells that address nothing now, on any endpoint...
  assert.equal((await request(svc, 'GET', `/api/ice?code=${room.code}`, { from: '127.0.0.8' })).status, 429);
  assert.equal((await request(svc, 'POST', '/api/rooms/unlock', { body: { code: room.code, password: 'xxxx' }, from: '127.0.0.8' })).status, 429);
  await assert.rejects(TestClient.connect(svc.wsUrl, room.code, { localAddress: '127.0.0.8' }), /HTTP 429/);
  // ...while others are served.
  assert.equal((await request(svc, 'GET', `/api/ice?code=${room.code}`, { from: '127.0.0.9' })).status, 200);
  // Misses over signaling count too.
  for (let i = 0; i < 20; i++) {
    const c = await TestClient.connect(svc.wsUrl, 'ZZZZZZ', { localAddress: '127.0.0.10' });
    await c.next('closed');
  }
  await assert.rejects(TestClient.connect(svc.wsUrl, room.code, { localAddress: '127.0.0.10' }), /HTTP 429/);
});

test('behind a trusted proxy each client has its own address; a client cannot claim one', async () => {
  const svc = await production({ trustedProxies: ['127.0.0.1'], maxWrongPasswords: 5 });
  const room = (await request(svc, 'POST', '/api/rooms', { body: { password: 'a-senha-certa' } })).json;
  const unlock = (password, headers, from) => request(svc, 'POST', '/api/rooms/unlock', { body: { code: room.code, password }, headers, from });
  const a = { 'X-Forwarded-For': '198.51.100.1' };
  for (let i = 0; i < 5; i++) assert.equal((await unlock(`errada-${i}`, a)).status, 401);
  assert.equal((await unlock('a-senha-certa', a)).status, 429);
  // Another user behind the same proxy is not locked out with the first one.
  assert.equal((await unlock('a-senha-certa', { 'X-Forwarded-For': '198.51.100.2' })).status, 200);
  // A client that is not the proxy cannot pick its address with the header.
  for (let i = 0; i < 5; i++) assert.equal((await unlock(`errada-${i}`, { 'X-Forwarded-For': `198.51.100.${10 + i}` }, '127.0.0.30')).status, 401);
  assert.equal((await unlock('a-senha-certa', { 'X-Forwarded-For': '198.51.100.99' }, '127.0.0.30')).status, 429);
});

test('slow headers, slow upgrades and slow bodies are cut off; one address holds a few connections at most', async () => {
  const svc = await production({ headersSeconds: 1, requestSeconds: 2 });
  const trickle = async (start, piece) => {
    const socket = await connectRaw(svc.port);
    const closed = closedWithin(socket, 15000);
    socket.write(start);
    const timer = setInterval(() => { if (!socket.destroyed) socket.write(piece); }, 200);
    const answer = await closed;
    clearInterval(timer);
    return answer;
  };
  assert.notEqual(await trickle('GET / HTTP/1.1\r\nHost: x\r\n', 'X-A: b\r\n'), null, 'slow headers kept open');
  assert.notEqual(await trickle('GET /ws?code=ABCDEF HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n', 'X-A: b\r\n'), null, 'slow upgrade kept open');
  assert.notEqual(await trickle('POST /api/rooms HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n', ' '), null, 'slow body kept open');
  assert.ok(await healthy(svc));
  const capped = await production({ connectionsPerAddress: 5 });
  const held = [];
  for (let i = 0; i < 5; i++) held.push(await connectRaw(capped.port, { localAddress: '127.0.0.31' }));
  const extra = await connectRaw(capped.port, { localAddress: '127.0.0.31' });
  assert.equal(await closedWithin(extra, 5000), '', 'the sixth connection is closed at once');
  assert.equal((await request(capped, 'GET', '/healthz', { from: '127.0.0.32' })).status, 200);
  for (const s of held) s.destroy();
});

test('sockets that never say hello hold no place in a room and are closed', async () => {
  const svc = await production({ helloSeconds: 1, pendingPerAddress: 200, connectionsPerAddress: 300 });
  const room = (await request(svc, 'POST', '/api/rooms', { body: {} })).json;
  const silent = [];
  for (let i = 0; i < 120; i++) silent.push(await TestClient.connect(svc.wsUrl, room.code, { localAddress: '127.0.0.11' }));
  const v = await TestClient.connect(svc.wsUrl, room.code, { localAddress: '127.0.0.12' });
  const welcome = await v.hello({ kind: 'web', name: 'Real' });
  assert.ok(welcome.id);
  const closes = await Promise.all(silent.map((c) => c.closed));
  assert.ok(closes.every((c) => c.code === 1008), JSON.stringify(closes[0]));
  assert.equal(v.closeInfo, null);
  v.ws.terminate();
  // One address cannot hold more than its share of sockets waiting for hello.
  const capped = await production({ helloSeconds: 5, pendingPerAddress: 3 });
  const croom = (await request(capped, 'POST', '/api/rooms', { body: {} })).json;
  const held = [];
  for (let i = 0; i < 3; i++) held.push(await TestClient.connect(capped.wsUrl, croom.code, { localAddress: '127.0.0.13' }));
  await assert.rejects(TestClient.connect(capped.wsUrl, croom.code, { localAddress: '127.0.0.13' }), /HTTP 429/);
  const other = await TestClient.connect(capped.wsUrl, croom.code, { localAddress: '127.0.0.14' });
  for (const c of [...held, other]) c.ws.terminate();
});

test('a socket that floods messages is closed; one at a normal pace is not', async () => {
  const svc = await production();
  const room = (await request(svc, 'POST', '/api/rooms', { body: {} })).json;
  const calm = await TestClient.connect(svc.wsUrl, room.code);
  await calm.hello({ kind: 'web', name: 'Calma' });
  const flood = await TestClient.connect(svc.wsUrl, room.code);
  await flood.hello({ kind: 'web', name: 'Enxurrada' });
  for (let i = 0; i < 2000; i++) flood.send({ t: 'ping' });
  for (let i = 0; i < 20; i++) { calm.send({ t: 'ping' }); await calm.next('pong'); }
  assert.equal((await flood.closed).code, 1008);
  assert.equal(calm.closeInfo, null);
  calm.ws.terminate();
});

test('other sites\' pages can neither create rooms nor open signaling; tokens stay out of the log', async () => {
  const svc = await production();
  const foreign = { Origin: 'https://outro.example' };
  // A form post needs no preflight: refused by its type, and by its origin when JSON.
  assert.equal((await request(svc, 'POST', '/api/rooms', { body: '{}', headers: { 'Content-Type': 'text/plain' } })).status, 415);
  assert.equal((await request(svc, 'POST', '/api/rooms', { body: {}, headers: foreign })).status, 403);
  const room = (await request(svc, 'POST', '/api/rooms', { body: {}, headers: { Origin: `http://127.0.0.1:${svc.port}` } })).json;
  assert.ok(room.code);
  await assert.rejects(TestClient.connect(svc.wsUrl, room.code, { headers: foreign }), /HTTP 403/);
  const owner = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
  assert.equal((await owner.hello({ kind: 'exe', name: 'Dono' })).owner, true);
  // A page of the service's own origin is a viewer, whatever kind it claims.
  const page = await TestClient.connect(svc.wsUrl, room.code, { headers: { Origin: `http://127.0.0.1:${svc.port}` } });
  await page.hello({ kind: 'exe', name: 'Página' });
  page.send({ t: 'publish' });
  assert.ok(!(await owner.drain()).some((m) => m.t === 'pub'));
  owner.ws.terminate();
  page.ws.terminate();
  await new Promise((r) => setTimeout(r, 100));
  const printed = svc.lines.join('\n');
  assert.ok(printed.includes(room.code));
  assert.ok(!printed.includes(room.ownerToken));
  assert.ok(!printed.includes('token='));
});

test('SIGTERM closes every socket with 1001, exits cleanly, and with a state file the rooms outlive the restart', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-state-'));
  const config = { stateFile: path.join(dir, 'rooms.json') };
  try {
    const svc = await startRoomServiceProcess({ mode: 'production', config });
    const room = (await request(svc, 'POST', '/api/rooms', { body: { password: 'segredo1' } })).json;
    const c = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
    await c.hello({ kind: 'exe', name: 'Dono', key: room.key });
    svc.child.kill('SIGTERM');
    assert.equal((await c.closed).code, 1001);
    assert.deepEqual(await svc.exited, { code: 0, signal: null });
    assert.equal(fs.statSync(config.stateFile).mode & 0o777, 0o600);
    const again = await startRoomServiceProcess({ mode: 'production', config });
    started.push(again);
    const back = await TestClient.connect(again.wsUrl, room.code, { token: room.ownerToken });
    assert.equal((await back.hello({ kind: 'exe', name: 'Dono', key: room.key })).owner, true);
    const unlock = await request(again, 'POST', '/api/rooms/unlock', { body: { code: room.code, password: 'segredo1' } });
    assert.equal(unlock.json.key, room.key);
    back.ws.terminate();
  } finally { fs.rmSync(dir, { recursive: true, force: true }); }
});
