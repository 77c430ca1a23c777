// End-to-end figures of a sender, printed (never asserted), for our headless sender
// and, side by side in the same run, for the GStreamer comparison sender
// (bench/e2e/gst-sender.py) and optionally an earlier build of ours:
//  1. join: from a viewer's arrival (the room's welcome) to its first decoded frame,
//     and from its connection reaching "connected" to that frame, for JOINS viewers of
//     each answer: one page answers as Chromium chooses by itself (here it keeps only
//     98, Constrained Baseline), the other keeps 96 (High). The two kinds come in turn,
//     so every join finds the high track in the other kind's profile. A bystander that
//     keeps 96 watches the low track meanwhile; its frame rate around each join shows
//     whether a join is felt by the viewers already there. TZ_BENCH_JOINS=1 with
//     TZ_BENCH_RUNS=N gives N transmissions' first viewers;
//  2. glass-to-glass latency: the test pattern stamps its frame number into the
//     picture; frame n is made at origin + n / fps. The page reads the number back from
//     each presented video frame (requestVideoFrameCallback) and notes the wall clock;
//  3. the sender's CPU (user + system time from /proc) with one and with six viewers.
// Runs inside scripts/netns-run.sh (ICE):
//   scripts/netns-run.sh node bench/e2e/sender-bench.mjs [ours] [gst] [gst-ours] [before=PATH[,LABEL]]
//                                                        [ours=PATH,LABEL]
// Our sender draws its test pattern itself; GStreamer's comes from a helper process, whose
// CPU the table adds ("with pattern") so that both columns count the same work.
// The GStreamer sender needs bench/e2e/setup-gstreamer.sh once. TZ_BENCH_ONLY=join
// measures the joins alone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../../tests/browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { ROOT, collectLines, startSender, openViewer, onlySender, sleep, waitFor } from '../../tests/e2e/lib/harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FPS = 60;
const JOINS = Number(process.env.TZ_BENCH_JOINS ?? 10);
const FRAMES = Number(process.env.TZ_BENCH_FRAMES ?? 300);
const CPU_SECONDS = Number(process.env.TZ_BENCH_CPU_SECONDS ?? 10);
const CPU_ROUNDS = Number(process.env.TZ_BENCH_CPU_ROUNDS ?? 3);
const RUNS = Number(process.env.TZ_BENCH_RUNS ?? 1);
const ONLY_JOIN = process.env.TZ_BENCH_ONLY === 'join';
// How a joining page answers: as Chromium chooses by itself, or keeping 96 (High).
// TZ_BENCH_ANSWERS=high (or own) keeps one kind: every join then finds the high track
// already in its profile, and no join switches it.
const ANSWERS = [
  { key: 'own', label: 'answer as Chromium chooses' },
  { key: 'high', label: 'answer keeps 96 (High)' },
].filter((a) => !process.env.TZ_BENCH_ANSWERS || process.env.TZ_BENCH_ANSWERS.split(',').includes(a.key));
const TICKS = 100; // clock ticks per second of /proc/PID/stat

