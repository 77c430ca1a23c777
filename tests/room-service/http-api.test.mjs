// The room service's HTTP side as the sender reads it (test mode): statuses, fields,
// error shapes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startTestService } from '../../room-service/harness.js';

const KEY_RE = /^[A-Za-z0-9_-]{43}$/;
const CODE_RE = /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{6}$/;
let svc;

before(async () => { svc = await startTestService({ args: ['--max-wrong-passwords', '3'] }); });
after(async () => { await svc?.stop(); });

async function post(path, body, headers = {}) {
  const res = await fetch(`${svc.url}${path}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json().catch(() => null) };
}

async function get(path, headers = {}) {
  const res = await fetch(`${svc.url}${path}`, { headers });
  return { status: res.status, json: await res.json().catch(() => null), res };
}

test('creating a room without password answers 201 with code, owner token and expiry', async () => {
  const { status, json } = await post('/api/rooms', '{}');
  assert.equal(status, 201);
  assert.match(json.code, CODE_RE);
  assert.match(json.ownerToken, KEY_RE);
  assert.ok(Number.isInteger(json.expiresAt) && json.expiresAt > Date.now());
  assert.equal(json.locked, false);
  assert.equal(json.key, undefined);
  // Codes and tokens differ from room to room.
  const other = await post('/api/rooms', {});
  assert.notEqual(other.json.code, json.code);
  assert.notEqual(other.json.ownerToken, json.ownerToken);
});

test('creating a room with password answers locked with a 43-character key', async () => {
  for (const password of ['abcd', 'x'.repeat(64), 'sênha çom acentos']) {
    const { status, json } = await post('/api/rooms', { password });
    assert.equal(status, 201, password);
    assert.equal(json.locked, true);
    assert.match(json.key, KEY_RE);
  }
});

test('bad create requests answer 400 with a Portuguese error text', async () => {
  const cases = [
    [{ password: 'abc' }, /4 a 64/],
    [{ password: 'x'.repeat(65) }, /4 a 64/],
    [{ password: 1234 }, /texto/],
    ['{not json', /inválido/],
    ['[1,2]', /objeto/],
  ];
  for (const [body, error] of cases) {
    const { status, json } = await post('/api/rooms', body);
    assert.equal(status, 400, JSON.stringify(body));
    assert.match(json.error, error);
  }
  // 64 characters made of multi-byte letters are still 64 characters.
  assert.equal((await post('/api/rooms', { password: 'é'.repeat(64) })).status, 201);
});

test('unlock gives the key for the right password, 401 for a wrong one, 429 after too many', async () => {
  const room = (await post('/api/rooms', { password: 'segredo1' })).json;
  let r = await post('/api/rooms/unlock', { code: room.code, password: 'segredo1' });
  assert.equal(r.status, 200);
  assert.equal(r.json.key, room.key);
  // Codes are read in any case, as the sender's links may carry them.
  r = await post('/api/rooms/unlock', { code: room.code.toLowerCase(), password: 'segredo1' });
  assert.equal(r.json.key, room.key);

  for (let i = 0; i < 3; i++) {
    r = await post('/api/rooms/unlock', { code: room.code, password: 'errada!' });
    assert.equal(r.status, 401);
    assert.equal(r.json.error, 'senha errada');
  }
  // Blocked now, even with the right password.
  r = await post('/api/rooms/unlock', { code: room.code, password: 'segredo1' });
  assert.equal(r.status, 429);
  assert.match(r.json.error, /15 minutos/);
  // The block is per room.
  const other = (await post('/api/rooms', { password: 'outra123' })).json;
  assert.equal((await post('/api/rooms/unlock', { code: other.code, password: 'outra123' })).status, 200);
});

test('unlock of a room without password succeeds without a key; unknown rooms are 404', async () => {
  const room = (await post('/api/rooms', {})).json;
  let r = await post('/api/rooms/unlock', { code: room.code, password: 'qualquer' });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {});
  r = await post('/api/rooms/unlock', { code: 'ZZZZZZ', password: 'qualquer' });
  assert.equal(r.status, 404);
  r = await post('/api/rooms/unlock', { code: room.code });
  assert.equal(r.status, 400);
});

test('ICE servers need the room key header on a password room', async () => {
  await svc.admin('ice', { iceServers: [{ urls: ['stun:198.18.0.2:3478'] }, { urls: 'turn:198.18.0.2:3478?transport=udp', username: 'u', credential: 'c' }] });
  const open = (await post('/api/rooms', {})).json;
  const locked = (await post('/api/rooms', { password: 'segredo1' })).json;

  let r = await get(`/api/ice?code=${open.code}`);
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.iceServers, [
    { urls: ['stun:198.18.0.2:3478'] },
    { urls: 'turn:198.18.0.2:3478?transport=udp', username: 'u', credential: 'c' },
  ]);
  r = await get(`/api/ice?code=${locked.code}`);
  assert.equal(r.status, 401);
  // A key differing in its last character (which is 'A' for a quarter of all keys).
  const wrongKey = locked.key.slice(0, 42) + (locked.key.endsWith('A') ? 'Q' : 'A');
  r = await get(`/api/ice?code=${locked.code}`, { 'X-Room-Key': wrongKey });
  assert.equal(r.status, 401);
  r = await get(`/api/ice?code=${locked.code}`, { 'X-Room-Key': locked.key });
  assert.equal(r.status, 200);
  assert.equal(r.json.iceServers.length, 2);
  assert.equal((await get('/api/ice?code=ZZZZZZ')).status, 404);
  assert.equal((await get('/api/ice')).status, 404);
  await svc.admin('ice', { iceServers: [] });
});

test('version record and its test switch', async () => {
  let r = await get('/version.json');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, { version: '0.6.2' });
  await svc.admin('version', { version: '0.6.10' });
  assert.deepEqual((await get('/version.json')).json, { version: '0.6.10' });
  await svc.admin('version', { status: 404, body: '{}' });
  assert.equal((await get('/version.json')).status, 404);
  await svc.admin('version', {});
  assert.deepEqual((await get('/version.json')).json, { version: '0.6.2' });
});

test('the failure switch makes the API answer the chosen status, for some paths or some times', async () => {
  await svc.admin('http-fail', { status: 500 });
  for (const path of ['/api/rooms', '/api/rooms/unlock']) {
    const r = await post(path, {});
    assert.equal(r.status, 500);
    assert.ok(r.json.error);
  }
  assert.equal((await get('/version.json')).status, 500);
  await svc.admin('http-fail', { status: null });
  assert.equal((await post('/api/rooms', {})).status, 201);

  await svc.admin('http-fail', { status: 429, paths: ['/api/rooms'], times: 2 });
  assert.equal((await get('/version.json')).status, 200);
  assert.equal((await post('/api/rooms', {})).status, 429);
  assert.equal((await post('/api/rooms', {})).status, 429);
  assert.equal((await post('/api/rooms', {})).status, 201);
});

test('test controls live on their own loopback port behind the token; wrong methods and paths are refused', async () => {
  // Nothing of them on the public port.
  for (const p of ['/control/rooms', '/admin/api/rooms']) assert.notEqual((await get(p)).status, 200, p);
  assert.equal((await post('/control/http-fail', { status: 500 })).status, 404);
  const control = (path, token, body) => fetch(`${svc.controlsUrl}/control/${path}`, {
    method: body ? 'POST' : 'GET', headers: { 'X-Test-Token': token, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.match(svc.controlsUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.equal((await control('rooms', `${svc.testToken}x`)).status, 401);
  assert.equal((await control('http-fail', '', { status: 500 })).status, 401);
  assert.equal((await post('/api/rooms', {})).status, 201);
  assert.equal((await control('rooms', svc.testToken)).status, 200);
  // Guessing the token is cut short: after ten wrong ones, even the right one is refused.
  for (let i = 0; i < 8; i++) assert.equal((await control('rooms', `errado-${i}`)).status, 401);
  assert.equal((await control('rooms', svc.testToken)).status, 429);
  assert.equal((await get('/api/rooms')).status, 405);
  assert.equal((await get('/api/nothing')).status, 404);
  assert.equal((await post('/api/rooms', 'x'.repeat(20000))).status, 413);
});

test('the viewer page is served at the root and the rooms panel at /admin', async () => {
  for (const [path, body] of [['/', /viewer\.js/], ['/viewer.js', /tzViewer/], ['/admin', /Painel de salas/]]) {
    const res = await fetch(`${svc.url}${path}`);
    assert.equal(res.status, 200, path);
    assert.match(await res.text(), body);
  }
  assert.match((await fetch(`${svc.url}/`)).headers.get('content-type'), /text\/html/);
  assert.equal((await fetch(`${svc.url}/../package.json`)).status, 404);
  assert.equal((await fetch(`${svc.url}/nada.js`)).status, 404);
});
