// PeerManager serving the room service's viewer page in headless Chromium: the driver
// (peers_interop_peer --relay) is the room's sender, this test relays its signaling to
// and from the room service, and the viewers are ordinary viewer pages joining the room. Covers
// the six-viewer limit, an answer without H.264, and a viewer that reaches us only
// through a TURN relay. Runs inside scripts/netns-run.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchChromium } from '../../browser/chromium.mjs';
import { startTurnServer } from '../../browser/turn.mjs';
import { startTestService, WebSocket } from '../../../room-service/harness.js';

const PEER = process.env.TZ_PEERS_INTEROP_PEER;

let svc;
let browser;
before(async () => {
  svc = await startTestService();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

async function until(predicate, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (typeof what === 'function' ? what() : what));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts the driver as the sender of a new room and relays between it and the room service.
async function startSender(driverArgs) {
  const room = await svc.createRoom();
  const child = spawn(PEER, ['--relay', '--seconds', '120', '--size', '320x180', '--fps', '15', ...driverArgs],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const toDriver = (m) => { if (child.stdin.writable) child.stdin.write(JSON.stringify(m) + '\n'); };
  const ws = new WebSocket(`${svc.wsUrl}/ws?code=${room.code}`);
  const toRoom = (m) => { if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(m)); };
  const logs = [];
  const statsWaiters = [];
  let published = false;
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString('utf8'));
    if (m.t === 'welcome') toRoom({ t: 'publish' });
    else if (m.t === 'pub') published = true;
    else if (m.t === 'joined') toDriver({ t: 'join', id: m.id, name: m.name });
    else if (m.t === 'left') toDriver({ t: 'leave', id: m.id });
    else if (['answer', 'cand', 'q'].includes(m.t)) toDriver(m);
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  toRoom({ t: 'hello', v: 2, kind: 'exe', name: 'Driver' });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.t === 'log') logs.push(m.text);
    else if (m.t === 'stats') statsWaiters.splice(0).forEach((w) => w(m.peers));
    else if (m.to) toRoom(m);
  });
  await until(() => published, 'the room to publish the sender');
  return {
    room,
    logs,
    toDriver,
    stats() {
      return new Promise((resolve) => { statsWaiters.push(resolve); toDriver({ t: 'stats' }); });
    },
    stop() { ws.close(); child.kill('SIGKILL'); },
  };
}

// A viewer page in the room; `init` runs in the page before the viewer's own script.
async function openViewer(sender, name, init, initArg) {
  const page = await browser.context.newPage();
  if (init) await page.addInitScript(init, initArg);
  await page.goto(`${svc.url}/#${sender.room.code}&name=${name}`);
  await page.waitForFunction(() => window.tzViewer && window.tzViewer.state().myId, null, { timeout: 10000 });
  const id = await page.evaluate(() => window.tzViewer.state().myId);
  const watched = () => page.evaluate(() => Object.values(window.tzViewer.state().senders)[0] || null);
  return { page, id, watched };
}

const decoding = (viewer, frames = 10) =>
  until(async () => ((await viewer.watched())?.framesDecoded ?? 0) > frames, `${viewer.id} to decode`);