function cpuSeconds(pid) {
  try {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime
  } catch {
    return 0;
  }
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

const fmt = (x) => (x === undefined || x === null || Number.isNaN(x) ? '-' : x.toFixed(1));
const line = (s) => (s.n ? `n=${s.n} min=${fmt(s.min)} median=${fmt(s.median)} p95=${fmt(s.p95)} max=${fmt(s.max)}` : 'no data');

// ---- the senders ----

function ours(label, binary) {
  return {
    label,
    async start(svc) {
      const sender = await startSender(svc, binary ? { binary } : {});
      return {
        link: () => sender.link(),
        live: () => sender.line(/^Estado: AO VIVO$/, 60000),
        origin: () => logLineTime(sender.log(), /Padrão de teste: capturando/),
        pids: () => [sender.child.pid],
        helperPids: () => [],
        // The pipeline's once-a-second line: "fonte …; Alta: 1280x720 H.264 59 fps, …; Baixa: …".
        encoded: () => sender.log().split('\n').flatMap((l) => {
          const m = /; Alta: (?:fechada|\S+ \S+ (\d+) fps).*; Baixa: (?:fechada|\S+ \S+ (\d+) fps)/.exec(l);
          const t = m && logLineTime(l, /./);
          return m && t ? [{ t, high: Number(m[1] ?? 0), low: Number(m[2] ?? 0) }] : [];
        }),
        log: () => sender.log(),
        logTail: () => sender.log().split('\n').slice(-40).join('\n'),
        stop: () => sender.stop(),
      };
    },
  };
}

// x264: 'issue' (ultrafast) or 'ours' (the x264 settings our sender uses).
function gst(x264 = 'issue') {
  return {
    label: x264 === 'ours' ? 'GStreamer, our x264 settings' : 'GStreamer',
    async start(svc) {
      const frames = process.env.TZ_PATTERN_FRAMES ?? path.join(ROOT, 'build/bench/e2e/bench_pattern_frames');
      const child = spawn('/usr/bin/python3', [path.join(HERE, 'gst-sender.py'), '--server', svc.url, '--frames', frames, '--x264', x264],
        { stdio: ['ignore', 'pipe', 'pipe'] });
      const lines = collectLines(child.stdout);
      let stderr = '';
      child.stderr.on('data', (d) => { stderr += d; });
      const exited = new Promise((r) => child.once('exit', r));
      const find = (re, timeoutMs = 30000) =>
        waitFor(() => lines.find((l) => re.test(l)), { timeoutMs, what: `gst line ${re} (${lines.join(' | ')} ${stderr.slice(-400)})` });
      // The frame helper (our pattern, drawn and piped) is the GStreamer sender's child.
      const helperPid = () => {
        try {
          return fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
        } catch {
          return [];
        }
      };
      return {
        link: async () => (await find(/^Link da sala: /)).slice('Link da sala: '.length),
        live: () => find(/^Estado: AO VIVO$/, 60000),
        origin: () => { const l = lines.find((x) => /^origin /.test(x)); return l ? Number(l.split(' ')[1]) : null; },
        pids: () => [child.pid],
        helperPids: helperPid,
        encoded: () => lines.flatMap((l) => {
          const m = /^encoded (\d+) ([\d.]+)$/.exec(l);
          return m ? [{ t: Number(m[1]), high: Number(m[2]), low: 0 }] : [];
        }),
        log: () => '',
        async stop() {
          if (child.exitCode === null) {
            child.kill('SIGTERM');
            const t = setTimeout(() => child.kill('SIGKILL'), 10000);
            await exited;
            clearTimeout(t);
          }
        },
      };
    },
  };
}

// ---- the measurements ----

// Installed in the viewer page before its own script: notes when each step of the
// connection happens (page clock, ms), so a join can be broken down, and keeps the wall
// clock of every presented frame of the first video (window.__tzShown). With `answer`
// 'high' the page keeps 96 in its answer: Chromium lists a High-profile H.264 decoder
// only where it has a hardware one, so without it 96 is shown to it as Constrained
// Baseline (its software decoder takes High); 'own' leaves the choice to Chromium.
function markSteps({ answer }) {
  const marks = {};
  window.__tzMarks = marks;
  window.__tzShown = [];
  window.__tzShownRtp = [];
  const mark = (k) => { if (!(k in marks)) marks[k] = performance.now(); };
  // The viewer's arrival: the room's welcome, as the page's socket receives it.
  const Socket = window.WebSocket;
  window.WebSocket = class extends Socket {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => {
        if (typeof e.data !== 'string') return;
        if (/"t"\s*:\s*"welcome"/.test(e.data)) mark('arrival');
        else if (/"t"\s*:\s*"offer"/.test(e.data)) mark('offer message');
      });
    }
  };
  const h264 = (pattern) => RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
    c.mimeType === 'video/H264' && pattern.test(c.sdpFmtpLine ?? '') && /packetization-mode=1/.test(c.sdpFmtpLine ?? ''));
  const Base = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener('icecandidate', (e) => { if (e.candidate) mark('local candidate'); });
      this.addEventListener('iceconnectionstatechange', () => mark(`ice ${this.iceConnectionState}`));
      this.addEventListener('connectionstatechange', () => mark(`pc ${this.connectionState}`));
      this.addEventListener('track', () => mark('track'));
    }
    async setRemoteDescription(d) {
      mark('offer in');
      let sdp = d.sdp;
      if (answer === 'high' && d.type === 'offer' && h264(/profile-level-id=640c/).length === 0)
        sdp = sdp.replace(/(a=fmtp:96 [^\r\n]*profile-level-id=)640c/, '$1' + '42e0');
      const r = await super.setRemoteDescription({ type: d.type, sdp });
      const t = this.getReceivers()[0]?.transport;
      if (t) t.addEventListener('statechange', () => mark(`dtls ${t.state}`));
      return r;
    }
    async setLocalDescription(d) {
      const r = await super.setLocalDescription(d);
      mark('answer out');
      return r;
    }
    async addIceCandidate(c) {
      mark('remote candidate');
      return super.addIceCandidate(c);
    }
  };
  const watch = () => {
    const video = document.querySelector('video');
    if (!video) { setTimeout(watch, 5); return; }
    const step = (now, meta) => {
      if (!window.__tzFirst) window.__tzFirst = { now, meta: { receiveTime: meta.receiveTime } };
      if (window.__tzShown.length < 100000) {
        window.__tzShown.push(performance.timeOrigin + now);
        window.__tzShownRtp.push(meta.rtpTimestamp ?? null);
      }
      video.requestVideoFrameCallback(step);
    };
    video.requestVideoFrameCallback(step);
  };
  watch();
}

