// 10 % of the packets to one viewer are lost for 10 minutes (by default; the sender's
// --test-loss simulator drops them before they leave). NACK retransmissions must keep
// the picture decoding: printed every 30 s are the frames decoded and dropped, the
// freezes the browser counted, and the sender's own loss figures.
//   scripts/netns-run.sh node bench/soak/loss.mjs [--minutes 10] [--percent 10]
import { scene, durationMs, numberArg, resources, openViewer, onlySender, sleep, pad, f1 } from './lib.mjs';

const total = durationMs(10);
const percent = numberArg('--percent', 10);
const s = await scene({ senderArgs: ['--test-loss', `Ana:${percent}:${Math.ceil(total / 1000) + 120}`] });
try {
  // Keeps the page's peer connections within reach for getStats().
  await s.browser.context.addInitScript(() => {
    const Original = window.RTCPeerConnection;
    window.__tzConnections = [];
    window.RTCPeerConnection = function (...args) {
      const pc = new Original(...args);
      window.__tzConnections.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Original.prototype;
  });
  const viewer = await openViewer(s.browser, s.link, { name: 'Ana' });
  await sleep(10000);
  const stats = async () => viewer.page.evaluate(async () => {
    const out = { decoded: 0, dropped: 0, freezes: 0, nacks: 0, lost: 0, received: 0 };
    for (const pc of window.__tzConnections ?? []) {
      const report = await pc.getStats();
      report.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          out.decoded += r.framesDecoded ?? 0; out.dropped += r.framesDropped ?? 0;
          out.freezes += r.freezeCount ?? 0; out.nacks += r.nackCount ?? 0;
          out.lost += r.packetsLost ?? 0; out.received += r.packetsReceived ?? 0;
        }
      });
    }
    return out;
  });
  const start = Date.now();
  let prev = null;
  let stalls = 0;
  console.log(`${pad('t s', 6)} ${pad('decoded', 8)} ${pad('dropped', 8)} ${pad('freezes', 8)} ${pad('NACKs', 7)} ${pad('lost', 6)} ${pad('RSS MiB', 8)}`);
  for (;;) {
    const t = Date.now() - start;
    const st = onlySender(await viewer.state());
    const gs = await stats().catch(() => null);
    const decoded = st?.framesDecoded ?? 0;
    if (prev !== null && decoded <= prev) stalls++;
    prev = decoded;
    const r = resources(s.sender.child.pid);
    console.log(`${pad((t / 1000).toFixed(0), 6)} ${pad(decoded, 8)} ${pad(gs?.dropped ?? '-', 8)} ${pad(gs?.freezes ?? '-', 8)} ${pad(gs?.nacks ?? '-', 7)} ${pad(gs?.lost ?? '-', 6)} ${pad(f1(r.rssMiB), 8)}`);
    if (t >= total) break;
    await sleep(Math.min(30000, total - t));
  }
  const lossLines = s.sender.log().split('\n').filter((l) => /perda|NACK/i.test(l));
  console.log(`intervals without new frames: ${stalls}`);
  console.log(`last sender loss line: ${lossLines[lossLines.length - 1] ?? '(none)'}`);
} finally {
  await s.stop();
}