test('six viewers are served, a seventh is refused, and an eighth gets in after one leaves', async () => {
  const sender = await startSender(['--codec', 'h264']);
  const viewers = [];
  try {
    for (let i = 1; i <= 6; i++) viewers.push(await openViewer(sender, `V${i}`));
    for (const v of viewers) await decoding(v);
    const first = await viewers[0].watched();
    assert.deepEqual([first.codec, first.width, first.height], ['video/H264', 320, 180]);

    const seventh = await openViewer(sender, 'V7');
    const refused = `Peer ${seventh.id}: recusado, já há 6 espectadores`;
    await until(() => sender.logs.includes(refused), 'the refusal line');
    assert.ok(!sender.logs.includes(`Peer ${seventh.id} (V7): entrou, criando oferta`));
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal((await seventh.watched())?.framesDecoded ?? 0, 0, 'the seventh receives nothing');
    assert.equal((await sender.stats()).length, 6);

    const leaving = viewers.shift();
    await leaving.page.close();
    await until(() => sender.logs.includes(`Peer ${leaving.id}: saiu`), 'the leave line');

    const eighth = await openViewer(sender, 'V8');
    await decoding(eighth);
    assert.ok(sender.logs.includes(`Peer ${eighth.id} (V8): entrou, criando oferta`));
    for (const v of viewers) await decoding(v, 30); // the others kept going
    const stats = await sender.stats();
    assert.deepEqual(stats.map((s) => s.id).sort(), [...viewers.map((v) => v.id), eighth.id].sort());
    assert.ok(stats.every((s) => s.state === 1 && s.sendingTrack === 0), JSON.stringify(stats));
    console.log('peers viewers: ' + JSON.stringify(stats.map((s) => ({ id: s.id, kbps: Math.round(s.videoKbps) }))));
  } finally {
    sender.stop();
    for (const v of viewers) await v.page.close().catch(() => {});
  }
});

// Answers with AV1 only: the video codecs the page accepts are cut down before it answers.
function preferAv1Only() {
  const setRemote = RTCPeerConnection.prototype.setRemoteDescription;
  RTCPeerConnection.prototype.setRemoteDescription = async function (description) {
    await setRemote.call(this, description);
    const av1 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/AV1');
    for (const t of this.getTransceivers())
      if (t.receiver.track.kind === 'video') t.setCodecPreferences(av1);
  };
}

test('an answer without H.264 marks the viewer failed and removeFailed drops it', async () => {
  const sender = await startSender(['--codec', 'h264', '--offer-av1']);
  let viewer;
  try {
    viewer = await openViewer(sender, 'SemH264', preferAv1Only);
    const refusedLine = `Peer ${viewer.id}: o navegador recusou o vídeo (nenhum H.264 compatível)`;
    await until(() => sender.logs.includes(refusedLine), 'the refusal of the answer');
    assert.ok(sender.logs.some((l) => l.startsWith(`Peer ${viewer.id}: resposta do navegador: `) && /AV1/.test(l)),
              sender.logs.join(' | '));
    const before = await sender.stats();
    assert.equal(before.length, 1);
    assert.equal(before[0].state, 2, 'failed: ' + JSON.stringify(before));

    sender.toDriver({ t: 'removeFailed' });
    await until(() => sender.logs.includes(`Peer ${viewer.id}: removido após falha`), 'the removal line');
    assert.deepEqual(await sender.stats(), []);
  } finally {
    sender.stop();
    await viewer?.page.close().catch(() => {});
  }
});

// Every connection the page makes goes through the relay only.
function relayOnly(server) {
  const Original = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Original {
    constructor(config) { super({ ...(config || {}), iceServers: [server], iceTransportPolicy: 'relay' }); }
  };
}

test('a viewer limited to relayed candidates is reached through TURN', async () => {
  const turn = await startTurnServer();
  const sender = await startSender(['--codec', 'h264', '--ice-server', turn.senderUrl]);
  let viewer;
  try {
    viewer = await openViewer(sender, 'Relay', relayOnly, turn.browserServer);
    await decoding(viewer);
    const routeLine = new RegExp(`^Peer ${viewer.id}: rota TURN \\(candidato local \\S+, remoto relay\\)$`);
    const stats = await until(async () => {
      const s = await sender.stats();
      return sender.logs.some((l) => routeLine.test(l)) ? s : null;
    }, () => `the route line (${sender.logs.filter((l) => / rota /.test(l)).join(' | ') || 'none'})`, 15000);
    assert.equal(stats[0].viaTurn, true, JSON.stringify(stats));
    assert.match((await viewer.watched()).route, /^relay\//);
    console.log('peers viewers over TURN: ' + sender.logs.filter((l) => routeLine.test(l)).join(' | '));
  } finally {
    sender.stop();
    turn.stop();
    await viewer?.page.close().catch(() => {});
  }
});