// Sender log lines of one viewer, as milliseconds since 1970.
function senderSteps(log, id) {
  const steps = {};
  if (!log || !id) return steps;
  const at = (label, re) => { const t = logLineTime(log, re); if (t !== null) steps[label] = t; };
  const esc = id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  at('sender: offer made', new RegExp(`Peer ${esc} \\(.*\\): entrou, criando oferta`));
  at('sender: answer in', new RegExp(`Peer ${esc}: resposta do navegador`));
  at('sender: connected', new RegExp(`Peer ${esc}: conectado`));
  at('sender: video open', new RegExp(`Peer ${esc}: trilha de vídeo aberta`));
  return steps;
}

// From our sender's log: for each profile decision of the high track, the time until a
// session in the new profile is in force (a waiting one taking over, or one reopened).
function profileSwitchTimes(log) {
  const lines = (log ?? '').split('\n');
  const times = [];
  lines.forEach((l, i) => {
    if (!/Trilha Alta: perfil H\.264/.test(l)) return;
    const t0 = logLineTime(l, /./);
    const done = lines.slice(i + 1).find((x) => /Trilha Alta: (a sessão de reserva assume|sessão aberta em)/.test(x));
    const t1 = done && logLineTime(done, /./);
    if (t0 !== null && t1) times.push(t1 - t0);
  });
  return times;
}

// The payload type the sender chose for a viewer, from its log.
function chosenPayloadType(log, id) {
  if (!log || !id) return null;
  const esc = id.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const m = new RegExp(`Peer ${esc}: H\\.264 com payload type (\\d+)`).exec(log);
  return m ? Number(m[1]) : null;
}

// A viewer's presented frames (wall clock, ms) inside [from, to]: frames per second, the
// longest wait between two of them (counting the window's edges), and the longest step
// between the capture times (RTP, 90 kHz) of two frames shown one after the other. A long
// wait with short steps is the way (network, browser); a long step is a picture the
// sender never sent.
async function shownBetween(v, from, to) {
  const { shown, rtp } = await v.page.evaluate(() => ({ shown: window.__tzShown ?? [], rtp: window.__tzShownRtp ?? [] }));
  let gap = 0;
  let step = 0;
  let last = from;
  let count = 0;
  for (let i = 0; i < shown.length; i++) {
    const t = shown[i];
    if (t < from || t > to) continue;
    count++;
    gap = Math.max(gap, t - last);
    last = t;
    if (i > 0 && rtp[i] !== null && rtp[i - 1] !== null) step = Math.max(step, ((rtp[i] - rtp[i - 1]) >>> 0) / 90);
  }
  gap = Math.max(gap, to - last);
  return { fps: (count * 1000) / (to - from), gap, step };
}

