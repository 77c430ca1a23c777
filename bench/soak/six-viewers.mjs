// Six viewers watch one sender for a long time (default 30 minutes). Every 30 s: the
// sender's RSS, threads and descriptors, and each viewer's decoded frames; a viewer
// whose count did not move since the previous sample is a stall.
//   scripts/netns-run.sh node bench/soak/six-viewers.mjs [--minutes 30]
import { scene, durationMs, numberArg, resources, framesOf, summary, openViewer, sleep, pad, f1 } from './lib.mjs';

const total = durationMs(30);
const every = numberArg('--every', 30) * 1000;
const warmup = Math.min(120000, total / 4);
const s = await scene();
try {
  const viewers = [];
  for (let i = 0; i < 6; i++) viewers.push(await openViewer(s.browser, s.link, { name: `Espectador ${i + 1}` }));
  await sleep(10000);
  const rows = [];
  const last = viewers.map(() => 0);
  let stalls = 0;
  const start = Date.now();
  console.log(`${pad('t s', 6)} ${pad('RSS MiB', 8)} ${pad('threads', 7)} ${pad('fds', 5)}  frames decoded by each viewer`);
  for (;;) {
    const t = Date.now() - start;
    const r = { t, ...resources(s.sender.child.pid) };
    const frames = [];
    for (const v of viewers) frames.push(await framesOf(v));
    frames.forEach((n, i) => { if (t > 0 && n <= last[i]) stalls++; last[i] = n; });
    rows.push(r);
    console.log(`${pad((t / 1000).toFixed(0), 6)} ${pad(f1(r.rssMiB), 8)} ${pad(r.threads, 7)} ${pad(r.fds, 5)}  ${frames.join(' ')}`);
    if (t >= total) break;
    await sleep(Math.min(every, total - t));
  }
  summary(rows, warmup);
  const secs = (rows[rows.length - 1].t) / 1000;
  console.log(`frames per viewer: ${last.join(', ')} (${last.map((n) => f1(n / secs)).join(', ')} fps over ${f1(secs)} s); stalled samples: ${stalls}`);
} finally {
  await s.stop();
}
