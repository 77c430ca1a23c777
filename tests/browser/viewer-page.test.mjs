// The viewer page in headless Chromium against the room service, with plain signaling clients
// standing in for senders: joining (with password), tiles, answers, wishes, end texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';
import { startTestService, TestClient } from '../../room-service/harness.js';

const SHOTS = process.env.TZ_SCREENSHOTS ?? '';
let svc;
let browser;
const clients = [];

before(async () => {
  svc = await startTestService();
  browser = await launchChromium();
});
after(async () => {
  for (const c of clients) if (!c.closeInfo) c.ws.terminate();
  await browser?.close();
  await svc?.stop();
});

async function sender(room, name) {
  const c = await TestClient.connect(svc.wsUrl, room.code);
  clients.push(c);
  await c.hello({ kind: 'exe', name, ...(room.key ? { key: room.key } : {}) });
  c.send({ t: 'publish' });
  await c.next('pub', { where: (m) => m.id === c.id });
  return c;
}

// A real offer as a sender makes it: send-only video and audio.
async function makeOffer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', { direction: 'sendonly' });
    pc.addTransceiver('audio', { direction: 'sendonly' });
    const offer = await pc.createOffer();
    pc.close();
    return offer.sdp;
  });
}

async function waitFor(page, fn, arg, timeout = 5000) {
  await page.waitForFunction(fn, arg, { timeout });
}

const shot = async (page, name) => { if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` }); };

test('a password room link asks to join, then for the password, then shows the senders', async () => {
  const room = await svc.createRoom('segredo1');
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${svc.url}/#${room.code.toLowerCase()}`);
  await page.waitForSelector('#join:not([hidden])');
  assert.equal(await page.textContent('#join-title'), `Assistir à sala ${room.code}`);
  assert.equal(await page.inputValue('#name-input'), 'Visitante');
  assert.equal(await page.isVisible('#password-row'), false);
  await shot(page, 'viewer-join');

  await page.fill('#name-input', 'Tela da Ana');
  await page.click('#join-button');
  await page.waitForSelector('#password-row:not([hidden])');
  assert.equal(await page.textContent('#join-error'), 'Esta sala tem senha.');
  await page.fill('#password-input', 'errada!');
  await page.click('#join-button');
  await waitFor(page, () => document.querySelector('#join-error').textContent === 'Senha errada.');
  await page.fill('#password-input', 'segredo1');
  await page.click('#join-button');
  await waitFor(page, () => window.tzViewer.state().phase === 'in-room');
  assert.equal(await page.isVisible('#empty'), true);
  assert.match(await page.textContent('#status'), /Na sala como Tela da Ana/);
  await shot(page, 'viewer-empty');

  const a = await sender(room, 'Ana');
  const joined = await a.next('joined');
  assert.equal(joined.name, 'Tela da Ana');
  await waitFor(page, (id) => document.querySelector(`.tile[data-sender="${id}"]`) !== null, a.id);
  assert.equal(await page.textContent(`.tile[data-sender="${a.id}"] .name`), 'Ana');

  // The page answers the offer, then wishes high for its only tile.
  a.send({ t: 'offer', to: joined.id, sdp: await makeOffer(page) });
  a.send({ t: 'aud', to: joined.id, on: true });
  const answer = await a.next('answer');
  assert.match(answer.sdp, /^v=0/);
  assert.match(answer.sdp, /a=recvonly/);
  assert.doesNotMatch(answer.sdp, /a=sendrecv/);
  let q = await a.next('q');
  assert.equal(q.q, 'high');
  assert.ok(q.h > 0 && q.h <= 4320);
  assert.equal(q.a, false);
  await page.waitForSelector(`.tile[data-sender="${a.id}"] .sound:not([hidden])`);

  // A second sender turns both tiles into grid thumbnails.
  const b = await sender(room, 'Bia');
  const joinedB = await b.next('joined');
  b.send({ t: 'offer', to: joinedB.id, sdp: await makeOffer(page) });
  await b.next('answer');
  const qb = await b.next('q');
  q = await a.next('q');
  assert.equal(q.q, 'low');
  assert.equal(qb.q, 'low');
  assert.ok(q.h > 0 && q.h < 720, `tile height ${q.h}`);
  await shot(page, 'viewer-grid');

  // Enlarging one hides the other; sound follows the button.
  await page.click(`.tile[data-sender="${b.id}"]`);
  assert.equal((await b.next('q')).q, 'high');
  assert.equal((await a.next('q')).q, 'off');
  await page.keyboard.press('Escape');
  assert.equal((await a.next('q')).q, 'low');
  await page.click(`.tile[data-sender="${a.id}"] .sound`, { force: true });
  // The click also toggles enlargement unless the button stops it; only sound may change.
  q = await a.next('q');
  assert.equal(q.a, true);
  assert.equal(q.q, 'low');

  // Test hooks force wishes.
  assert.equal(await page.evaluate((id) => window.tzViewer.setWish(id, 'low', 360), a.id), true);
  q = await a.next('q');
  assert.deepEqual([q.q, q.h, q.a], ['low', 360, true]);
  await page.evaluate((id) => window.tzViewer.setSound(id, false), a.id);
  assert.equal((await a.next('q')).a, false);

  const state = await page.evaluate(() => window.tzViewer.refresh());
  assert.equal(state.senders[a.id].name, 'Ana');
  assert.equal(state.senders[a.id].offers, 1);
  assert.equal(state.senders[a.id].soundOffered, true);
  assert.ok('framesDecoded' in state.senders[a.id] && 'codec' in state.senders[a.id]);

  // A sender leaving removes its tile.
  await b.close();
  await waitFor(page, (id) => document.querySelector(`.tile[data-sender="${id}"]`) === null, b.id);
  // The forced wish holds (nothing sent) until cleared.
  await page.evaluate((id) => window.tzViewer.clearWish(id), a.id);
  assert.equal((await a.next('q')).q, 'high');

  // Removal by the administrator ends the page with its text.
  await svc.admin('kick', { id: joined.id });
  await page.waitForSelector('#message:not([hidden])');
  assert.equal(await page.textContent('#message-text'), 'O administrador removeu você da sala.');
  const end = await page.evaluate(() => window.tzViewer.state().end);
  assert.deepEqual(end, { t: 'kicked', by: 'admin', text: 'O administrador removeu você da sala.' });
  await shot(page, 'viewer-kicked');
  await page.close();
});