async function measureJoin(browser, link, name, senderLog, answer) {
  const v = await openViewer(browser, link, { name, init: [markSteps, { answer }] });
  try {
    const r = await v.page.evaluate(async () => {
      // The welcome may come before this runs; its mark was taken by the page itself.
      const t0 = await new Promise((resolve) => {
        const poll = () => (window.__tzMarks.arrival !== undefined && window.tzViewer?.state()?.myId
          ? resolve(window.__tzMarks.arrival) : setTimeout(poll, 2));
        poll();
      });
      // The page notes every presented frame from the moment its video element exists.
      const first = await new Promise((resolve) => {
        const poll = () => (window.__tzFirst ? resolve(window.__tzFirst) : setTimeout(poll, 2));
        poll();
      });
      const marks = { ...window.__tzMarks };
      if (first.meta.receiveTime) marks['first frame received'] = first.meta.receiveTime;
      marks['first frame shown'] = first.now;
      const rel = {};
      for (const [k, t] of Object.entries(marks)) rel[k] = t - t0;
      return { t0Wall: performance.timeOrigin + t0, rel, myId: window.tzViewer.state().myId };
    });
    const rel = r.rel;
    const steps = senderSteps(senderLog?.(), r.myId);
    for (const [k, wall] of Object.entries(steps)) rel[k] = wall - r.t0Wall;
    return {
      join: rel['first frame shown'],
      connected: rel['pc connected'] === undefined ? null : rel['first frame shown'] - rel['pc connected'],
      steps: rel,
      t0Wall: r.t0Wall,
      payloadType: chosenPayloadType(senderLog?.(), r.myId),
    };
  } finally {
    await v.close();
  }
}

async function readLatency(v, want) {
  const readerSource = fs.readFileSync(new URL('../../tests/capture/pattern-reader.mjs', import.meta.url), 'utf8')
    .replace(/export /g, '');
  return v.page.evaluate(async ({ src, want: count }) => {
    // eslint-disable-next-line no-new-func
    const readTestPatternCounter = new Function(`${src}; return readTestPatternCounter;`)();
    const video = document.querySelector('video');
    const canvas = document.createElement('canvas');
    const out = [];
    await new Promise((resolve) => {
      const step = (now, meta) => {
        const w = video.videoWidth;
        const h = video.videoHeight;
        if (w && h) {
          canvas.width = w;
          canvas.height = h;
          const ctx = canvas.getContext('2d', { willReadFrequently: true });
          ctx.drawImage(video, 0, 0, w, h);
          const wall = performance.timeOrigin + performance.now();
          const received = meta && meta.receiveTime ? performance.timeOrigin + meta.receiveTime : null;
          const band = 2 * Math.max(8, Math.floor(h / 24));
          const n = readTestPatternCounter(ctx.getImageData(0, 0, w, band).data, w, h, w * 4);
          if (n !== null) out.push({ n, wall, received });
        }
        if (out.length >= count) resolve();
        else video.requestVideoFrameCallback(step);
      };
      video.requestVideoFrameCallback(step);
    });
    return out;
  }, { src: readerSource, want }).catch((e) => { console.log(`latency: ${e.message}`); return []; });
}

// The senders' CPU (sender and helper processes apart) over CPU_SECONDS, and the
// frames each viewer decoded per second in the same window.
async function measureCpu(sender, viewers, phase) {
  const cpu = (pids) => pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
  const decoded = async () => Promise.all(viewers.map(async (v) => onlySender(await v.state())?.framesDecoded ?? 0));
  const s0 = cpu(sender.pids()), h0 = cpu(sender.helperPids());
  const d0 = await decoded();
  const t0 = Date.now();
  // TZ_BENCH_PERF=DIR records a call-graph profile of the sender over the phase
  // (at about 1 kHz its own share of the figure is small; compare with runs without it).
  const profile = process.env.TZ_BENCH_PERF
    ? spawn('perf', ['record', '-q', '-g', '-F', '997', '-o',
      path.join(process.env.TZ_BENCH_PERF, `${sender.label.replace(/\W+/g, '-')}-${phase}.data`),
      '-p', sender.pids().join(','), '--', 'sleep', String(CPU_SECONDS)], { stdio: 'ignore' })
    : null;
  await sleep(CPU_SECONDS * 1000);
  if (profile) await new Promise((r) => (profile.exitCode === null ? profile.once('exit', r) : r()));
  const d1 = await decoded();
  const t1 = Date.now();
  const seconds = (t1 - t0) / 1000;
  const s1 = cpu(sender.pids()), h1 = cpu(sender.helperPids());
  // The sender's own once-a-second rates inside the window (each covers the second
  // before its stamp; the last one may come up to a second after the window).
  await sleep(1100);
  const rates = sender.encoded().filter((r) => r.t > t0 + 500 && r.t <= t1 + 500);
  const mean = (k) => (rates.length ? rates.reduce((a, r) => a + r[k], 0) / rates.length : NaN);
  return {
    sender: (100 * (s1 - s0)) / seconds,
    helper: (100 * (h1 - h0)) / seconds,
    fps: d1.map((d, i) => (d - d0[i]) / seconds),
    encodedHigh: mean('high'),
    encodedLow: mean('low'),
  };
}

