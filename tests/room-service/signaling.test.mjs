// The service side of signaling, driven by plain WebSocket clients.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startTestService, TestClient } from '../../room-service/harness.js';

let svc;
let clients = [];

before(async () => { svc = await startTestService(); });
after(async () => { await svc?.stop(); });
afterEach(async () => {
  for (const c of clients) if (!c.closeInfo) c.ws.terminate();
  clients = [];
});

async function connect(code, opts) {
  const c = await TestClient.connect(svc.wsUrl, code, opts);
  clients.push(c);
  return c;
}

async function app(room, name, { owner = false, publish = true, self } = {}) {
  const c = await connect(room.code, { token: owner ? room.ownerToken : undefined });
  const welcome = await c.hello({ kind: 'exe', name, ...(self ? { self } : {}), ...(room.key ? { key: room.key } : {}) });
  if (publish) {
    c.send({ t: 'publish' });
    await c.next('pub', { where: (m) => m.id === c.id });
  }
  c.welcome = welcome;
  return c;
}

async function viewer(room, name, fields = {}, opts = {}) {
  const c = await connect(room.code, opts);
  await c.hello({ kind: 'web', name, ...(room.key ? { key: room.key } : {}), ...fields });
  return c;
}

test('welcome carries id, owner flag and v 2; only the owner token makes an owner', async () => {
  const room = await svc.createRoom();
  const owner = await app(room, 'Dono', { owner: true, publish: false });
  assert.equal(owner.welcome.owner, true);
  assert.equal(owner.welcome.v, 2);
  assert.match(owner.welcome.raw, /"v":2[,}]/);
  assert.ok(owner.id.length > 0);
  const other = await connect(room.code, { token: 'x'.repeat(43) });
  const w = await other.hello({ kind: 'exe', name: 'Outro' });
  assert.equal(w.owner, false);
  assert.notEqual(w.id, owner.id);
  other.send({ t: 'ping' });
  await other.next('pong');
});

test('a password room needs its key in hello, else locked and close', async () => {
  const room = await svc.createRoom('segredo1');
  const noKey = await connect(room.code);
  noKey.send({ t: 'hello', v: 2, kind: 'exe', name: 'A' });
  await noKey.next('locked', { strict: true });
  await noKey.closed;
  const wrong = await connect(room.code);
  wrong.send({ t: 'hello', v: 2, kind: 'web', name: 'B', key: `${room.key.slice(1)}x` });
  await wrong.next('locked', { strict: true });
  const right = await app(room, 'C');
  assert.ok(right.id);
});

test('an unknown room is answered with closed', async () => {
  const c = await connect('ZZZZZZ');
  const msg = await c.next('closed');
  assert.notEqual(msg.by, 'admin');
  await c.closed;
});

test('publish is echoed to everyone; later arrivals get a pub per publisher after welcome', async () => {
  const room = await svc.createRoom();
  const early = await viewer(room, 'Cedo');
  const a = await app(room, 'Ana');
  assert.deepEqual((({ t, id, name }) => ({ t, id, name }))(await early.next('pub')), { t: 'pub', id: a.id, name: 'Ana' });
  const b = await app(room, 'Bia');
  assert.equal((await a.next('pub')).id, b.id);
  assert.equal((await early.next('pub')).id, b.id);

  const late = await connect(room.code);
  late.send({ t: 'hello', v: 2, kind: 'web', name: 'Tarde' });
  await late.next('welcome', { strict: true });
  const pubs = [await late.next('pub', { strict: true }), await late.next('pub', { strict: true })];
  assert.deepEqual(pubs.map((p) => p.id).sort(), [a.id, b.id].sort());
  assert.deepEqual(pubs.map((p) => p.name).sort(), ['Ana', 'Bia']);
});

