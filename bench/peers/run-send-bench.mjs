// Runs bench_peers_send for 1 and 6 viewers, with headless Chromium tabs as the
// viewers, and prints the figures. Run inside a private network namespace:
//   scripts/netns-run.sh node bench/peers/run-send-bench.mjs build/bench/peers/bench_peers_send
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { launchChromium } from '../../tests/browser/chromium.mjs';

const BENCH = process.argv[2];
if (!BENCH) {
  console.error('usage: node run-send-bench.mjs PATH_TO_bench_peers_send [viewers...]');
  process.exit(2);
}
const counts = process.argv.slice(3).map(Number).filter((n) => n > 0);

async function run(browser, viewers) {
  const child = spawn(BENCH, ['--viewers', String(viewers), ...(process.env.TZ_BENCH_ARGS || '').split(' ').filter(Boolean)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const write = (m) => { if (child.stdin.writable) child.stdin.write(JSON.stringify(m) + '\n'); };
  const pages = new Map();
  let result = null;
  let failure = null;
  const pending = [];

  async function pageFor(id) {
    if (pages.has(id)) return pages.get(id);
    const ready = (async () => {
      const page = await browser.context.newPage();
      await page.goto('about:blank');
      await page.exposeFunction('tzToPeer', (m) => write({ ...m, from: id }));
      await page.evaluate(() => {
        window.pc = new RTCPeerConnection();
        pc.onicecandidate = (e) => {
          if (e.candidate && e.candidate.candidate)
            window.tzToPeer({ t: 'cand', cand: e.candidate.candidate, mid: e.candidate.sdpMid });
        };
      });
      return page;
    })();
    pages.set(id, ready);
    return ready;
  }

  // Messages are handled in order per viewer: the offer before its candidates.
  const queues = new Map();
  function handle(m) {
    const id = m.to;
    const previous = queues.get(id) || Promise.resolve();
    const next = previous.then(async () => {
      const page = await pageFor(id);
      if (m.t === 'offer') {
        const sdp = await page.evaluate(async (sdp) => {
          await pc.setRemoteDescription({ type: 'offer', sdp });
          await pc.setLocalDescription(await pc.createAnswer());
          return pc.localDescription.sdp;
        }, m.sdp);
        write({ t: 'answer', from: id, sdp });
      } else if (m.t === 'cand') {
        await page.evaluate((c) => pc.addIceCandidate({ candidate: c.cand, sdpMid: c.mid }), m);
      }
    }).catch((e) => { failure = e; });
    queues.set(id, next);
    pending.push(next);
  }

  const exited = new Promise((resolve) => child.on('exit', resolve));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { return; }
    if (m.t === 'result') result = m;
    else if (m.t === 'error') failure = new Error(m.text);
    else if (m.to) handle(m);
  });
  await exited;
  await Promise.allSettled(pending);
  for (const p of pages.values()) await (await p).close();
  if (failure) throw failure;
  return result;
}

const browser = await launchChromium();
try {
  for (const viewers of counts.length ? counts : [1, 6]) {
    const r = await run(browser, viewers);
    if (!r.pacingFound) throw new Error('no pacing thread ("tz-pacing") in the sender');
    const cpu = r.cpuMsPerFrame + r.pacingCpuMsPerFrame;
    console.log(`${viewers} viewer(s), ${r.receiving} receiving: ` +
                `${cpu.toFixed(3)} ms CPU per frame on the sending and pacing threads ` +
                `(${(cpu / viewers).toFixed(3)} ms per viewer; pacing thread ${r.pacingCpuMsPerFrame.toFixed(3)} ms), ` +
                `frame ${(r.averageFrameBytes / 1000).toFixed(1)} kB, ` +
                `${r.packetsPerFramePerViewer.toFixed(1)} RTP packets per viewer; ` +
                `allocations: ${r.operatorNewTotal} operator new in ${r.frames} frames ` +
                `(${(r.operatorNewPerFrame / viewers).toFixed(2)} per frame per viewer), ` +
                `${(r.mallocPerFrame).toFixed(1)} malloc per frame; ` +
                `pacing thread: ${r.pacingOperatorNewPerFrame.toFixed(2)} operator new and ` +
                `${r.pacingMallocPerFrame.toFixed(1)} malloc per frame; ` +
                `sound: ${r.audioOperatorNewTotal} operator new in ${r.audioFrames} Opus frames, ` +
                `${r.audioMallocPerFrame.toFixed(1)} malloc per frame in all`);
  }
} finally {
  await browser.close();
}