// CPU_ROUNDS windows one after another: one stray second (another process's burst,
// a viewer's hiccup) moves one window, not the figure, and the spread shows.
async function measureCpuRounds(sender, viewers, phase) {
  const rounds = [];
  for (let i = 0; i < CPU_ROUNDS; i++) rounds.push(await measureCpu(sender, viewers, `${phase}-${i}`));
  const med = (k) => stats(rounds.map((r) => r[k]).filter((x) => !Number.isNaN(x))).median;
  const withPattern = rounds.map((r) => r.sender + r.helper);
  return {
    rounds,
    sender: med('sender'),
    helper: med('helper'),
    total: stats(withPattern),
    encodedHigh: med('encodedHigh'),
    encodedLow: med('encodedLow'),
    // CPU per frame sent (high track), ms of one core: a sender that falls behind
    // does less work per second, not less per frame.
    msPerFrame: stats(rounds.map((r) => (10 * (r.sender + r.helper)) / r.encodedHigh).filter((x) => Number.isFinite(x))),
    fps: rounds[rounds.length - 1].fps,
  };
}

// Resident memory of the sender's processes, MB: now (VmRSS) and the peak (VmHWM).
function rssMb(pids) {
  let rss = 0, peak = 0;
  for (const pid of pids) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0) / 1024;
      peak += Number(/^VmHWM:\s+(\d+) kB/m.exec(status)?.[1] ?? 0) / 1024;
    } catch {
      // gone
    }
  }
  return { rss, peak };
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

