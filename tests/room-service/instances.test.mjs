// Two instances sharing rooms through Redis (and nginx in front of them): participants
// of one room on different instances, a graceful stop that moves clients to the other
// instance with every room intact, and the members of an instance that died pruned.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRoomServiceProcess, TestClient } from '../../room-service/harness.js';
import { startRedis, startNginx } from './lib/stack.mjs';

let redis;
const started = [];
before(async () => { redis = await startRedis(); });
after(async () => {
  for (const s of started) await s.stop();
  await redis?.stop();
});

async function instance(name, config = {}) {
  const svc = await startRoomServiceProcess({
    mode: 'production',
    config: { instance: name, redis: { url: redis.url, prefix: `tz-${process.pid}:` }, ...config },
  });
  started.push(svc);
  return svc;
}

async function createRoom(svc, body = {}) {
  const res = await fetch(`${svc.url}/api/rooms`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  assert.equal(res.status, 201);
  return res.json();
}

const fields = (m, ...names) => Object.fromEntries(names.map((n) => [n, m[n]]));

test('a room on one instance is served by the other: joins, relays, kicks and the end', async () => {
  const a = await instance('a');
  const b = await instance('b');
  const room = await createRoom(a, { password: 'segredo1' });
  // The other instance knows the room and its password.
  const unlocked = await fetch(`${b.url}/api/rooms/unlock`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: room.code, password: 'segredo1' }) });
  assert.equal((await unlocked.json()).key, room.key);

  const sender = await TestClient.connect(a.wsUrl, room.code, { token: room.ownerToken });
  assert.equal((await sender.hello({ kind: 'exe', name: 'Ana', key: room.key, self: 'run-aaaaaaaaaaaa' })).owner, true);
  sender.send({ t: 'publish' });
  await sender.next('pub');
  const viewer = await TestClient.connect(b.wsUrl, room.code);
  await viewer.hello({ kind: 'web', name: 'Bia', key: room.key, tab: 'tab-bia' });
  assert.deepEqual(fields(await viewer.next('pub'), 'id', 'name'), { id: sender.id, name: 'Ana' });
  assert.deepEqual(fields(await sender.next('joined'), 'id', 'name'), { id: viewer.id, name: 'Bia' });

  sender.send({ t: 'offer', to: viewer.id, sdp: 'v=0\r\n' });
  assert.deepEqual(fields(await viewer.next('offer'), 'from', 'sdp', 'to'), { from: sender.id, sdp: 'v=0\r\n', to: undefined });
  viewer.send({ t: 'answer', to: sender.id, sdp: 'v=0\r\nanswer' });
  viewer.send({ t: 'q', to: sender.id, q: 'low', h: 360, a: true });
  assert.equal((await sender.next('answer')).from, viewer.id);
  assert.deepEqual(fields(await sender.next('q'), 'from', 'q', 'h', 'a'), { from: viewer.id, q: 'low', h: 360, a: true });

  const second = await TestClient.connect(b.wsUrl, room.code);
  await second.hello({ kind: 'web', name: 'Caio', key: room.key, tab: 'tab-caio' });
  await sender.next('joined', { where: (m) => m.id === second.id });
  sender.send({ t: 'kick', to: second.id });
  assert.equal((await second.next('kicked')).by, 'owner');
  assert.equal((await sender.next('left')).id, second.id);
  // Kept out on either instance.
  const back = await TestClient.connect(a.wsUrl, room.code);
  back.send({ t: 'hello', v: 2, kind: 'web', name: 'Caio', key: room.key, tab: 'tab-caio' });
  await back.next('kicked');

  sender.send({ t: 'end' });
  assert.equal((await viewer.next('closed')).by, 'owner');
  await viewer.closed;
  assert.equal((await fetch(`${b.url}/api/ice?code=${room.code}`)).status, 404);
});

