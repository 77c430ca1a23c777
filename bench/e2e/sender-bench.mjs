// End-to-end figures of the headless sender, printed (never asserted):
//  1. time from a viewer's arrival ("joined") to its first decoded frame;
//  2. glass-to-glass latency: the test pattern stamps its frame number into the
//     picture; frame n is made at origin + n / fps, and origin is the time of the
//     pattern's start line in the sender's log. The page reads the number back from
//     each presented video frame (requestVideoFrameCallback) and notes the wall clock;
//  3. the sender's CPU (user + system time from /proc) with one and with six viewers.
// Runs inside scripts/netns-run.sh (ICE):
//   scripts/netns-run.sh node bench/e2e/sender-bench.mjs
import fs from 'node:fs';
import { launchChromium } from '../../tests/browser/chromium.mjs';
import { startDevroomProcess } from '../../tools/devroom/harness.js';
import { startSender, openViewer, onlySender, sleep, waitFor } from '../../tests/e2e/lib/harness.mjs';

const FPS = 60;
const TICKS = 100; // clock ticks per second of /proc/PID/stat

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
}

// Milliseconds since 1970 of a log line's "YYYY-MM-DD HH:MM:SS.mmm" stamp (local time).
function logLineTime(log, re) {
  const line = log.split('\n').find((l) => re.test(l));
  if (!line) return null;
  const m = /(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})[.,](\d{3})/.exec(line);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime();
}

function stats(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return { n: v.length, min: v[0], median: q(0.5), p95: q(0.95), max: v[v.length - 1] };
}

const fmt = (x) => (x === undefined ? '-' : x.toFixed(1));

const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
const svc = await startDevroomProcess();
const sender = await startSender(svc);
try {
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/, 60000);

  // 1. joined -> first decoded frame, over a few fresh viewers.
  const joinTimes = [];
  for (let i = 0; i < 3; i++) {
    const v = await openViewer(browser, link, { name: `Medida ${i}` });
    const ms = await v.page.evaluate(async () => {
      const t0 = await new Promise((resolve) => {
        const poll = () => (window.tzViewer?.state()?.myId ? resolve(performance.now()) : setTimeout(poll, 5));
        poll();
      });
      return new Promise((resolve) => {
        const poll = () => {
          const video = document.querySelector('video');
          if (video && video.readyState >= 2) {
            video.requestVideoFrameCallback((now) => resolve(now - t0));
          } else setTimeout(poll, 5);
        };
        poll();
      });
    });
    joinTimes.push(ms);
    await v.close();
    await sleep(1000);
  }
  const j = stats(joinTimes);
  console.log(`joined -> first frame (ms): n=${j.n} min=${fmt(j.min)} median=${fmt(j.median)} max=${fmt(j.max)}`);

  // 2. glass-to-glass latency.
  const origin = logLineTime(sender.log(), /Padrão de teste: capturando/);
  const v = await openViewer(browser, link, { name: 'Latência' });
  await v.until((s) => { const x = onlySender(s); return x && x.framesDecoded > 30; }, 'frames', 60000);
  // The reader is injected as a function source, since the page cannot import files.
  const readerSource = fs.readFileSync(new URL('../../tests/capture/pattern-reader.mjs', import.meta.url), 'utf8')
    .replace(/export /g, '');
  const readings = await v.page.evaluate(async ({ src, want }) => {
    // eslint-disable-next-line no-new-func
    const readTestPatternCounter = new Function(`${src}; return readTestPatternCounter;`)();
    const video = document.querySelector('video');
    const canvas = document.createElement('canvas');
    const out = [];
    await new Promise((resolve) => {
      const step = () => {
        const w = video.videoWidth;
        const h = video.videoHeight;
        if (w && h) {
          canvas.width = w;
          canvas.height = h;
          const ctx = canvas.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(video, 0, 0, w, h);
          const wall = performance.timeOrigin + performance.now();
          // Only the band's rows are read; the geometry still comes from the full size.
          const band = 2 * Math.max(8, Math.floor(h / 24));
          const n = readTestPatternCounter(ctx.getImageData(0, 0, w, band).data, w, h, w * 4);
          if (n !== null) out.push({ n, wall });
        }
        if (out.length >= want) resolve();
        else video.requestVideoFrameCallback(step);
      };
      video.requestVideoFrameCallback(step);
    });
    return out;
  }, { src: readerSource, want: 300 }).catch((e) => { console.log(`latency: ${e.message}`); return []; });
  if (origin && readings.length) {
    const lat = stats(readings.map((r) => r.wall - (origin + (r.n * 1000) / FPS)));
    console.log(`glass-to-glass (ms, ${readings.length} frames, origin from the log to 1 ms): min=${fmt(lat.min)} median=${fmt(lat.median)} p95=${fmt(lat.p95)} max=${fmt(lat.max)}`);
  } else {
    console.log(`glass-to-glass: no readings (origin ${origin}, ${readings.length} frames read)`);
  }

  // 3. sender CPU with one viewer (the latency viewer), then with six.
  const measureCpu = async (label) => {
    const c0 = cpuSeconds(sender.child.pid);
    const t0 = Date.now();
    await sleep(10000);
    const used = cpuSeconds(sender.child.pid) - c0;
    console.log(`sender CPU, ${label}: ${((100 * used) / ((Date.now() - t0) / 1000)).toFixed(0)}% of one core`);
  };
  await measureCpu('1 viewer (high track)');
  const more = [];
  for (let i = 0; i < 5; i++) more.push(await openViewer(browser, link, { name: `Extra ${i}` }));
  await waitFor(async () => {
    for (const x of [v, ...more]) {
      const s = onlySender(await x.state());
      if (!s || !(s.framesDecoded > 0)) return false;
    }
    return true;
  }, { timeoutMs: 60000, what: 'six viewers decoding' });
  await measureCpu('6 viewers');
} finally {
  await sender.stop();
  await svc.stop();
  await browser.close();
}