async function run(browser, kind) {
  const svc = await startTestService();
  const sender = await kind.start(svc);
  sender.label = kind.label;
  const result = { label: kind.label, load: [loadAverage()] };
  const viewers = [];
  try {
    const link = await sender.link();
    await sender.live();
    await sleep(1000);

    // The bystander: keeps 96 and watches the low track (a thumbnail).
    const bystander = await openViewer(browser, link, { name: 'Vizinho', init: [markSteps, { answer: 'high' }] });
    viewers.push(bystander);
    const byId = onlySender(await bystander.until((x) => { const o = onlySender(x); return o && o.framesDecoded > 10; }, 'bystander frames', 60000)).id;
    await bystander.page.evaluate((sid) => window.tzViewer.setWish(sid, 'low', 540), byId);
    await sleep(3000);
    const quietEnd = Date.now();
    result.bystanderQuiet = await shownBetween(bystander, quietEnd - 2000, quietEnd);

    const joins = Object.fromEntries(ANSWERS.map((a) => [a.key, []]));
    for (let i = 0; i < JOINS * ANSWERS.length; i++) {
      const answer = ANSWERS[i % ANSWERS.length];
      const j = await measureJoin(browser, link, `Medida ${i}`, sender.log, answer.key);
      await sleep(700);
      j.bystander = await shownBetween(bystander, j.t0Wall, j.t0Wall + 1000);
      joins[answer.key].push(j);
    }
    result.switches = stats(profileSwitchTimes(sender.log()));
    // The transmission's first viewer finds the high track as it started (High).
    result.first = joins[ANSWERS[0].key][0];
    result.joins = ANSWERS.map((a) => {
      const list = joins[a.key];
      const stepNames = [...new Set(list.flatMap((j) => Object.keys(j.steps)))];
      return {
        label: a.label,
        payloadTypes: [...new Set(list.map((j) => j.payloadType ?? '-'))].join(', '),
        join: stats(list.map((j) => j.join)),
        connected: stats(list.map((j) => j.connected).filter((x) => x !== null)),
        bystanderFps: stats(list.map((j) => j.bystander.fps)),
        bystanderGap: stats(list.map((j) => j.bystander.gap)),
        bystanderStep: stats(list.map((j) => j.bystander.step)),
        steps: stepNames
          .map((k) => [k, stats(list.map((j) => j.steps[k]).filter((x) => x !== undefined))])
          .sort((x, y) => x[1].median - y[1].median),
      };
    });
    if (ONLY_JOIN) return result;
    // The CPU figures count their own viewers only.
    viewers.splice(viewers.indexOf(bystander), 1);
    await bystander.close();

    const v = await openViewer(browser, link, { name: 'Latência' });
    viewers.push(v);
    await v.until((s) => { const x = onlySender(s); return x && x.framesDecoded > 30; }, 'frames', 60000);
    const origin = sender.origin();
    const readings = await readLatency(v, FRAMES);
    if (origin && readings.length) {
      const made = (r) => origin + (r.n * 1000) / FPS;
      result.latency = stats(readings.map((r) => r.wall - made(r)));
      const withReceive = readings.filter((r) => r.received);
      result.toReceived = stats(withReceive.map((r) => r.received - made(r)));
      result.receivedToShown = stats(withReceive.map((r) => r.wall - r.received));
      const first = readings[0], last = readings[readings.length - 1];
      result.shownFps = ((readings.length - 1) * 1000) / (last.wall - first.wall);
      result.patternFramesShown = readings.length / (last.n - first.n + 1);
    } else {
      result.latency = { n: 0 };
    }
    result.load.push(loadAverage());

    result.cpu1 = await measureCpuRounds(sender, viewers, 'cpu1');
    result.rss1 = rssMb(sender.pids());
    for (let i = 0; i < 5; i++) viewers.push(await openViewer(browser, link, { name: `Extra ${i}` }));
    await waitFor(async () => {
      for (const x of viewers) {
        const s = onlySender(await x.state());
        if (!s || !(s.framesDecoded > 0)) return false;
      }
      return true;
    }, { timeoutMs: 60000, what: 'six viewers decoding' });
    await sleep(2000);
    result.cpu6 = await measureCpuRounds(sender, viewers, 'cpu6');
    result.rss6 = rssMb(sender.pids());
    result.load.push(loadAverage());
  } catch (e) {
    result.error = e.message;
    if (sender.logTail && process.env.TZ_BENCH_VERBOSE) console.log(sender.logTail());
  } finally {
    for (const v of viewers) await v.close().catch(() => {});
    // TZ_BENCH_LOG_DIR keeps each sender's log for a closer look, one per run.
    if (process.env.TZ_BENCH_LOG_DIR && sender.log()) {
      kind.runs = (kind.runs ?? 0) + 1;
      const name = `${kind.label.replace(/\W+/g, '-')}${kind.runs > 1 ? `-${kind.runs}` : ''}.log`;
      fs.writeFileSync(path.join(process.env.TZ_BENCH_LOG_DIR, name), sender.log());
    }
    await sender.stop();
    await svc.stop();
  }
  return result;
}

const fpsText = (c) => {
  const f = [...c.fps].sort((x, y) => x - y);
  return f.length === 1 ? `${f[0].toFixed(1)} fps decoded` : `${f[0].toFixed(1)}..${f[f.length - 1].toFixed(1)} fps decoded per viewer`;
};
const sentText = (c) => `sent ${fmt(c.encodedHigh)} fps${c.encodedLow ? ` (+ ${fmt(c.encodedLow)} fps on the low track)` : ''}`;
const cpuText = (c) => {
  const rounds = c.rounds.map((r) => `${(r.sender + r.helper).toFixed(0)}%`).join(' ');
  return `${c.total.median.toFixed(0)}%${c.helper ? ` (${c.helper.toFixed(0)}% of it the pattern helper)` : ''} of one core`
    + ` [rounds: ${rounds}]; ${fmt(c.msPerFrame.median)} ms per frame sent; ${sentText(c)}; ${fpsText(c)}`;
};
const ratio = (r) => (r.cpu1 && r.cpu6 ? r.cpu6.total.median / r.cpu1.total.median : NaN);

