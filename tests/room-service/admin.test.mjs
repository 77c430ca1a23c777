// Test controls: what other tests use to make the room service misbehave or end things.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startTestService, TestClient, WebSocket } from '../../room-service/harness.js';

let svc;
let clients = [];

before(async () => { svc = await startTestService(); });
after(async () => { await svc?.stop(); });
afterEach(async () => {
  for (const c of clients) if (!c.closeInfo) c.ws.terminate();
  clients = [];
});

async function join(room, kind, name, { publish = kind === 'exe' } = {}) {
  const c = await TestClient.connect(svc.wsUrl, room.code);
  clients.push(c);
  await c.hello({ kind, name });
  if (publish) {
    c.send({ t: 'publish' });
    await c.next('pub', { where: (m) => m.id === c.id });
  }
  return c;
}

test('rooms and participants can be listed', async () => {
  const room = await svc.createRoom('segredo1');
  const s = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
  clients.push(s);
  await s.hello({ kind: 'exe', name: 'Dono', key: room.key, self: 'abcdefghijklmnop' });
  const view = await svc.room(room.code);
  assert.equal(view.code, room.code);
  assert.equal(view.locked, true);
  assert.equal(view.participants.length, 1);
  assert.deepEqual((({ id, kind, name, self, owner, publisher }) => ({ id, kind, name, self, owner, publisher }))(view.participants[0]),
    { id: s.id, kind: 'exe', name: 'Dono', self: 'abcdefghijklmnop', owner: true, publisher: false });
  assert.ok((await svc.admin('rooms')).rooms.some((r) => r.code === room.code));
  // Secrets never show in the listing.
  assert.ok(!JSON.stringify(view).includes(room.key));
  assert.ok(!JSON.stringify(view).includes(room.ownerToken));
});

test('close ends the room for everyone with closed by admin (or another by)', async () => {
  for (const by of ['admin', undefined]) {
    const room = await svc.createRoom();
    const a = await join(room, 'exe', 'A');
    const v = await join(room, 'web', 'V');
    await svc.admin('close', { code: room.code, ...(by ? {} : { by: 'expired' }) });
    for (const c of [a, v]) {
      assert.equal((await c.next('closed')).by, by ?? 'expired');
      await c.closed;
    }
    assert.equal((await fetch(`${svc.url}/api/ice?code=${room.code}`)).status, 404);
  }
});

test('kick removes one participant with kicked by admin; the others hear left or unpub', async () => {
  const room = await svc.createRoom();
  const a = await join(room, 'exe', 'A');
  const b = await join(room, 'exe', 'B');
  const v = await join(room, 'web', 'V');
  await a.next('joined');
  await svc.admin('kick', { code: room.code, id: b.id });
  assert.equal((await b.next('kicked')).by, 'admin');
  await b.closed;
  assert.equal((await v.next('unpub')).id, b.id);
  await svc.admin('kick', { id: v.id, by: '' });
  const kicked = await v.next('kicked');
  assert.equal(kicked.by, undefined);
  assert.equal((await a.next('left')).id, v.id);
  await assert.rejects(svc.admin('kick', { id: v.id }), /404/);
  await assert.rejects(svc.admin('kick', { code: 'ZZZZZZ', id: a.id }), /404/);
});

test('drop ends the TCP connection without a close frame', async () => {
  const room = await svc.createRoom();
  const a = await join(room, 'exe', 'A');
  const v = await join(room, 'web', 'V');
  await svc.admin('drop', { id: a.id });
  const info = await a.closed;
  assert.equal(info.code, 1006); // abnormal closure: no close frame came
  assert.equal((await v.next('unpub')).id, a.id);
  assert.equal((await svc.room(room.code)).participants.length, 1);
});

test('silence stops relaying and answering to a connection until lifted', async () => {
  const room = await svc.createRoom();
  const s = await join(room, 'exe', 'S');
  const v = await join(room, 'web', 'V');
  await s.next('joined');
  await v.next('pub');
  await svc.admin('silence', { id: s.id });
  s.send({ t: 'ping' });
  v.send({ t: 'q', to: s.id, q: 'high', h: 720, a: false });
  s.send({ t: 'offer', to: v.id, sdp: 'x' });
  assert.deepEqual(await s.drain(300), []);
  assert.deepEqual((await v.drain(50)).map((m) => m.t), []);
  assert.equal(s.closeInfo, null);
  assert.equal((await svc.room(room.code)).participants.find((p) => p.id === s.id).silenced, true);
  await svc.admin('silence', { id: s.id, on: false });
  s.send({ t: 'ping' });
  await s.next('pong');
});

test('refuse answers WebSocket upgrades with 403 until lifted', async () => {
  const room = await svc.createRoom();
  await svc.admin('refuse', { on: true });
  const status = await new Promise((resolve, reject) => {
    const ws = new WebSocket(`${svc.wsUrl}/ws?code=${room.code}`);
    ws.on('unexpected-response', (req, res) => { resolve(res.statusCode); req.destroy(); });
    ws.on('open', () => reject(new Error('upgrade accepted')));
    ws.on('error', () => {});
  });
  assert.equal(status, 403);
  await svc.admin('refuse', { on: false });
  const ok = await join(room, 'exe', 'A');
  assert.ok(ok.id);
});

test('send delivers any message text to a participant', async () => {
  const room = await svc.createRoom();
  const s = await join(room, 'exe', 'S');
  await svc.admin('send', { id: s.id, message: { t: 'q', from: 'fake', q: 'low', h: 5000 } });
  assert.deepEqual((({ t, from, q, h }) => ({ t, from, q, h }))(await s.next('q')), { t: 'q', from: 'fake', q: 'low', h: 5000 });
  await svc.admin('send', { id: s.id, text: 'isto não é JSON' });
  assert.equal((await s.next('<invalid>')).text, 'isto não é JSON');
  await assert.rejects(svc.admin('send', { id: s.id }), /400/);
});

test('the v of welcome can be changed, also to a floating 2.0', async () => {
  const room = await svc.createRoom();
  for (const [body, raw] of [[{ v: 1 }, '1'], [{ v: 3 }, '3'], [{ raw: '2.0' }, '2.0'], [{ v: 2 }, '2']]) {
    await svc.admin('welcome-v', body);
    const c = await TestClient.connect(svc.wsUrl, room.code);
    clients.push(c);
    const w = await c.hello({ kind: 'exe', name: 'A' });
    assert.ok(w.raw.endsWith(`"v":${raw}}`), w.raw);
  }
  await assert.rejects(svc.admin('welcome-v', { raw: 'dois' }), /400/);
});

test('a room ends by itself after its time with closed not by admin', async () => {
  const short = await startTestService({ args: ['--room-ttl', '1'] });
  try {
    const room = await short.createRoom();
    assert.ok(room.expiresAt - Date.now() <= 1000);
    const c = await TestClient.connect(short.wsUrl, room.code);
    await c.hello({ kind: 'exe', name: 'A' });
    const closed = await c.next('closed', { timeoutMs: 4000 });
    assert.equal(closed.by, 'expired');
    await c.closed;
  } finally {
    await short.stop();
  }
});
