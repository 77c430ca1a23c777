// Interop of libs/rtc with Debian's Chromium: the C++ peer (rtc_interop_peer) offers,
// headless Chromium answers with RTCPeerConnection; offer, answer and candidates are
// relayed through this driver. Runs inside scripts/netns-run.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchChromium } from '../../browser/chromium.mjs';
import { startTurnServer } from '../../browser/turn.mjs';

const PEER = process.env.TZ_RTC_INTEROP_PEER;
const VERBOSE = !!process.env.TZ_INTEROP_VERBOSE;

function startPeer(args) {
  const child = spawn(PEER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const messages = [];
  const waiters = [];
  const lines = readline.createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    let message;
    try { message = JSON.parse(line); } catch { return; }
    if (VERBOSE || message.t === 'log') console.log('peer:', line);
    messages.push(message);
    for (const waiter of [...waiters]) waiter();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => {
    for (const waiter of [...waiters]) waiter();
    resolve(code);
  }));
  let exitCode = null;
  exited.then((code) => { exitCode = code; });
  return {
    messages,
    exited,
    write(message) { if (child.stdin.writable) child.stdin.write(JSON.stringify(message) + '\n'); },
    // Resolves with the first message matching `predicate`, from the start of the run.
    next(predicate, timeoutMs = 20000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = messages.find(predicate);
          if (found) { done(); resolve(found); return true; }
          if (exitCode !== null) { done(); reject(new Error('peer exited with ' + exitCode)); return true; }
          return false;
        };
        const timer = setTimeout(() => { done(); reject(new Error('timed out waiting for the peer')); }, timeoutMs);
        const waiter = () => check();
        const done = () => { clearTimeout(timer); const i = waiters.indexOf(waiter); if (i >= 0) waiters.splice(i, 1); };
        waiters.push(waiter);
        check();
      });
    },
    kill() { if (exitCode === null) child.kill('SIGKILL'); },
  };
}

// One Chromium for the whole file (its start-up is the slowest step); a page per session.
let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { if (browser) await browser.close(); });

// One session: Chromium answers the peer's offer; returns what both sides saw.
async function runSession(mode, { seconds = 4, peerArgs = [], browserConfig = {}, onConnected = null,
                                  mdnsNames = false } = {}) {
  const peer = startPeer(['--mode', mode, '--seconds', String(seconds), ...peerArgs]);
  const page = await browser.context.newPage();
  try {
    await page.goto('about:blank');
    let answered = false;
    const queued = [];
    await page.exposeFunction('tzToPeer', (message) => {
      // As browsers do by default: the host address replaced by an mDNS name.
      if (mdnsNames && message.t === 'cand')
        message = { ...message, cand: message.cand.replace(/^(candidate:\S+ \d+ \S+ \d+ )(\S+)/, '$13f1c2a9e-0b5d-4d7e-9c1a-5e8f6b2d4a70.local') };
      if (message.t === 'cand' && !answered) queued.push(message);
      else peer.write(message);
    });
    await page.evaluate((config) => {
      window.pc = new RTCPeerConnection(config);
      window.states = [];
      pc.onconnectionstatechange = () => window.states.push(pc.connectionState);
      pc.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          window.tzToPeer({ t: 'cand', cand: e.candidate.candidate, mid: e.candidate.sdpMid });
      };
      window.videoStats = async () => {
        const stats = await pc.getStats();
        let transport = {};
        for (const r of stats.values())
          if (r.type === 'transport') transport = { srtpCipher: r.srtpCipher, dtlsCipher: r.dtlsCipher, tlsVersion: r.tlsVersion };
        for (const r of stats.values())
          if (r.type === 'inbound-rtp' && r.kind === 'video')
            return { framesDecoded: r.framesDecoded || 0, frameWidth: r.frameWidth, frameHeight: r.frameHeight,
                     packetsReceived: r.packetsReceived || 0, pliCount: r.pliCount || 0, nackCount: r.nackCount || 0,
                     codec: r.codecId ? stats.get(r.codecId)?.mimeType : undefined, ...transport };
        return null;
      };
    }, browserConfig);

    const offer = await peer.next((m) => m.t === 'offer');
    // Forward the peer's trickled candidates as they come once the offer is applied.
    let forwarded = 0;
    const forwardCandidates = async () => {
      const cands = peer.messages.filter((m) => m.t === 'cand');
      while (forwarded < cands.length) {
        const c = cands[forwarded++];
        await page.evaluate((c) => pc.addIceCandidate({ candidate: c.cand, sdpMid: c.mid }), c);
      }
    };
    const answerSdp = await page.evaluate(async (sdp) => {
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      return pc.localDescription.sdp;
    }, offer.sdp);
    await forwardCandidates();
    if (process.env.TZ_INTEROP_DUMP_ANSWER) (await import('node:fs')).writeFileSync(process.env.TZ_INTEROP_DUMP_ANSWER, answerSdp);
    const answerSentAt = Date.now();
    peer.write({ t: 'answer', sdp: answerSdp });
    answered = true;
    for (const message of queued.splice(0)) peer.write(message);

    // Until the peer reports the end of its run: keep relaying candidates and sample stats.
    let best = null;
    let transport = {};
    let connectedAt = null;
    let done = null;
    const deadline = Date.now() + (seconds + 30) * 1000;
    while (!done && Date.now() < deadline) {
      await forwardCandidates();
      if (!connectedAt && peer.messages.some((m) => m.t === 'state' && m.state === 'connected')) {
        connectedAt = Date.now();
        if (onConnected) await onConnected(page);
      }
      const s = await page.evaluate(() => window.videoStats());
      if (s && (!best || s.framesDecoded > best.framesDecoded)) best = s;
      if (s && s.srtpCipher) transport = { srtpCipher: s.srtpCipher, dtlsCipher: s.dtlsCipher, tlsVersion: s.tlsVersion };
      done = peer.messages.find((m) => m.t === 'done');
      if (!done) await new Promise((r) => setTimeout(r, 200));
    }
    const browserStates = await page.evaluate(() => window.states);
    return {
      answerSdp,
      offerSdp: offer.sdp,
      done,
      browserStates,
      stats: best && { ...best, ...transport },
      connectMs: connectedAt ? connectedAt - answerSentAt : null,
      peerStates: peer.messages.filter((m) => m.t === 'state').map((m) => m.state),
      localCandidates: peer.messages.filter((m) => m.t === 'cand').map((m) => m.cand),
      errors: peer.messages.filter((m) => m.t === 'error').map((m) => m.text),
      logs: peer.messages.filter((m) => m.t === 'log').map((m) => m.text),
    };
  } finally {
    peer.kill();
    await page.close();
  }
}

