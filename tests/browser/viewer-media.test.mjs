// The viewer page receiving real media: a second Chromium page plays a sender over
// the room service (H.264 video from a canvas, a tone as sound). Needs ICE candidates, so it
// runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from './chromium.mjs';
import { startTestService } from '../../room-service/harness.js';

const SHOTS = process.env.TZ_SCREENSHOTS ?? '';
let svc;
let browser;

before(async () => {
  svc = await startTestService();
  // The page that plays the sender joins as an app: allowed for the service's own origin.
  await svc.admin('app-origins', { origins: [svc.url] });
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

// Runs in the sender page: publishes, offers send-only H.264 video and Opus to each viewer.
async function runSender({ wsUrl, code, name }) {
  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  document.body.append(canvas);
  const ctx = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    n += 1;
    ctx.fillStyle = `hsl(${(n * 3) % 360}, 60%, 45%)`;
    ctx.fillRect(0, 0, 640, 360);
    ctx.fillStyle = '#fff';
    ctx.font = '48px sans-serif';
    ctx.fillText(`quadro ${n}`, 40, 90);
  }, 33);
  const video = canvas.captureStream(30).getVideoTracks()[0];
  const audioCtx = new AudioContext();
  const osc = audioCtx.createOscillator();
  const dest = audioCtx.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  const audio = dest.stream.getAudioTracks()[0];
  const h264 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/H264');

  const peers = new Map();
  const seen = (window.senderMessages = []);
  const ws = new WebSocket(`${wsUrl}/ws?code=${code}`);
  const send = (m) => ws.send(JSON.stringify(m));
  ws.onopen = () => send({ t: 'hello', v: 2, kind: 'exe', name });
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    seen.push(m);
    if (m.t === 'welcome') send({ t: 'publish' });
    if (m.t === 'joined') {
      const pc = new RTCPeerConnection();
      peers.set(m.id, pc);
      const vt = pc.addTransceiver(video, { direction: 'sendonly' });
      vt.setCodecPreferences(h264);
      pc.addTransceiver(audio, { direction: 'sendonly' });
      pc.onicecandidate = (ev) => {
        if (ev.candidate && ev.candidate.candidate) send({ t: 'cand', to: m.id, cand: ev.candidate.candidate, mid: ev.candidate.sdpMid });
      };
      await pc.setLocalDescription();
      send({ t: 'offer', to: m.id, sdp: pc.localDescription.sdp });
      send({ t: 'aud', to: m.id, on: true });
    }
    if (m.t === 'answer') await peers.get(m.from)?.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    if (m.t === 'cand') await peers.get(m.from)?.addIceCandidate({ candidate: m.cand, sdpMid: m.mid });
  };
}

test('the viewer decodes a sender\'s H.264 video and, when asked, its sound', async () => {
  const room = await svc.createRoom();
  const senderPage = await browser.context.newPage();
  await senderPage.goto(`${svc.url}/version.json`);
  await senderPage.evaluate(runSender, { wsUrl: svc.wsUrl, code: room.code, name: 'Tela de teste' });
  await senderPage.waitForFunction(() => window.senderMessages.some((m) => m.t === 'pub'), null, { timeout: 5000 });

  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${svc.url}/#${room.code}&name=Espectador`);
  // The page refreshes its statistics every second; predicates must be synchronous.
  await page.waitForFunction(() => {
    const s = Object.values(window.tzViewer.state().senders)[0];
    return s && s.framesDecoded > 30;
  }, null, { timeout: 20000, polling: 250 });
  let state = await page.evaluate(() => window.tzViewer.refresh());
  const s = Object.values(state.senders)[0];
  assert.equal(s.name, 'Tela de teste');
  assert.equal(s.connectionState, 'connected');
  assert.equal(s.codec, 'video/H264');
  assert.deepEqual([s.width, s.height], [640, 360]);
  assert.equal(s.soundOffered, true);
  assert.equal(s.wish.q, 'high');
  assert.equal(await page.isVisible(`.tile[data-sender="${s.id}"] .waiting`), false);
  if (SHOTS) await page.screenshot({ path: `${SHOTS}/viewer-live.png` });

  // The sender heard the wishes through the relay.
  const qs = await senderPage.evaluate(() => window.senderMessages.filter((m) => m.t === 'q'));
  assert.equal(qs.at(-1).q, 'high');
  assert.equal(qs.at(-1).a, false);

  await page.evaluate((id) => window.tzViewer.setSound(id, true), s.id);
  await page.waitForFunction((id) => window.tzViewer.state().senders[id].audioPackets > 20, s.id, { timeout: 10000, polling: 250 });
  const last = await senderPage.evaluate(() => window.senderMessages.filter((m) => m.t === 'q').at(-1));
  assert.equal(last.a, true);
  assert.equal(await page.evaluate(() => document.querySelector('.tile video').muted), false);

  // The sender leaving takes the tile away.
  await senderPage.close();
  await page.waitForFunction(() => document.querySelectorAll('.tile').length === 0, null, { timeout: 5000 });
  state = await page.evaluate(() => window.tzViewer.state());
  assert.equal(state.senders[s.id].gone, 'unpub');
  await page.close();
});
