// The room service under load: ROOMS rooms of one sender and six viewers, each pair
// renegotiating (offer, answer, four candidates each way, a wish) once every 1, 5 and
// 30 s, on one instance and on two sharing rooms through Redis (participants spread
// over both, as nginx would). Prints relay latency p50/p99, messages per second, CPU
// and RSS of each instance, errors; then a burst of 1000 room creations and 2000
// sockets that never say hello. Asserts nothing.
//
//   node bench/room-service/load.mjs [--rooms 500] [--instances 1,2] [--periods 1,5,30] [--seconds 20]
import { fork } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../room-service/node_modules/ws/wrapper.mjs';

const HERE = fileURLToPath(import.meta.url);
const BUCKET_MS = 0.05;
const BUCKETS = 20000; // up to 1 s, then the overflow bucket
const now = () => Number(process.hrtime.bigint()) / 1e6;

function histogram() { return new Float64Array(BUCKETS + 1); }
function record(h, ms) { h[Math.min(BUCKETS, Math.max(0, Math.floor(ms / BUCKET_MS)))] += 1; }
function percentile(h, p) {
  const total = h.reduce((a, b) => a + b, 0);
  if (!total) return NaN;
  let seen = 0;
  for (let i = 0; i < h.length; i++) {
    seen += h[i];
    if (seen >= total * p) return (i + 0.5) * BUCKET_MS;
  }
  return Infinity;
}

// ---------- the client side: a child process holding a share of the rooms ----------

async function clientMain() {
  const rooms = [];
  let pairs = [];
  let hist = histogram();
  let received = 0;
  let sent = 0;
  let errors = 0;
  let period = 0;
  const sdpOffer = 'v=0\r\n' + 'a=x:'.padEnd(3000, 'o') + '\r\n';
  const sdpAnswer = 'v=0\r\n' + 'a=x:'.padEnd(2000, 'a') + '\r\n';
  const cand = 'candidate:1 1 udp 2122260223 198.18.0.1 50000 typ host generation 0 ufrag abcd network-id 1';

  const open = (url, code, token) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`${url}/ws?code=${code}${token ? `&token=${token}` : ''}`, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
  const send = (ws, obj) => {
    if (ws.readyState !== WebSocket.OPEN) return;
    obj.ts = now();
    ws.send(JSON.stringify(obj));
    sent += 1;
  };

  async function join(spec, urls) {
    const room = { code: spec.code, sender: null, viewers: [] };
    const pick = (i) => urls[(spec.index + i) % urls.length];
    const sender = await open(pick(0), spec.code, spec.ownerToken);
    room.sender = { ws: sender, id: '' };
    const welcomed = new Promise((resolve) => {
      sender.on('message', (data) => {
        const m = JSON.parse(data);
        if (m.t === 'welcome') { room.sender.id = m.id; sender.send(JSON.stringify({ t: 'publish' })); }
        else if (m.t === 'pub' && m.id === room.sender.id) resolve();
        else onMessage(m, room.sender);
      });
    });
    sender.send(JSON.stringify({ t: 'hello', v: 2, kind: 'exe', name: 'Remetente', self: `run${spec.code}xxxxxxx` }));
    await welcomed;
    for (let i = 1; i <= 6; i++) {
      const ws = await open(pick(i), spec.code);
      const v = { ws, id: '', senderId: room.sender.id };
      await new Promise((resolve) => {
        ws.on('message', (data) => {
          const m = JSON.parse(data);
          if (m.t === 'welcome') { v.id = m.id; resolve(); } else onMessage(m, v);
        });
        ws.send(JSON.stringify({ t: 'hello', v: 2, kind: 'web', name: `Viewer ${i}`, tab: `${spec.code}-${i}` }));
      });
      room.viewers.push(v);
      pairs.push({ sender: room.sender, viewer: v, next: 0 });
    }
    for (const c of [room.sender, ...room.viewers]) {
      c.ws.on('close', () => { if (!c.closing) errors += 1; });
      c.ws.on('error', () => { errors += 1; });
    }
    rooms.push(room);
  }

  function onMessage(m, me) {
    if (typeof m.ts === 'number') {
      record(hist, now() - m.ts);
      received += 1;
    }
    // The viewer's side of a renegotiation.
    if (m.t === 'offer') {
      send(me.ws, { t: 'answer', to: m.from, sdp: sdpAnswer });
      for (let i = 0; i < 4; i++) send(me.ws, { t: 'cand', to: m.from, cand, mid: '0' });
      send(me.ws, { t: 'q', to: m.from, q: 'low', h: 360, a: false });
    }
  }

  function tick() {
    if (!period) return;
    const t = now();
    for (const p of pairs) {
      if (p.next > t) continue;
      p.next = t + period * 1000;
      send(p.sender.ws, { t: 'offer', to: p.viewer.id, sdp: sdpOffer });
      for (let i = 0; i < 4; i++) send(p.sender.ws, { t: 'cand', to: p.viewer.id, cand, mid: '0' });
    }
  }
  setInterval(tick, 10);
  // Keep every socket alive the way the apps do.
  setInterval(() => { for (const r of rooms) for (const c of [r.sender, ...r.viewers]) if (c.ws.readyState === 1) c.ws.send('{"t":"ping"}'); }, 30000);

  process.on('message', async (msg) => {
    if (msg.t === 'join') {
      const t0 = now();
      let failed = 0;
      for (const spec of msg.rooms) { try { await join(spec, msg.urls); } catch { failed += 1; } }
      process.send({ t: 'joined', ms: now() - t0, failed });
    } else if (msg.t === 'phase') {
      hist = histogram();
      received = 0;
      sent = 0;
      const e0 = errors;
      // Each pair starts at a random point of the period, as real renegotiations would.
      const t = now();
      for (const p of pairs) p.next = t + Math.random() * msg.period * 1000;
      period = msg.period;
      await new Promise((r) => setTimeout(r, msg.seconds * 1000));
      period = 0;
      await new Promise((r) => setTimeout(r, 1000)); // the last deliveries
      process.send({ t: 'phase', hist: Array.from(hist), received, sent, errors: errors - e0 });
    } else if (msg.t === 'stop') {
      for (const r of rooms) for (const c of [r.sender, ...r.viewers]) { c.closing = true; c.ws.terminate(); }
      process.exit(0);
    }
  });
  process.send({ t: 'ready' });
}

