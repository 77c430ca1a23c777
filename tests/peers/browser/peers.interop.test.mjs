// PeerManager against headless Chromium: the driver (peers_interop_peer) offers with our
// codecs, Chromium answers, and the test checks that H.264 or AV1 video and Opus sound
// decode, that reports flow back, and that NACKed packets are resent under simulated
// loss. Runs inside scripts/netns-run.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchChromium } from '../../browser/chromium.mjs';

const PEER = process.env.TZ_PEERS_INTEROP_PEER;

function startPeer(args) {
  const child = spawn(PEER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const messages = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try { messages.push(JSON.parse(line)); } catch { /* not ours */ }
  });
  let exitCode = null;
  child.on('exit', (code) => { exitCode = code; });
  return {
    messages,
    write(message) { if (child.stdin.writable) child.stdin.write(JSON.stringify(message) + '\n'); },
    async next(predicate, timeoutMs = 20000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        const found = messages.find(predicate);
        if (found) return found;
        if (exitCode !== null) throw new Error('peer exited with ' + exitCode);
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error('timed out waiting for the peer');
    },
    kill() { if (exitCode === null) child.kill('SIGKILL'); },
  };
}

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

async function runSession(peerArgs, seconds) {
  const peer = startPeer(['--seconds', String(seconds), ...peerArgs]);
  const page = await browser.context.newPage();
  try {
    await page.goto('about:blank');
    await page.exposeFunction('tzToPeer', (message) => peer.write(message));
    await page.evaluate(() => {
      window.pc = new RTCPeerConnection();
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          window.tzToPeer({ t: 'cand', cand: e.candidate.candidate, mid: e.candidate.sdpMid });
      };
      window.inbound = async () => {
        const stats = await pc.getStats();
        const out = {};
        for (const r of stats.values()) {
          if (r.type !== 'inbound-rtp') continue;
          out[r.kind] = {
            packetsReceived: r.packetsReceived || 0, framesDecoded: r.framesDecoded || 0,
            nackCount: r.nackCount || 0, frameWidth: r.frameWidth, frameHeight: r.frameHeight,
            codec: r.codecId ? stats.get(r.codecId)?.mimeType : undefined,
          };
        }
        return out;
      };
    });
    const offer = await peer.next((m) => m.t === 'offer');
    const answerSdp = await page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    }, offer.sdp);
    peer.write({ t: 'answer', sdp: answerSdp });
    peer.write({ t: 'q', q: 'high', a: true });

    let forwarded = 0;
    let done = null;
    let stats = null;
    const deadline = Date.now() + (seconds + 40) * 1000;
    while (!done && Date.now() < deadline) {
      const cands = peer.messages.filter((m) => m.t === 'cand');
      while (forwarded < cands.length) {
        const c = cands[forwarded++];
        await page.evaluate((c) => pc.addIceCandidate({ candidate: c.cand, sdpMid: c.mid }), c);
      }
      stats = await page.evaluate(() => window.inbound());
      done = peer.messages.find((m) => m.t === 'done');
      if (!done) await new Promise((r) => setTimeout(r, 200));
    }
    await new Promise((r) => setTimeout(r, 300));
    stats = await page.evaluate(() => window.inbound());
    return {
      offerSdp: offer.sdp, answerSdp, done, stats,
      logs: peer.messages.filter((m) => m.t === 'log').map((m) => m.text),
      errors: peer.messages.filter((m) => m.t === 'error').map((m) => m.text),
      aud: peer.messages.filter((m) => m.t === 'aud'),
    };
  } finally {
    peer.kill();
    await page.close();
  }
}

function summary(r) {
  return JSON.stringify({ done: { ...r.done, samples: undefined }, stats: r.stats });
}

test('H.264 with FU-A and Opus decode in Chromium; reports come back', async () => {
  const r = await runSession(['--codec', 'h264'], 4);
  assert.deepEqual(r.errors, []);
  assert.ok(r.done, 'the driver finished');
  const v = r.stats.video, a = r.stats.audio;
  assert.ok(v && v.framesDecoded > 30, 'video decoded: ' + summary(r));
  assert.equal(v.codec, 'video/H264');
  assert.equal(v.frameWidth, 640);
  assert.equal(v.frameHeight, 360);
  assert.ok(a && a.packetsReceived > 50, 'sound received: ' + summary(r));
  assert.ok(r.logs.includes('Peer viewer: conectado'), r.logs.join(' | '));
  assert.ok(r.logs.includes('Peer viewer: trilha de vídeo aberta'));
  assert.ok(r.logs.includes('Peer viewer: pediu o som'));
  assert.ok(r.logs.some((l) => /^Peer viewer: rota P2P \(candidato local host, remoto (host|prflx)\)$/.test(l)),
            r.logs.join(' | '));
  assert.ok(r.logs.some((l) => /^Peer viewer: H\.264 com payload type 9[678] \((640c|6400|42e0)\)$/.test(l)));
  assert.ok(r.done.reportCount > 0, 'receiver reports read: ' + summary(r));
  assert.equal(r.done.last.state, 1);
  assert.equal(r.done.last.sendingTrack, 0);
  assert.ok(r.done.last.videoKbps > 0);
  assert.ok(r.done.samples.some((s) => s.rttMs !== undefined), 'a round-trip time was measured: ' + summary(r));
  assert.deepEqual(r.aud.map((m) => m.on), [true]);
  console.log('peers interop h264: ' + summary(r));
});

test('AV1 is offered, accepted and decoded', async () => {
  const r = await runSession(['--codec', 'av1'], 4);
  assert.deepEqual(r.errors, []);
  assert.match(r.offerSdp, /a=rtpmap:45 AV1\/90000/);
  assert.ok(r.logs.some((l) => /; AV1 aceito$/.test(l)), r.logs.join(' | '));
  const v = r.stats.video;
  assert.ok(v && v.framesDecoded > 30, 'video decoded: ' + summary(r));
  assert.equal(v.codec, 'video/AV1');
  assert.equal(v.frameWidth, 640);
  console.log('peers interop av1: ' + summary(r));
});

test('simulated loss makes Chromium NACK and the resent packets keep the picture going', async () => {
  const r = await runSession(['--codec', 'h264', '--name', 'perdas', '--loss-tab', 'perdas',
                              '--loss-percent', '5'], 4);
  assert.deepEqual(r.errors, []);
  assert.ok(r.logs.includes('Teste: descartando 5% dos pacotes para as abas "perdas" nos primeiros 4 s de cada conexão'));
  const v = r.stats.video;
  assert.ok(v.nackCount > 0, 'Chromium sent NACKs: ' + summary(r));
  assert.ok(r.done.nackedPackets > 0, 'the RTCP reader counted them: ' + summary(r));
  assert.ok(v.framesDecoded > 30, 'decoding went on: ' + summary(r));
  assert.ok(r.done.samples.some((s) => s.nackLossPercent > 0), summary(r));
  console.log('peers interop loss: ' + summary(r));
});