function print(r) {
  console.log(`== ${r.label}${r.error ? ` (stopped early: ${r.error})` : ''}   load ${r.load.join(' / ')}`);
  if (r.bystanderQuiet) {
    console.log(`  bystander (on the low track where the sender has one), 2 s without joins: ${fmt(r.bystanderQuiet.fps)} fps shown, longest gap ${fmt(r.bystanderQuiet.gap)} ms, longest capture step ${fmt(r.bystanderQuiet.step)} ms`);
  }
  if (r.switches?.n) console.log(`  high track profile decision -> new session in force (sender log, ms): ${line(r.switches)}`);
  if (r.first) {
    console.log(`  first viewer of the transmission (${ANSWERS[0].label}): arrival -> first frame ${fmt(r.first.join)} ms,`
      + ` connected -> first frame ${fmt(r.first.connected)} ms`);
  }
  for (const j of r.joins ?? []) {
    console.log(`  -- ${j.label} (payload type chosen: ${j.payloadTypes})`);
    console.log(`  arrival -> first frame (ms):   ${line(j.join)}`);
    console.log(`  connected -> first frame (ms): ${line(j.connected)}`);
    console.log(`  bystander in the join's first second: fps ${line(j.bystanderFps)}`);
    console.log(`                         longest gap (ms) ${line(j.bystanderGap)}`);
    console.log(`                 longest capture step (ms) ${line(j.bystanderStep)}`);
    console.log('  join steps, ms after arrival (median [p95]):');
    for (const [k, s] of j.steps) console.log(`    ${k.padEnd(28)} ${fmt(s.median)} [${fmt(s.p95)}]  n=${s.n}`);
  }
  if (r.latency) console.log(`  glass-to-glass (ms):           ${line(r.latency)}`);
  if (r.toReceived) console.log(`    made -> last packet in (ms): ${line(r.toReceived)}`);
  if (r.receivedToShown) console.log(`    last packet in -> shown (ms): ${line(r.receivedToShown)}`);
  if (r.shownFps !== undefined) {
    console.log(`    ${r.shownFps.toFixed(1)} frames read per second; ${(100 * r.patternFramesShown).toFixed(0)}% of the pattern's frames seen`);
  }
  if (r.cpu1) console.log(`  CPU, 1 viewer:  ${cpuText(r.cpu1)}`);
  if (r.cpu6) console.log(`  CPU, 6 viewers: ${cpuText(r.cpu6)}; ${ratio(r).toFixed(2)} x one viewer`);
  if (r.rss1) console.log(`  RSS (MB):       ${fmt(r.rss1.rss)} with 1 viewer, ${fmt(r.rss6?.rss)} with 6; peak ${fmt((r.rss6 ?? r.rss1).peak)}`);
}

const args = process.argv.slice(2);
const kinds = [];
for (const a of args.length ? args : ['ours', 'gst']) {
  if (a === 'ours') kinds.push(ours('Tavik Zeraro'));
  else if (a === 'gst') kinds.push(gst());
  else if (a === 'gst-ours') kinds.push(gst('ours'));
  else if (a.startsWith('before=')) {
    // before=PATH[,LABEL]
    const [binary, label] = a.slice(7).split(',');
    kinds.push(ours(`Tavik Zeraro (${label || 'earlier build'})`, binary));
  } else if (a.startsWith('ours=')) {
    // ours=PATH,LABEL: our sender from another build, e.g. the one on libdatachannel
    const [binary, label] = a.slice(5).split(',');
    kinds.push(ours(label || binary, binary));
  }
}

