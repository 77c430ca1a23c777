// The rooms panel at /admin, as the window's "Admin" link opens it: the panel's
// password, a session cookie, the login limit, listing rooms, ending one and removing
// a participant; then the page itself in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { ENTRY, startRoomServiceProcess, TestClient } from '../../room-service/harness.js';
import { launchChromium } from '../browser/chromium.mjs';

const PASSWORD = 'senha do painel 1';
let svc;
before(async () => {
  const hash = spawnSync(process.execPath, [ENTRY, 'hash-password'], { input: PASSWORD, encoding: 'utf8' }).stdout.trim();
  svc = await startRoomServiceProcess({ mode: 'production', config: { admin: { passwordHash: hash }, adminLogins: 5, trustedProxies: ['127.0.0.1'] } });
});
after(async () => { await svc?.stop(); });

async function call(path, { body, cookie, headers = {} } = {}) {
  const res = await fetch(`${svc.url}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}), ...(cookie ? { Cookie: cookie } : {}), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json().catch(() => null), cookie: res.headers.get('set-cookie') };
}

async function login(headers = {}) {
  const r = await call('/admin/login', { body: { password: PASSWORD }, headers });
  assert.equal(r.status, 200);
  return r;
}

test('the panel signs in with its password into an HttpOnly SameSite=Strict session', async () => {
  const page = await fetch(`${svc.url}/admin`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Senha do painel/);
  assert.match(page.headers.get('content-security-policy'), /script-src 'self'/);
  assert.equal((await call('/admin/api/rooms')).status, 401);
  assert.equal((await call('/admin/login', { body: { password: 'errada' }, headers: { 'X-Forwarded-For': '203.0.113.1' } })).status, 401);
  const r = await login();
  assert.match(r.cookie, /^tz_admin=[A-Za-z0-9_-]{43}; Path=\/admin; HttpOnly; SameSite=Strict; Max-Age=\d+$/);
  const cookie = r.cookie.split(';')[0];
  assert.equal((await call('/admin/api/rooms', { cookie })).status, 200);
  // Behind TLS (the proxy says so) the cookie is Secure too.
  assert.match((await login({ 'X-Forwarded-Proto': 'https' })).cookie, /; Secure$/);
  assert.equal((await call('/admin/logout', { body: {}, cookie })).status, 200);
  assert.equal((await call('/admin/api/rooms', { cookie })).status, 401);
  assert.equal((await call('/admin/api/rooms', { cookie: 'tz_admin=forjado' })).status, 401);
});

test('wrong passwords lock that address out of the panel, not others', async () => {
  const from = { 'X-Forwarded-For': '203.0.113.7' };
  for (let i = 0; i < 5; i++) assert.equal((await call('/admin/login', { body: { password: `errada ${i}` }, headers: from })).status, 401);
  assert.equal((await call('/admin/login', { body: { password: PASSWORD }, headers: from })).status, 429);
  assert.equal((await call('/admin/login', { body: { password: PASSWORD }, headers: { 'X-Forwarded-For': '203.0.113.8' } })).status, 200);
  // Another site's page cannot post a login.
  assert.equal((await call('/admin/login', { body: { password: PASSWORD }, headers: { Origin: 'https://outro.example' } })).status, 403);
});

test('the panel lists rooms, removes a participant for good and ends a room', async () => {
  const cookie = (await login()).cookie.split(';')[0];
  const room = (await call('/api/rooms', { body: { password: 'segredo1' } })).json;
  const owner = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
  await owner.hello({ kind: 'exe', name: 'Dono', key: room.key });
  owner.send({ t: 'publish' });
  await owner.next('pub');
  const v = await TestClient.connect(svc.wsUrl, room.code);
  await v.hello({ kind: 'web', name: 'Bia', key: room.key, tab: 'aba-da-bia' });
  await owner.next('joined');
  const listed = (await call('/admin/api/rooms', { cookie })).json.rooms.find((r) => r.code === room.code);
  assert.equal(listed.locked, true);
  assert.deepEqual(listed.participants.map((p) => [p.name, p.kind, p.owner, p.publisher]).sort(), [['Bia', 'web', false, false], ['Dono', 'exe', true, true]]);
  assert.ok(!JSON.stringify(listed).includes(room.key) && !JSON.stringify(listed).includes(room.ownerToken));

  assert.equal((await call('/admin/api/remove', { body: { code: room.code, id: v.id }, cookie })).status, 200);
  assert.equal((await v.next('kicked')).by, 'admin');
  assert.equal((await owner.next('left')).id, v.id);
  const back = await TestClient.connect(svc.wsUrl, room.code);
  back.send({ t: 'hello', v: 2, kind: 'web', name: 'Bia', key: room.key, tab: 'aba-da-bia' });
  assert.equal((await back.next('kicked')).by, 'admin');
  assert.equal((await call('/admin/api/remove', { body: { code: room.code, id: v.id }, cookie })).status, 404);

  assert.equal((await call('/admin/api/end', { body: { code: room.code }, cookie })).status, 200);
  assert.equal((await owner.next('closed')).by, 'admin');
  assert.equal((await call('/admin/api/end', { body: { code: room.code }, cookie })).status, 404);
});

test('the panel page in Chromium: sign in, see the room, end it', async () => {
  const browser = await launchChromium();
  try {
    const room = (await call('/api/rooms', { body: {} })).json;
    const owner = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
    await owner.hello({ kind: 'exe', name: 'Dono da sala' });
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await page.goto(`${svc.url}/admin`);
    await page.fill('#password', 'errada');
    await page.click('#login button[type=submit]');
    await page.waitForFunction(() => document.getElementById('error').textContent === 'Senha errada.');
    await page.fill('#password', PASSWORD);
    await page.click('#login button[type=submit]');
    await page.waitForSelector(`[data-code="${room.code}"]`);
    assert.match(await page.textContent(`[data-code="${room.code}"]`), /Dono da sala/);
    await page.click(`[data-code="${room.code}"] h2 button`);
    assert.equal((await owner.next('closed')).by, 'admin');
    await page.waitForSelector(`[data-code="${room.code}"]`, { state: 'detached' });
    assert.deepEqual(errors.filter((e) => !/401/.test(e)), []);
  } finally { await browser.close(); }
});