test('viewers are announced to publishers with joined and left, publishers leave with unpub', async () => {
  const room = await svc.createRoom();
  const before1 = await viewer(room, 'Primeira');
  const s = await app(room, 'Sender', { self: 'selfAAAAAAAAAAAA' });
  // A publisher learns of the viewers already present right after its pub echo.
  assert.deepEqual((({ id, name }) => ({ id, name }))(await s.next('joined')), { id: before1.id, name: 'Primeira' });
  const v = await viewer(room, 'Segunda');
  assert.deepEqual((({ id, name }) => ({ id, name }))(await s.next('joined')), { id: v.id, name: 'Segunda' });
  // The sender's own tab (same self) is not announced to it, and is told which pub is its own.
  const own = await connect(room.code);
  own.send({ t: 'hello', v: 2, kind: 'web', name: 'Própria', self: 'selfAAAAAAAAAAAA' });
  await own.next('welcome');
  assert.equal((await own.next('pub')).own, true);
  await v.close();
  assert.equal((await s.next('left')).id, v.id);
  await own.close();
  assert.ok(!(await s.drain()).some((m) => m.t === 'joined' || m.t === 'left'));
  // An app that never published leaves silently; a publisher leaves with unpub.
  const quiet = await app(room, 'Quieto', { publish: false });
  await quiet.close();
  await s.close();
  const got = await before1.drain();
  assert.deepEqual(got.filter((m) => m.t === 'unpub').map((m) => m.id), [s.id]);
});

test('messages with to are relayed with from set and to removed; forged from is replaced', async () => {
  const room = await svc.createRoom();
  const s = await app(room, 'S');
  const v = await viewer(room, 'V');
  await s.next('joined');
  s.send({ t: 'offer', to: v.id, sdp: 'v=0\r\n', from: 'forjado' });
  const offer = await v.next('offer');
  assert.equal(offer.from, s.id);
  assert.equal(offer.to, undefined);
  assert.equal(offer.sdp, 'v=0\r\n');
  s.send({ t: 'cand', to: v.id, cand: 'candidate:1 1 udp 1 198.18.0.1 5000 typ host', mid: '0' });
  assert.deepEqual((({ from, cand, mid }) => ({ from, cand, mid }))(await v.next('cand')),
    { from: s.id, cand: 'candidate:1 1 udp 1 198.18.0.1 5000 typ host', mid: '0' });
  s.send({ t: 'aud', to: v.id, on: true });
  assert.equal((await v.next('aud')).on, true);
  v.send({ t: 'answer', to: s.id, sdp: 'v=0\r\nanswer' });
  assert.equal((await s.next('answer')).from, v.id);
  v.send({ t: 'q', to: s.id, q: 'low', h: 360, a: true });
  const q = await s.next('q');
  assert.deepEqual((({ from, q: qq, h, a }) => ({ from, q: qq, h, a }))(q), { from: v.id, q: 'low', h: 360, a: true });
  // Room events cannot be forged through the relay, and nothing crosses rooms.
  v.send({ t: 'closed', to: s.id, by: 'admin' });
  v.send({ t: 'kicked', to: s.id });
  const otherRoom = await svc.createRoom();
  const stranger = await app(otherRoom, 'X');
  stranger.send({ t: 'offer', to: v.id, sdp: 'x' });
  assert.deepEqual((await s.drain()).map((m) => m.t), []);
  assert.deepEqual((await v.drain(50)).filter((m) => m.t !== 'pub').map((m) => m.t), []);
});

test('a seventh app connection gets full; viewers do not publish', async () => {
  const room = await svc.createRoom();
  const apps = [];
  for (let i = 0; i < 5; i++) apps.push(await app(room, `App${i}`));
  // The viewer page only watches: its publish is not echoed and takes no place.
  const web = await viewer(room, 'Web');
  web.send({ t: 'publish' });
  assert.ok(!(await web.drain()).some((m) => m.t === 'pub' && m.id === web.id));
  apps.push(await app(room, 'Sexto'));
  const seventh = await connect(room.code);
  seventh.send({ t: 'hello', v: 2, kind: 'exe', name: 'Sétimo' });
  await seventh.next('full', { strict: true });
  await seventh.closed;
  // When an app leaves, another may come in and publish.
  await apps[0].close();
  await web.next('unpub');
  const late = await app(room, 'Depois');
  assert.equal((await web.next('pub', { where: (m) => m.id === late.id })).name, 'Depois');
});