// Figures of one run, the CPU ones with the pattern (our sender draws it itself;
// GStreamer's helper is added).
const joinFigure = (r, i, k) => (r.joins?.[i]?.[k]?.n ? r.joins[i][k].median : NaN);
const figures = (r) => ({
  join: joinFigure(r, 0, 'join'),
  connected: joinFigure(r, 0, 'connected'),
  join96: joinFigure(r, 1, 'join'),
  connected96: joinFigure(r, 1, 'connected'),
  gap: Math.max(joinFigure(r, 0, 'bystanderGap'), joinFigure(r, 1, 'bystanderGap')),
  g2g: r.latency?.n ? r.latency.median : NaN,
  g2g95: r.latency?.n ? r.latency.p95 : NaN,
  cpu1: r.cpu1 ? r.cpu1.total.median : NaN,
  cpu6: r.cpu6 ? r.cpu6.total.median : NaN,
  ratio: ratio(r),
  ms1: r.cpu1 ? r.cpu1.msPerFrame.median : NaN,
  ms6: r.cpu6 ? r.cpu6.msPerFrame.median : NaN,
  fps1: r.cpu1 ? r.cpu1.encodedHigh : NaN,
  fps6: r.cpu6 ? r.cpu6.encodedHigh : NaN,
  rss1: r.rss1 ? r.rss1.rss : NaN,
  rss6: r.rss6 ? r.rss6.rss : NaN,
});

const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
const results = new Map(kinds.map((k) => [k.label, []]));
try {
  // TZ_BENCH_RUNS > 1 runs the senders in turn again and again, so that each one's
  // figures show their spread under the same changing load.
  for (let run_ = 0; run_ < RUNS; run_++) {
    for (const kind of kinds) {
      if (RUNS > 1) console.log(`\n-- run ${run_ + 1} of ${RUNS}`);
      const r = await run(browser, kind);
      print(r);
      results.get(kind.label).push(r);
    }
  }
} finally {
  await browser.close();
}
// TZ_BENCH_JSON=FILE: each sender's figures per run, for a script that compares.
if (process.env.TZ_BENCH_JSON) {
  const out = Object.fromEntries([...results].map(([label, runs]) => [label, runs.map((r) => ({ ...figures(r), load: r.load, error: r.error }))]));
  fs.writeFileSync(process.env.TZ_BENCH_JSON, JSON.stringify(out));
}
const cols = [
  ['arrival->frame', 'join'], ['conn->frame', 'connected'], ['arrival->frame 96', 'join96'],
  ['conn->frame 96', 'connected96'], ['bystander gap', 'gap'], ['g2g p50', 'g2g'], ['g2g p95', 'g2g95'],
  ['CPU 1', 'cpu1', '%'], ['CPU 6', 'cpu6', '%'], ['6/1', 'ratio', 'x'], ['ms/frame 1', 'ms1'], ['ms/frame 6', 'ms6'],
  ['fps 1', 'fps1'], ['fps 6', 'fps6'], ['RSS 1 MB', 'rss1'], ['RSS 6 MB', 'rss6'],
];
const num = (x, unit) => (Number.isFinite(x) ? (unit === 'x' ? x.toFixed(2) : unit === '%' ? `${x.toFixed(0)}%` : x.toFixed(1)) : '-');
console.log(`\n== side by side: medians${RUNS > 1 ? ` of ${RUNS} runs [lowest..highest run]` : ''}; ms in time columns`);
console.log('joins: as Chromium answers by itself, then with 96 kept; bystander gap: the longest wait between two of its frames in a join\'s first second (worse of the two kinds)');
console.log('CPU: sender with its pattern, % of one core; ms/frame: CPU per frame sent; fps: frames sent per second');
if (kinds.some((k) => k.label.startsWith('GStreamer')))
  console.log('(GStreamer\'s pattern helper also writes every frame into it over a socket, a copy our sender, which draws in place, does not make)');
console.log(`${'sender'.padEnd(30)}| ${cols.map(([h]) => h).join(' | ')}`);
for (const [label, runs] of results) {
  const cells = cols.map(([, k, unit]) => {
    const v = runs.map((r) => figures(r)[k]).filter((x) => Number.isFinite(x));
    if (!v.length) return '-';
    const st = stats(v);
    const mid = v.length % 2 ? st.median : ([...v].sort((a, b) => a - b).slice(v.length / 2 - 1, v.length / 2 + 1).reduce((a, b) => a + b) / 2);
    return RUNS > 1 ? `${num(mid, unit)} [${num(st.min, unit)}..${num(st.max, unit)}]` : num(mid, unit);
  });
  // The load average (1, 5, 15 min) at the start, after the latency and after the CPU rounds.
  console.log(`${label.padEnd(30)}| ${cells.join(' | ')} | load ${runs.map((r) => r.load.join(' / ')).join('; ')}`);
}