test('a graceful stop closes with 1001 and keeps the rooms; the clients carry on on the other instance', async () => {
  const a = await instance('a2');
  const b = await instance('b2');
  const room = await createRoom(a);
  const self = 'run-bbbbbbbbbbbb';
  const sender = await TestClient.connect(a.wsUrl, room.code, { token: room.ownerToken });
  await sender.hello({ kind: 'exe', name: 'Ana', self });
  sender.send({ t: 'publish' });
  await sender.next('pub');
  const viewer = await TestClient.connect(b.wsUrl, room.code);
  await viewer.hello({ kind: 'web', name: 'Bia' });
  await sender.next('joined');

  a.child.kill('SIGTERM');
  assert.equal((await sender.closed).code, 1001);
  assert.equal((await viewer.next('unpub')).id, sender.id);
  assert.deepEqual(await a.exited, { code: 0, signal: null });
  assert.ok(a.events().some((e) => e.event === 'service.drained'));

  // The app comes back through the other instance: same room, still its owner.
  const again = await TestClient.connect(b.wsUrl, room.code, { token: room.ownerToken });
  assert.equal((await again.hello({ kind: 'exe', name: 'Ana', self })).owner, true);
  again.send({ t: 'publish' });
  await viewer.next('pub', { where: (m) => m.id === again.id });
  assert.equal((await again.next('joined')).id, viewer.id);
  again.send({ t: 'offer', to: viewer.id, sdp: 'v=0\r\n' });
  assert.equal((await viewer.next('offer')).from, again.id);
  for (const c of [again, viewer]) c.ws.terminate();
});

test('the participants of an instance that died are pruned by the others', async () => {
  const a = await instance('a3');
  const b = await instance('b3');
  const room = await createRoom(b);
  const sender = await TestClient.connect(b.wsUrl, room.code, { token: room.ownerToken });
  await sender.hello({ kind: 'exe', name: 'Ana' });
  sender.send({ t: 'publish' });
  await sender.next('pub');
  const viewer = await TestClient.connect(a.wsUrl, room.code);
  await viewer.hello({ kind: 'web', name: 'Bia' });
  await sender.next('joined');
  a.child.kill('SIGKILL');
  assert.equal((await sender.next('left', { timeoutMs: 20000 })).id, viewer.id);
  sender.ws.terminate();
});

test('behind nginx: the client address reaches the service, the owner token stays out of every log', async () => {
  const a = await instance('a4', { trustedProxies: ['127.0.0.1'] });
  const b = await instance('b4', { trustedProxies: ['127.0.0.1'] });
  const nginx = await startNginx({ upstreams: [`127.0.0.1:${a.port}`, `127.0.0.1:${b.port}`] });
  try {
    const room = await createRoom(nginx);
    const owner = await TestClient.connect(nginx.url.replace(/^http/, 'ws'), room.code, { token: room.ownerToken, localAddress: '127.0.0.21' });
    await owner.hello({ kind: 'exe', name: 'Ana' });
    owner.send({ t: 'publish' });
    await owner.next('pub');
    const viewer = await TestClient.connect(nginx.url.replace(/^http/, 'ws'), room.code, { localAddress: '127.0.0.22' });
    await viewer.hello({ kind: 'web', name: 'Bia' });
    await owner.next('joined');
    const joins = [...a.events(), ...b.events()].filter((e) => e.event === 'participant.joined' && e.code === room.code);
    assert.deepEqual(joins.map((e) => e.addr).sort(), ['127.0.0.21', '127.0.0.22']);
    for (const c of [owner, viewer]) { c.ws.close(); await c.closed; }
    // nginx writes a WebSocket's line when it ends.
    for (let i = 0; i < 50 && !/GET \/ws HTTP\/1\.1" 101/.test(nginx.accessLog()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.match(nginx.accessLog(), /GET \/ws HTTP\/1\.1" 101/);
    const logs = a.lines.join('\n') + b.lines.join('\n') + nginx.accessLog();
    assert.ok(!logs.includes(room.ownerToken));
  } finally { await nginx.stop(); }
});
