// 200 viewers join and leave one after the other (by default); each waits for its first
// decoded frame before it closes. The sender's RSS, threads and descriptors are printed
// every 20 joins and compared with the start once the last viewer has left.
//   scripts/netns-run.sh node bench/soak/join-leave.mjs [--joins 200]
import { scene, numberArg, resources, trimmedRssMiB, framesOf, openViewer, sleep, pad, f1 } from './lib.mjs';

const joins = numberArg('--joins', 200);
const s = await scene();
try {
  // Warm-up: one viewer, so that first-use allocations are behind us.
  const first = await openViewer(s.browser, s.link, { name: 'Aquecimento' });
  for (let i = 0; i < 100 && (await framesOf(first)) < 1; i++) await sleep(200);
  await first.close();
  await sleep(15000); // as long as after the last viewer below, so both sides compare alike
  const base = resources(s.sender.child.pid);
  const baseTrimmed = trimmedRssMiB(s.sender.child.pid);
  console.log(`${pad('joins', 5)} ${pad('RSS MiB', 8)} ${pad('threads', 7)} ${pad('fds', 5)} ${pad('no frame', 8)}`);
  console.log(`${pad(0, 5)} ${pad(f1(base.rssMiB), 8)} ${pad(base.threads, 7)} ${pad(base.fds, 5)} ${pad(0, 8)}`);
  let withoutFrame = 0;
  const started = Date.now();
  for (let i = 1; i <= joins; i++) {
    const v = await openViewer(s.browser, s.link, { name: `Visita ${i}` });
    let ok = false;
    for (let k = 0; k < 150 && !ok; k++) { ok = (await framesOf(v)) >= 1; if (!ok) await sleep(100); }
    if (!ok) withoutFrame++;
    await v.close();
    if (i % 20 === 0) {
      const r = resources(s.sender.child.pid);
      console.log(`${pad(i, 5)} ${pad(f1(r.rssMiB), 8)} ${pad(r.threads, 7)} ${pad(r.fds, 5)} ${pad(withoutFrame, 8)}`);
    }
  }
  await sleep(15000); // the last peers close and the encoder sessions of unwanted tracks too
  const end = resources(s.sender.child.pid);
  const viewersLeft = /Assistindo: (\d+)/.exec([...s.sender.lines].reverse().find((l) => /^Assistindo:/.test(l)) ?? '')?.[1];
  console.log(`${joins} joins in ${f1((Date.now() - started) / 1000)} s; viewers without a frame: ${withoutFrame}`);
  console.log(`back to baseline? RSS ${f1(base.rssMiB)} -> ${f1(end.rssMiB)} MiB (${f1(end.rssMiB - base.rssMiB)}), ` +
    `threads ${base.threads} -> ${end.threads}, descriptors ${base.fds} -> ${end.fds}, viewers shown ${viewersLeft ?? '?'}`);
  // The same two moments once the allocator has returned its free pages (see trimmedRssMiB).
  const endTrimmed = trimmedRssMiB(s.sender.child.pid);
  if (baseTrimmed !== null && endTrimmed !== null) {
    console.log(`after malloc_trim: RSS ${f1(baseTrimmed)} -> ${f1(endTrimmed)} MiB (${f1(endTrimmed - baseTrimmed)})`);
  } else {
    console.log('after malloc_trim: not measured (gdb missing or could not attach)');
  }
} finally {
  await s.stop();
}