test('the owner kicks and ends; others cannot', async () => {
  const room = await svc.createRoom();
  const owner = await app(room, 'Dono', { owner: true });
  const other = await app(room, 'Outro');
  const v = await viewer(room, 'V', { tab: 'tab-da-v' });
  await owner.next('joined');
  other.send({ t: 'kick', to: v.id });
  other.send({ t: 'end' });
  assert.ok(!(await v.drain()).some((m) => m.t === 'kicked' || m.t === 'closed'));

  owner.send({ t: 'kick', to: v.id });
  const kicked = await v.next('kicked');
  assert.notEqual(kicked.by, 'admin');
  await v.closed;
  assert.equal((await owner.next('left')).id, v.id);
  // The kicked tab (or app run) does not come straight back...
  const back = await connect(room.code);
  back.send({ t: 'hello', v: 2, kind: 'web', name: 'V', tab: 'tab-da-v' });
  assert.equal((await back.next('kicked', { strict: true })).by, 'owner');
  await back.closed;
  assert.ok(!(await owner.drain()).some((m) => m.t === 'joined'));
  // ...while another tab at the same address may come in.
  const v2 = await viewer(room, 'V2', { tab: 'outra-aba' });
  owner.send({ t: 'end' });
  for (const c of [owner, other, v2]) {
    const closed = await c.next('closed');
    assert.notEqual(closed.by, 'admin');
    await c.closed;
  }
  const rooms = (await svc.admin('rooms')).rooms.map((r) => r.code);
  assert.ok(!rooms.includes(room.code));
  const res = await fetch(`${svc.url}/api/ice?code=${room.code}`);
  assert.equal(res.status, 404);
});

test('nothing but ping is answered before hello; malformed messages are ignored', async () => {
  const room = await svc.createRoom();
  const s = await app(room, 'S');
  const c = await connect(room.code);
  c.send({ t: 'publish' });
  c.send('not json');
  c.send('[1,2]');
  c.send({ t: 'ping' });
  await c.next('pong', { strict: true });
  assert.ok(!(await s.drain()).some((m) => m.t === 'pub'));
  await c.hello({ kind: 'web', name: '\u0001  ' });
  assert.equal((await s.next('joined')).name, 'Visitante');
});

test('an app coming back with the same self replaces its old connection', async () => {
  const room = await svc.createRoom();
  const v = await viewer(room, 'V');
  const first = await app(room, 'S', { self: 'runAAAAAAAAAAAAA' });
  await svc.admin('silence', { id: first.id }); // its old connection looks alive but is dead
  const again = await app(room, 'S', { self: 'runAAAAAAAAAAAAA' });
  await first.closed;
  assert.equal((await v.next('unpub')).id, first.id);
  assert.equal((await v.next('pub', { where: (m) => m.id === again.id })).name, 'S');
  const ids = (await svc.room(room.code)).participants.map((p) => p.id).sort();
  assert.deepEqual(ids, [v.id, again.id].sort());
  // Another run (other self) is a different app.
  const other = await app(room, 'T', { self: 'runBBBBBBBBBBBBB' });
  assert.equal((await svc.room(room.code)).participants.length, 3);
  assert.equal(again.closeInfo, null);
  assert.ok(other.id);
});

test('an app claiming the owner\'s run without the owner token does not end the owner', async () => {
  const room = await svc.createRoom();
  const owner = await app(room, 'Dono', { owner: true, self: 'runOWNERAAAAAAAA' });
  const v = await viewer(room, 'V');
  const impostor = await app(room, 'Impostor', { self: 'runOWNERAAAAAAAA' });
  assert.equal(impostor.welcome.owner, false);
  assert.ok(!(await v.drain()).some((m) => m.t === 'unpub' && m.id === owner.id));
  assert.equal(owner.closeInfo, null);
  owner.send({ t: 'ping' });
  await owner.next('pong');
  // The owner itself coming back still replaces its old connection.
  const back = await app(room, 'Dono', { owner: true, self: 'runOWNERAAAAAAAA' });
  await owner.closed;
  assert.equal(back.welcome.owner, true);
});
