// PeerManager against headless Chromium: the driver (peers_interop_peer) offers with our
// codecs, Chromium answers, and the test checks that H.264 or AV1 video and Opus sound
// decode (also across codec switches on one stream), that reports, transport feedback and key-frame
// requests flow back, and that NACKed packets are resent under simulated loss. Runs
// inside scripts/netns-run.sh.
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
            codec: r.codecId ? stats.get(r.codecId)?.mimeType : undefined, ssrc: r.ssrc,
            pliCount: r.pliCount || 0, firCount: r.firCount || 0,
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
    const timeline = [];
    const deadline = Date.now() + (seconds + 40) * 1000;
    while (!done && Date.now() < deadline) {
      const cands = peer.messages.filter((m) => m.t === 'cand');
      while (forwarded < cands.length) {
        const c = cands[forwarded++];
        await page.evaluate((c) => pc.addIceCandidate({ candidate: c.cand, sdpMid: c.mid }), c);
      }
      stats = await page.evaluate(() => window.inbound());
      if (stats.video) timeline.push({ at: Date.now(), ...stats.video });
      done = peer.messages.find((m) => m.t === 'done');
      if (!done) await new Promise((r) => setTimeout(r, 200));
    }
    await new Promise((r) => setTimeout(r, 300));
    stats = await page.evaluate(() => window.inbound());
    return {
      offerSdp: offer.sdp, answerSdp, done, stats, timeline,
      switches: peer.messages.filter((m) => m.t === 'switch'),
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

test('H.264 with FU-A and Opus decode in Chromium; reports and transport feedback come back', async () => {
  const r = await runSession(['--codec', 'h264'], 5);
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
  // With the transport-wide sequence numbers agreed, Chromium reports when each packet
  // arrived (and sends no REMB); the estimate follows that, and the wide path keeps it
  // well above what the stream needs.
  assert.ok(r.done.transportFeedbacks > 10, 'transport feedback read: ' + summary(r));
  assert.ok(r.offerSdp.includes('a=rtcp-fb:96 transport-cc'), r.offerSdp);
  assert.ok(r.done.last.pathKbps > 1.3 * r.done.last.videoKbps, summary(r));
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
                              '--loss-percent', '10'], 4);
  assert.deepEqual(r.errors, []);
  assert.ok(r.logs.includes('Teste: descartando 10% dos pacotes para as abas "perdas" nos primeiros 4 s de cada conexão'));
  const v = r.stats.video;
  assert.ok(v.nackCount > 0, 'Chromium sent NACKs: ' + summary(r));
  assert.ok(r.done.nackedPackets > 0, 'the RTCP reader counted them: ' + summary(r));
  assert.ok(v.framesDecoded > 100, 'decoding went on: ' + summary(r));
  // NACKed packets against packets sent in the last second: about the simulated 10 %
  // (retransmissions count as sent, lost NACKs and NACKs for resent packets add noise).
  const losses = r.done.samples.map((s) => s.nackLossPercent).filter((x) => x > 0);
  assert.ok(losses.some((x) => x >= 5 && x <= 20) && losses.every((x) => x <= 30), 'nackLossPercent: ' + losses.join(', '));
  console.log('peers interop loss: ' + summary(r));
});

test('a viewer that accepts AV1 keeps decoding across H.264 and AV1 switches on one stream', async () => {
  const r = await runSession(['--codec', 'h264', '--switch-seconds', '2'], 7);
  assert.deepEqual(r.errors, []);
  assert.deepEqual(r.switches.map((m) => m.codec), ['av1', 'h264', 'av1']);
  assert.ok(r.logs.some((l) => /; AV1 aceito$/.test(l)), r.logs.join(' | '));
  const codecs = [...new Set(r.timeline.map((s) => s.codec).filter(Boolean))];
  assert.deepEqual(codecs.sort(), ['video/AV1', 'video/H264'], JSON.stringify(r.timeline));
  assert.equal(new Set(r.timeline.map((s) => s.ssrc)).size, 1, 'one SSRC throughout');
  // Decoding goes on after every switch: frames decoded under each codec, in each turn.
  let turns = 0;
  for (let i = 1; i < r.timeline.length; i++)
    if (r.timeline[i].codec !== r.timeline[i - 1].codec) turns++;
  assert.ok(turns >= 3, 'the viewer followed the switches: ' + JSON.stringify(r.timeline));
  const lastTurn = r.timeline.findLastIndex((s, i) => i > 0 && s.codec !== r.timeline[i - 1].codec);
  assert.ok(r.stats.video.framesDecoded - r.timeline[lastTurn].framesDecoded > 10, 'decoding after the last switch');
  assert.ok(r.stats.video.framesDecoded >= r.done.framesSent - 15,
            `decoded ${r.stats.video.framesDecoded} of ${r.done.framesSent}`);
  console.log('peers interop switch: ' + summary(r));
});

test('a viewer without a key frame asks for one and the request reaches the encoder', async () => {
  // The first picture sent is a P frame flagged as a key frame; the stream's only key
  // frames are the ones asked for (the encoder's own interval is ten seconds).
  const r = await runSession(['--codec', 'h264', '--skip-first-key'], 3);
  assert.deepEqual(r.errors, []);
  const v = r.stats.video;
  assert.ok(v && v.pliCount + v.firCount > 0, 'Chromium asked: ' + summary(r));
  assert.ok(r.done.keyFrameRequestsWhileSending > 0, 'the callback heard it: ' + summary(r));
  assert.ok(r.done.keyFrames >= 1 && v.framesDecoded > 30, 'a key frame followed and decoding began: ' + summary(r));
  console.log('peers interop key frame request: ' + summary(r));
});