test('Chromium answers, connects and decodes H.264 sent over SRTP', async () => {
  // The first key frame is withheld: Chromium must ask for one (PLI or FIR) over SRTCP,
  // and the request must come out of the track's incoming chain for decoding to start.
  const r = await runSession('media', { seconds: 4, peerArgs: ['--withhold-first-key-frame', '1'] });
  assert.deepEqual(r.errors, []);
  assert.ok(r.done, 'the peer finished its run');
  assert.ok(r.done.everConnected, 'the peer reached Connected: ' + r.peerStates.join(','));
  assert.ok(r.browserStates.includes('connected'), 'Chromium reached connected: ' + r.browserStates.join(','));
  assert.ok(r.stats && r.stats.framesDecoded > 0, 'frames decoded: ' + JSON.stringify(r.stats));
  assert.equal(r.stats.frameWidth, 320);
  assert.equal(r.stats.frameHeight, 240);
  assert.ok(r.done.receiverReports > 0, 'receiver reports arrived through the chain: ' + JSON.stringify(r.done));
  assert.ok(r.done.plis + r.done.firs > 0, 'a key frame request arrived through the chain: ' + JSON.stringify(r.done));
  assert.match(r.answerSdp, /a=setup:active/);
  console.log(`interop: connected ${r.connectMs} ms after the answer; frames sent ${r.done.framesSent}, ` +
              `decoded ${r.stats.framesDecoded} (${r.stats.frameWidth}x${r.stats.frameHeight}, ${r.stats.codec}); ` +
              `RTCP compounds ${r.done.rtcpCompounds}, RR ${r.done.receiverReports}, PLI ${r.done.plis}, ` +
              `FIR ${r.done.firs}, NACK ${r.done.nacks}, REMB ${r.done.rembs}; ` +
              `DTLS ${r.stats.tlsVersion} ${r.stats.dtlsCipher}, SRTP ${r.stats.srtpCipher}; pair ${r.done.pair}`);
});

test('an answer whose fingerprint was altered never connects', async () => {
  const r = await runSession('bad-fingerprint', { seconds: 1 });
  assert.ok(r.done, 'the peer finished its run');
  assert.equal(r.done.everConnected, false);
  assert.ok(r.peerStates.includes('failed'), 'the peer failed: ' + r.peerStates.join(','));
  assert.ok(!r.peerStates.includes('connected'));
  assert.ok(r.logs.some((l) => /fingerprint/.test(l)), 'the mismatch was logged: ' + r.logs.join(' | '));
});

test('the connection ends when Chromium closes its side', async () => {
  const r = await runSession('hold', {
    seconds: 20,
    onConnected: (page) => page.evaluate(() => pc.close()),
  });
  assert.ok(r.done && r.done.everConnected);
  const after = r.peerStates.slice(r.peerStates.indexOf('connected') + 1);
  assert.ok(after.includes('closed') || after.includes('failed'), 'states: ' + r.peerStates.join(','));
  console.log(`interop close: peer states ${r.peerStates.join(' -> ')}`);
});

test('host candidates behind mDNS names: the route is found through peer-reflexive ones', async () => {
  const r = await runSession('media', { seconds: 1, mdnsNames: true });
  assert.deepEqual(r.errors, []);
  assert.ok(r.done && r.done.everConnected, 'connected: ' + r.peerStates.join(','));
  assert.ok(r.stats && r.stats.framesDecoded > 0);
  assert.match(r.done.pair, / typ prflx\b/);
  console.log(`interop mDNS: connected ${r.connectMs} ms after the answer; pair ${r.done.pair}`);
});

test('over a TURN relay: Chromium relays only, the library gathers relayed candidates too', async () => {
  const turn = await startTurnServer();
  try {
    const r = await runSession('media', {
      seconds: 2,
      peerArgs: ['--ice-server', turn.senderUrl],
      browserConfig: {
        iceServers: [turn.browserServer],
        iceTransportPolicy: 'relay',
      },
    });
    assert.deepEqual(r.errors, []);
    assert.ok(r.done && r.done.everConnected, 'connected: ' + r.peerStates.join(','));
    assert.ok(r.localCandidates.some((c) => / typ relay /.test(c)), 'a relayed local candidate: ' + r.localCandidates.join(' | '));
    assert.ok(r.stats && r.stats.framesDecoded > 0, 'frames decoded: ' + JSON.stringify(r.stats));
    // the selected pair tells a relayed route (what the sender reports as "TURN")
    assert.match(r.done.pair, / typ relay\b/);
    console.log(`interop over TURN: connected ${r.connectMs} ms after the answer; decoded ${r.stats.framesDecoded}; pair ${r.done.pair}`);
  } finally {
    turn.stop();
  }
});
