// The signaling connection is dropped every 30 s for 10 minutes (by default) while a
// viewer watches: the stream must go on, and every drop must be followed by a
// reconnection. Prints the drops, the reconnections the sender logged, and the frames
// the viewer decoded in each interval.
//   scripts/netns-run.sh node bench/soak/signaling-drops.mjs [--minutes 10] [--every 30]
import { scene, durationMs, numberArg, resources, framesOf, openViewer, sleep, pad, f1 } from './lib.mjs';

const total = durationMs(10);
const every = numberArg('--every', 30) * 1000;
const s = await scene();
try {
  const viewer = await openViewer(s.browser, s.link, { name: 'Ana' });
  await sleep(10000);
  const start = Date.now();
  let drops = 0;
  let stalls = 0;
  let before = await framesOf(viewer);
  console.log(`${pad('t s', 6)} ${pad('drops', 5)} ${pad('reconn', 6)} ${pad('frames', 7)} ${pad('RSS MiB', 8)} ${pad('threads', 7)} ${pad('fds', 5)}`);
  while (Date.now() - start < total) {
    const room = await s.room();
    const me = room.participants.find((p) => p.kind === 'exe');
    if (me) { await s.svc.admin('drop', { id: me.id }); drops++; }
    await sleep(every);
    const frames = await framesOf(viewer);
    const delta = frames - before;
    if (delta <= 0) stalls++;
    before = frames;
    const reconnects = (s.sender.log().match(/Sinalização: reconectado/g) ?? []).length;
    const r = resources(s.sender.child.pid);
    console.log(`${pad(((Date.now() - start) / 1000).toFixed(0), 6)} ${pad(drops, 5)} ${pad(reconnects, 6)} ${pad(delta, 7)} ${pad(f1(r.rssMiB), 8)} ${pad(r.threads, 7)} ${pad(r.fds, 5)}`);
  }
  const reconnects = (s.sender.log().match(/Sinalização: reconectado/g) ?? []).length;
  const ended = /Transmissão encerrada com erro/.test(s.sender.log());
  console.log(`drops ${drops}, reconnections ${reconnects}, intervals without new frames ${stalls}, transmission ended: ${ended ? 'yes' : 'no'}`);
} finally {
  await s.stop();
}
