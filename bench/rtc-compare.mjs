// libs/rtc and libdatachannel side by side, in one run: the sending benchmark
// (bench/peers) and the end-to-end benchmark (bench/e2e) on the build of each, then one
// table. Run by bench/rtc-compare.sh, which builds both and enters a private network
// namespace:
//   node bench/rtc-compare.mjs OURS_BUILD LDC_BUILD
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const [oursBuild, ldcBuild] = process.argv.slice(2).map((p) => path.resolve(p));
if (!oursBuild || !ldcBuild) {
  console.error('usage: node bench/rtc-compare.mjs OURS_BUILD LDC_BUILD');
  process.exit(2);
}
const builds = [
  { label: 'libs/rtc', dir: oursBuild },
  { label: 'libdatachannel', dir: ldcBuild },
];
const load = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// Runs a command, echoing its output, and resolves with that output.
function run(cmd, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, ...env } });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      process.stdout.write(d);
    });
    child.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`${cmd} ${args.join(' ')} exited with ${code}`))));
  });
}

// 1. The sending thread's CPU per frame, 1 and 6 viewers, each build in turn.
const send = {};
for (const b of builds) {
  console.log(`\n== sending benchmark on ${b.label} (load ${load()})`);
  const out = await run('node', [path.join(HERE, 'peers/run-send-bench.mjs'), path.join(b.dir, 'bench/peers/bench_peers_send'), '1', '6']);
  send[b.label] = { load: load() };
  for (const m of out.matchAll(/^(\d+) viewer\(s\), \d+ receiving: ([\d.]+) ms CPU per frame on the sending and pacing threads.*?(\d+) operator new in (\d+) frames.*?([\d.]+) malloc per frame; pacing thread: [\d.]+ operator new and ([\d.]+) malloc per frame;/gm)) {
    send[b.label][m[1]] = { ms: Number(m[2]), mallocs: Number(m[5]) + Number(m[6]) };
  }
}

// 2. The program end to end: join times, glass-to-glass, CPU per frame sent, memory.
const json = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tz-rtc-compare-')), 'e2e.json');
console.log(`\n== end-to-end benchmark (load ${load()})`);
await run('node', [path.join(HERE, 'e2e/sender-bench.mjs'),
  ...builds.map((b) => `ours=${path.join(b.dir, 'src/app/vazezizidar')},${b.label}`)], { TZ_BENCH_JSON: json });
const e2e = JSON.parse(fs.readFileSync(json, 'utf8'));

const median = (v) => {
  const s = v.filter(Number.isFinite).sort((a, b) => a - b);
  if (!s.length) return NaN;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const cell = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
const cols = [
  ['arrival->frame ms', (e) => cell(median(e.map((r) => r.join))), 17],
  ['conn->frame ms', (e) => cell(median(e.map((r) => r.connected))), 14],
  ['g2g p50 ms', (e) => cell(median(e.map((r) => r.g2g))), 10],
  ['g2g p95 ms', (e) => cell(median(e.map((r) => r.g2g95))), 10],
  ['CPU/frame 1 ms', (e) => cell(median(e.map((r) => r.ms1)), 2), 14],
  ['CPU/frame 6 ms', (e) => cell(median(e.map((r) => r.ms6)), 2), 14],
  ['send 1 ms', (e, s) => cell(s['1']?.ms, 3), 8],
  ['send 6 ms', (e, s) => cell(s['6']?.ms, 3), 8],
  ['send malloc 6', (e, s) => cell(s['6']?.mallocs, 1), 13],
  ['RSS 1 MB', (e) => cell(median(e.map((r) => r.rss1))), 8],
  ['RSS 6 MB', (e) => cell(median(e.map((r) => r.rss6))), 8],
];
console.log('\n== libs/rtc and libdatachannel side by side');
console.log('CPU/frame: the whole sender (capture, encoding, sending) per frame sent, ms of one core;');
console.log('send: PeerManager::sendVideo to the socket per frame, all viewers: CPU of the sending and pacing threads,');
console.log('      and their malloc calls per frame with 6 viewers (bench/peers);');
console.log('RSS: the sender with 1 and with 6 viewers.');
console.log(`${'build'.padEnd(15)}| ${cols.map(([h, , w]) => h.padStart(w)).join(' | ')} | load (1, 5, 15 min)`);
for (const b of builds) {
  const e = e2e[b.label] ?? [];
  const s = send[b.label] ?? {};
  const loads = [...e.flatMap((r) => r.load ?? []), s.load].filter(Boolean);
  const stopped = e.find((r) => r.error);
  console.log(`${b.label.padEnd(15)}| ${cols.map(([, f, w]) => f(e, s).padStart(w)).join(' | ')} | ${loads.join('; ')}${stopped ? ` (stopped early: ${stopped.error})` : ''}`);
}