// ---------- the parent: services, phases, figures ----------

// Linux counts process times in clock ticks (getconf CLK_TCK), 100 a second.
const CLOCK_TICKS = 100;
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
}
function rssMiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

function parseArgs() {
  const opts = { rooms: 500, instances: [1, 2], periods: [1, 5, 30], seconds: 20 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [k, v] = [argv[i], argv[i + 1]];
    if (k === '--rooms') opts.rooms = Number(v);
    else if (k === '--instances') opts.instances = v.split(',').map(Number);
    else if (k === '--periods') opts.periods = v.split(',').map(Number);
    else if (k === '--seconds') opts.seconds = Number(v);
    else { console.error(`unknown option ${k}`); process.exit(2); }
  }
  return opts;
}

const BENCH_CONFIG = {
  createPerHour: 0, connectionsPerAddress: 1000000, pendingPerAddress: 1000000, maxPending: 1000000,
  requestsPerMinute: 100000000, lookupMisses: 1000000, maxConnections: 1000000,
};

async function run(opts, count) {
  const { startRoomServiceProcess } = await import('../../room-service/harness.js');
  const { startRedis } = await import('../../tests/room-service/lib/stack.mjs');
  const redis = count > 1 ? await startRedis() : null;
  const services = [];
  for (let i = 0; i < count; i++) {
    services.push(await startRoomServiceProcess({
      mode: 'production',
      config: { ...BENCH_CONFIG, instance: `bench-${i}`, ...(redis ? { redis: { url: redis.url } } : {}) },
    }));
  }
  const urls = services.map((s) => s.wsUrl);
  const label = count === 1 ? 'one instance' : `${count} instances through Redis`;
  console.log(`\n== ${label}: ${opts.rooms} rooms x (1 sender + 6 viewers), load ${os.loadavg()[0].toFixed(1)} ==`);

  const specs = [];
  for (let i = 0; i < opts.rooms; i++) {
    const res = await fetch(`${services[i % count].url}/api/rooms`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    specs.push({ ...(await res.json()), index: i });
  }
  const workers = [];
  const share = 4; // client processes, so that the clients are not what delays the relays
  for (let w = 0; w < share; w++) {
    const child = fork(HERE, ['--client'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    await new Promise((resolve) => child.once('message', resolve));
    workers.push(child);
  }
  const ask = (child, msg, t) => new Promise((resolve) => {
    const on = (m) => { if (m.t === t) { child.off('message', on); resolve(m); } };
    child.on('message', on);
    child.send(msg);
  });
  const t0 = now();
  const joins = await Promise.all(workers.map((w, i) => ask(w, { t: 'join', rooms: specs.filter((_, k) => k % share === i), urls }, 'joined')));
  console.log(`joined ${opts.rooms * 7} sockets in ${((now() - t0) / 1000).toFixed(1)} s (${joins.reduce((a, j) => a + j.failed, 0)} rooms failed)`);
  console.log(`RSS after joining: ${services.map((s) => `${rssMiB(s.child.pid).toFixed(0)} MiB`).join(', ')}`);

  const rows = [];
  for (const period of opts.periods) {
    const seconds = Math.max(opts.seconds, period * 2);
    const cpu0 = services.map((s) => cpuSeconds(s.child.pid));
    let peak = services.map(() => 0);
    const sampler = setInterval(() => { peak = services.map((s, i) => Math.max(peak[i], rssMiB(s.child.pid))); }, 500);
    const w0 = now();
    const results = await Promise.all(workers.map((w) => ask(w, { t: 'phase', period, seconds }, 'phase')));
    const wall = (now() - w0) / 1000;
    clearInterval(sampler);
    const cpu = services.map((s, i) => (100 * (cpuSeconds(s.child.pid) - cpu0[i])) / wall);
    const hist = histogram();
    for (const r of results) r.hist.forEach((v, i) => { hist[i] += v; });
    const received = results.reduce((a, r) => a + r.received, 0);
    const sent = results.reduce((a, r) => a + r.sent, 0);
    const errors = results.reduce((a, r) => a + r.errors, 0);
    rows.push({
      period, seconds, relayed: Math.round(received / seconds), p50: percentile(hist, 0.5), p99: percentile(hist, 0.99),
      lost: sent - received, errors, cpu, peak,
    });
    const r = rows.at(-1);
    console.log(`every ${String(period).padStart(2)} s: ${r.relayed} msg/s relayed, p50 ${r.p50.toFixed(2)} ms, p99 ${r.p99.toFixed(2)} ms, `
      + `undelivered ${r.lost}, socket errors ${r.errors}; CPU ${cpu.map((c) => `${c.toFixed(0)} %`).join(' + ')}; `
      + `RSS peak ${peak.map((m) => `${m.toFixed(0)} MiB`).join(', ')} (load ${os.loadavg()[0].toFixed(1)})`);
  }
  await Promise.all(workers.map((w) => new Promise((resolve) => { w.once('exit', resolve); w.send({ t: 'stop' }); })));

  // A burst of room creations, all at once.
  {
    const t1 = now();
    const times = [];
    const statuses = {};
    await Promise.all(Array.from({ length: 1000 }, async (_, i) => {
      const s0 = now();
      const res = await fetch(`${services[i % count].url}/api/rooms`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => null);
      statuses[res?.status ?? 'error'] = (statuses[res?.status ?? 'error'] ?? 0) + 1;
      if (res) await res.arrayBuffer();
      times.push(now() - s0);
    }));
    times.sort((a, b) => a - b);
    console.log(`1000 creations at once: ${((now() - t1) / 1000).toFixed(2)} s, p50 ${times[500].toFixed(1)} ms, p99 ${times[990].toFixed(1)} ms, statuses ${JSON.stringify(statuses)}`);
  }
  // Sockets that never say hello, in one room, while a real viewer joins.
  {
    const room = specs[0];
    const rss0 = services.map((s) => rssMiB(s.child.pid));
    const idle = [];
    const t2 = now();
    for (let i = 0; i < 2000; i++) {
      idle.push(await new Promise((resolve) => {
        const ws = new WebSocket(`${urls[i % count]}/ws?code=${room.code}`, { perMessageDeflate: false });
        ws.once('open', () => resolve(ws));
        ws.once('error', () => resolve(ws));
      }));
    }
    const opened = idle.filter((ws) => ws.readyState === WebSocket.OPEN).length;
    const openMs = now() - t2;
    const j0 = now();
    const viewer = new WebSocket(`${urls[0]}/ws?code=${room.code}`);
    const welcomed = await new Promise((resolve) => {
      viewer.on('open', () => viewer.send(JSON.stringify({ t: 'hello', v: 2, kind: 'web', name: 'Real' })));
      viewer.on('message', (d) => { if (JSON.parse(d).t === 'welcome') resolve(true); });
      viewer.on('close', () => resolve(false));
    });
    const joinMs = now() - j0;
    const rss1 = services.map((s) => rssMiB(s.child.pid));
    const closes = {};
    await Promise.all(idle.map((ws) => new Promise((resolve) => {
      if (ws.readyState !== WebSocket.OPEN) { resolve(); return; }
      ws.once('close', (code) => { closes[code] = (closes[code] ?? 0) + 1; resolve(); });
    })));
    console.log(`2000 sockets without hello: ${opened} opened in ${(openMs / 1000).toFixed(1)} s; a real viewer ${welcomed ? 'welcomed' : 'refused'} in ${joinMs.toFixed(1)} ms meanwhile; `
      + `RSS ${rss0.map((m, i) => `${m.toFixed(0)} -> ${rss1[i].toFixed(0)} MiB`).join(', ')}; closed by the service after ${((now() - t2) / 1000).toFixed(1)} s with ${JSON.stringify(closes)}`);
    viewer.terminate();
  }
  for (const s of services) await s.stop();
  await redis?.stop();
  return rows;
}

if (process.argv.includes('--client')) {
  await clientMain();
} else {
  const opts = parseArgs();
  console.log(`room service load: ${os.cpus().length} cores, node ${process.version}`);
  for (const count of opts.instances) await run(opts, count);
}