test('removed by the owner, the tab is not offered to come back, and a reload stays out', async () => {
  const room = await svc.createRoom();
  const owner = await TestClient.connect(svc.wsUrl, room.code, { token: room.ownerToken });
  clients.push(owner);
  await owner.hello({ kind: 'exe', name: 'Dono' });
  owner.send({ t: 'publish' });
  await owner.next('pub');
  const page = await browser.context.newPage();
  await page.goto(`${svc.url}/#${room.code}&name=Bia`);
  const joined = await owner.next('joined');
  owner.send({ t: 'kick', to: joined.id });
  await page.waitForSelector('#message:not([hidden])');
  assert.equal(await page.textContent('#message-text'), 'O dono da sala removeu você.');
  assert.equal(await page.isVisible('#message-button'), false);
  await page.reload();
  await waitFor(page, () => window.tzViewer.state().end?.t === 'kicked');
  assert.ok(!(await owner.drain()).some((m) => m.t === 'joined'));
  // Another tab of the same browser is someone else.
  const other = await browser.context.newPage();
  await other.goto(`${svc.url}/#${room.code}&name=Caio`);
  assert.equal((await owner.next('joined')).name, 'Caio');
  await page.close();
  await other.close();
});

test('a link with name joins at once; the sender tab carrying self sees its own screen noted', async () => {
  const room = await svc.createRoom();
  const a = await sender(room, 'Ana');
  await a.send({ t: 'hello' }); // ignored: hello only once
  const page = await browser.context.newPage();
  await page.goto(`${svc.url}/#${room.code}&name=Aba%20um&self=meuSelf`);
  await waitFor(page, () => window.tzViewer.state().phase === 'in-room');
  assert.equal((await a.next('joined')).name, 'Aba um');

  // The own sender (same self) gets no tile and is not told about this tab.
  const own = await TestClient.connect(svc.wsUrl, room.code);
  clients.push(own);
  await own.hello({ kind: 'exe', name: 'Eu', self: 'meuSelf' });
  own.send({ t: 'publish' });
  await page.waitForSelector('#own-note:not([hidden])');
  assert.ok(!(await own.drain(300)).some((m) => m.t === 'joined'));
  assert.equal(await page.locator('.tile').count(), 1);

  // A lost connection is re-established: the page joins again under a new id.
  const firstId = await page.evaluate(() => window.tzViewer.state().myId);
  await svc.admin('drop', { id: firstId });
  assert.equal((await a.next('left')).id, firstId);
  const again = await a.next('joined', { timeoutMs: 6000 });
  assert.equal(again.name, 'Aba um');
  assert.notEqual(again.id, firstId);
  await waitFor(page, () => window.tzViewer.state().phase === 'in-room' && document.querySelectorAll('.tile').length === 1);

  await svc.admin('close', { code: room.code });
  await page.waitForSelector('#message:not([hidden])');
  assert.equal(await page.textContent('#message-text'), 'O administrador encerrou a sala.');
  await page.close();
});

test('an unknown room and a bad code are told to the user', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${svc.url}/#ZZZZZZ&name=X`);
  await waitFor(page, () => /não encontrada/.test(document.querySelector('#join-error').textContent));
  assert.equal(await page.isVisible('#code-input'), true);
  await page.goto(`${svc.url}/#ABC`);
  await page.reload();
  await waitFor(page, () => /Código inválido/.test(document.querySelector('#join-error').textContent));
  assert.equal(await page.isVisible('#code-input'), true);
  // A code typed in lower case joins, and the address bar then holds the room link.
  const typed = await svc.createRoom();
  await page.fill('#code-input', typed.code.toLowerCase());
  await page.click('#join-button');
  await waitFor(page, () => window.tzViewer.state().phase === 'in-room');
  assert.equal(await page.evaluate(() => location.hash), `#${typed.code}`);

  // A service speaking another protocol version is told, and nothing reconnects.
  const room = await svc.createRoom();
  await svc.admin('welcome-v', { raw: '2.0' });
  try {
    await page.goto(`${svc.url}/#${room.code}&name=X`);
    await page.reload();
    await page.waitForSelector('#message:not([hidden])');
    assert.match(await page.textContent('#message-text'), /outra versão do protocolo/);
    assert.equal((await page.evaluate(() => window.tzViewer.state().end)).t, 'version');
  } finally {
    await svc.admin('welcome-v', { v: 2 });
  }
  await page.close();
});
