// Shared by the soak and fault runs: the sender's resources from /proc, a sampling
// loop that prints one row per sample, and the scene (the room service, sender, Chromium).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { launchChromium } from '../../tests/browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { startSender, openViewer, onlySender, sleep } from '../../tests/e2e/lib/harness.mjs';

export { sleep, onlySender, openViewer };

// --minutes N (or --seconds N) on the command line, else the default.
export function durationMs(defaultMinutes) {
  const args = process.argv.slice(2);
  const m = args.indexOf('--minutes');
  if (m >= 0) return Number(args[m + 1]) * 60000;
  const s = args.indexOf('--seconds');
  if (s >= 0) return Number(args[s + 1]) * 1000;
  return defaultMinutes * 60000;
}

export function numberArg(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
}

// Resident memory (MiB), threads and open descriptors of a process.
export function resources(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const threads = Number(/Threads:\s+(\d+)/.exec(status)[1]);
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  return { rssMiB: kb / 1024, threads, fds };
}

// The sender's RSS once glibc has handed back the free pages it keeps (malloc_trim(0),
// called through gdb; the process stops for a moment). What is left is memory in use, so
// a growth seen here and not in this is the allocator's cache, not something kept by us.
// Null where gdb is missing or cannot attach.
export function trimmedRssMiB(pid) {
  try {
    execFileSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', 'call (int) malloc_trim(0)'],
      { stdio: 'ignore', timeout: 60000 });
  } catch {
    return null;
  }
  return resources(pid).rssMiB;
}

export async function scene({ senderArgs = [] } = {}) {
  const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
  const svc = await startTestService();
  const sender = await startSender(svc, { args: senderArgs });
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/, 60000);
  const room = () => svc.room(link.split('#')[1]);
  const stop = async () => {
    // The sender's log outlives its data folder, for a look at whatever the figures show.
    const kept = path.join(os.tmpdir(), `tz-soak-${path.basename(process.argv[1], '.mjs')}-${Date.now()}.log`);
    try { fs.writeFileSync(kept, sender.log()); console.log(`sender log: ${kept}`); } catch {}
    await sender.stop().catch(() => {});
    await svc.stop().catch(() => {});
    await browser.close().catch(() => {});
  };
  return { browser, svc, sender, link, room, stop };
}

export const pad = (x, n) => String(x).padStart(n);
export const f1 = (x) => (x === undefined || x === null ? '-' : Number(x).toFixed(1));

// Frames decoded by a viewer tab over all its connections to the sender. A reconnected
// sender is offered again (a new entry, or the same entry with a new offer and fresh
// statistics), so each connection's count is kept by its own key and they are added.
const seen = new WeakMap();
export async function framesOf(viewer) {
  const s = await viewer.state().catch(() => null);
  if (!seen.has(viewer)) seen.set(viewer, new Map());
  const counts = seen.get(viewer);
  for (const [id, x] of Object.entries(s?.senders ?? {})) {
    const key = `${id}#${x.offers}`;
    counts.set(key, Math.max(counts.get(key) ?? 0, x.framesDecoded ?? 0));
  }
  let total = 0;
  for (const n of counts.values()) total += n;
  return total;
}

// Prints the resources at the start and the end, and the growth after warm-up.
export function summary(rows, warmupMs) {
  const after = rows.filter((r) => r.t >= warmupMs);
  const base = after[0] ?? rows[0];
  const last = rows[rows.length - 1];
  const peakRss = Math.max(...after.map((r) => r.rssMiB));
  console.log(`after warm-up (${warmupMs / 1000} s): RSS ${f1(base.rssMiB)} -> ${f1(last.rssMiB)} MiB ` +
    `(growth ${f1(last.rssMiB - base.rssMiB)} MiB, peak ${f1(peakRss)}), threads ${base.threads} -> ${last.threads}, ` +
    `descriptors ${base.fds} -> ${last.fds}`);
}
