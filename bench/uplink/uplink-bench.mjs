// How a stream holds through a thin or changing uplink: figures printed, never asserted.
//
// The sender runs in a network namespace of its own, joined to the room side (the room service and
// the viewers' Chromium) by a veth pair whose sender end is shaped with a token bucket
// (tc tbf). The source is the moving test pattern with changing detail at 1280x720, 60 fps. Every run is
// made with our sender and, side by side, with Chromium's own sender (a page publishing
// a canvas of the same pattern through libwebrtc, with its congestion control).
//
// Runs (each `--seconds` long after a `--warmup`):
//   unshaped   no shaping
//   65         the uplink at 65 % of the stream's unshaped rate
//   35         the uplink at 35 %
//   10         the uplink at 10 % (not in the default list): a path too thin for the high
//              track, and for the low track's usual size
//   step       unshaped, then 35 % from a third of the run, then unshaped again from
//              two thirds: how long frames stop after the step down, how long until
//              the full size and rate are back after the step up
//   two        two viewers; the second in a namespace of its own whose downlink is at 35 %
// Every 5 s and in total, per viewer: decoded fps, freezes (count and time, Chromium's
// getStats), received rate (and its share of the bottleneck), packets lost,
// jitter-buffer delay, the picture size, glass-to-glass time (the pattern's frame
// number read back from presented frames), and connections lost. With each run the
// load average, the sender's CPU and the token bucket's drops.
//
//   NNNk       the uplink at NNN kbit/s (e.g. 800k)
//
// With --scenes (desktop, game, noise: bench/scenes) the source is a scene shown full
// screen on a private X display, which our sender captures and which Chromium shares
// with getDisplayMedia ("share": its default codec, "share-h264": H.264 forced; content
// hint "detail" for the desktop, "motion" otherwise). The viewer then also sends back
// what it shows, and each run prints the quality of it (PSNR and SSIM of luma against
// the scene's reference, the frames a second it showed, how long it showed a still
// picture), and a strip of pictures per run and scene (PNG, in --out).
//
//   scripts/netns-run.sh node bench/uplink/uplink-bench.mjs [--runs unshaped,65,35,step,two,10]
//     [--scenes desktop,game,noise | pattern] [--senders ours,share,share-h264 | ours,chromium]
//     [--repeat 1] [--seconds 60] [--warmup 5] [--stream-kbps N] [--buffer-ms 150]
//     [--reference-codec h264|vp8] [--out DIR]
// Without --stream-kbps the unshaped rate is what our sender delivered in the unshaped
// run (which then comes first), per scene. With --repeat N every run is made N times and
// the last table shows the medians.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from '../../tests/browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { SENDER, openViewer, sleep, startSender, waitFor } from '../../tests/e2e/lib/harness.mjs';
import { makeNamespace, enableForwarding } from './netns.mjs';
import { instrumentViewer, publishCanvas, publishDisplay, publishStream, recordShown } from './pages.mjs';
import {
  SCENES_SOURCE, checkScreen, clearScreen, launchHeaded, referenceRenderer, sceneScreen, startBenchServer, startSceneXvfb,
  viewerQuality, writeStrip,
} from './quality.mjs';

// ---- options ----
const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 ? argv[i + 1] : fallback;
};
const RUNS = opt('runs', 'unshaped,65,35,step,two').split(',');
const SCENES = opt('scenes', 'desktop,game').split(',');
const PATTERN_MODE = SCENES.length === 1 && SCENES[0] === 'pattern';
const SENDERS = opt('senders', PATTERN_MODE ? 'ours,chromium' : 'ours,share,share-h264').split(',');
const REPEAT = Number(opt('repeat', 1));
const OUT = path.resolve(opt('out', path.join(path.dirname(new URL(import.meta.url).pathname), '../../build/uplink-quality')));
const SECONDS = Number(opt('seconds', 60));
const WARMUP = Number(opt('warmup', 5));
const BUFFER_MS = Number(opt('buffer-ms', 150));
const REF_CODEC = opt('reference-codec', 'h264');
// --stream-kbps N for every scene, or SCENE=N,... per scene.
const STREAM_ARG = opt('stream-kbps', null);
const STREAM_PER_SCENE = new Map(STREAM_ARG && STREAM_ARG.includes('=')
  ? STREAM_ARG.split(',').map((x) => { const [k, v] = x.split('='); return [k, Number(v)]; }) : []);
const STREAM_KBPS = STREAM_ARG === null || STREAM_ARG.includes('=') ? null : Number(STREAM_ARG);
const FPS = 60, WIDTH = 1280, HEIGHT = 720;
const PATTERN = 'Padrão de teste 1280x720 a 60 fps com detalhe';
const SAMPLE_MS = 250;
const ROW_S = 5;
const READ_EVERY = 2; // presented frames per frame read back for glass-to-glass
const SLOT_MS = (8 * 1000) / FPS; // one viewer frame time in eight is compared with its source
// Scene frames 40, 55 and 70 s in: within every run's minute.
const STRIP_FRAMES = opt('strip', '2400,3300,4200').split(',').map(Number);
const CROPS = {
  desktop: { x: 130, y: 100, w: 640, h: 360 }, game: { x: 320, y: 180, w: 640, h: 360 }, noise: { x: 320, y: 180, w: 640, h: 360 },
};
const HINTS = { desktop: 'detail', game: 'motion', noise: 'motion' };

const ROOM_ADDR = '198.18.1.1', SENDER_ADDR = '198.18.1.2';
const VIEWER_NS_HERE = '198.18.2.1', VIEWER_NS_ADDR = '198.18.2.2';

// ---- small helpers ----
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const cpuSeconds = (pid) => {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;
  } catch {
    return NaN;
  }
};
const quantile = (values, p) => {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
};
const n0 = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');
const n1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const n2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');
const n4 = (x) => (Number.isFinite(x) ? x.toFixed(4) : '-');
const pad = (s, n) => String(s).padStart(n);
function logLineTime(log, re) {
  const line = log.split('\n').find((l) => re.test(l));
  const m = line && /(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})[.,](\d{3})/.exec(line);
  return m ? new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]).getTime() : null;
}
const bucket = (kbps) => ({ bufferMs: BUFFER_MS, burstBytes: Math.max(3000, Math.round((kbps * 1000 / 8) * 0.004)) });

// ---- the senders ----
function oursSender() {
  return {
    label: 'Tavik Zeraro',
    async start(svc, ns, env) {
      const sender = await startSender(svc, PATTERN_MODE ? { binary: ns.wrapper(SENDER), capture: PATTERN }
        : { binary: ns.wrapper(SENDER), capture: 'Tela inteira - Monitor 1', display: env.display });
      if (!PATTERN_MODE) {
        await sender.logHas(/Transmissão iniciada: /, 30000);
        if (!/Transmissão iniciada: Tela inteira/.test(sender.log())) throw new Error('our sender did not find the screen among its sources');
      }
      const link = await sender.link();
      await sender.line(/^Estado: AO VIVO$/, 60000);
      return {
        link,
        pid: sender.child.pid,
        child: sender.child,
        origin: () => (PATTERN_MODE ? logLineTime(sender.log(), /Padrão de teste: capturando/) : env.sceneOrigin),
        // The sender's own view, from its last network and pipeline lines.
        note() {
          const lines = sender.log().split('\n');
          const net = [...lines].reverse().find((l) => / Rede: /.test(l));
          const pipe = [...lines].reverse().find((l) => /; Alta: /.test(l));
          const way = [...lines].reverse().find((l) => / Caminho: /.test(l));
          const remb = net && /REMB ([\d.]+) kbps/.exec(net);
          const estimate = way && / Caminho: \S+ (\d+ kbps \([^)]*\))/.exec(way);
          const high = pipe && /; Alta: (fechada|\S+ \S+ \d+ fps)[^;]*?(\d+) kbps/.exec(pipe);
          return [high ? `Alta ${high[1]} ${high[2] ?? ''} kbps` : '', estimate ? `caminho ${estimate[1]}` : '',
                  remb ? `REMB ${remb[1]} kbps` : ''].filter(Boolean).join(', ');
        },
        log: () => sender.log(),
        stderr: () => sender.stderr(),
        stop: () => sender.stop(),
      };
    },
  };
}

function chromiumSender() {
  return {
    label: 'Chromium',
    async start(svc, ns, env) {
      const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required'],
        { executablePath: ns.wrapper('/usr/bin/chromium') });
      const room = await svc.createRoom();
      const page = await browser.context.newPage();
      // The bench's own page may join as an app (the room service takes other browser
      // pages for viewers).
      await svc.admin('app-origins', { origins: [env.bench.url] });
      await page.goto(`${env.bench.url}/blank.html`);
      await page.evaluate(`window.__tzPublishStream = ${publishStream}`);
      await page.evaluate(publishCanvas, { wsUrl: svc.wsUrl, code: room.code, width: WIDTH, height: HEIGHT, fps: FPS, codec: REF_CODEC, detail: true });
      await waitFor(() => page.evaluate(() => window.__tzLive), { timeoutMs: 30000, what: 'the Chromium sender live' });
      const origin = await page.evaluate(() => window.__tzOrigin);
      let last = '';
      return {
        link: `${svc.url}/#${room.code}`,
        pid: null,
        origin: () => origin,
        note() {
          page.evaluate(() => window.__tzSenderStats()).then((s) => {
            const out = s.find((x) => x.width);
            const est = s.find((x) => x.estimateKbps);
            last = `${out ? `${out.width}x${out.height} ${n0(out.fps)} fps ${out.limitation ?? ''} ${out.encoder ?? ''}` : ''}`
              + `${est ? `, estimate ${n0(est.estimateKbps)} kbps` : ''}`;
          }).catch(() => {});
          return last;
        },
        log: () => '',
        stop: () => browser.close(),
      };
    },
  };
}

// Chromium sharing the scene's screen (getDisplayMedia) from the sender's namespace: a
// browser with its window off the screen, `codec` preferred (null: its default).
function shareSender(codec) {
  let last = '';
  return {
    label: codec ? `Share ${codec}` : 'Share',
    async start(svc, ns, env) {
      const browser = await launchHeaded(env.display, {
        executablePath: ns.wrapper('/usr/bin/chromium'),
        args: ['--autoplay-policy=no-user-gesture-required', '--auto-select-desktop-capture-source=Entire screen',
          '--enable-usermedia-screen-capturing', `--unsafely-treat-insecure-origin-as-secure=${env.bench.url}`,
          '--window-position=3000,3000', '--window-size=400,300'],
      });
      const room = await svc.createRoom();
      const page = browser.context.pages()[0] ?? await browser.context.newPage();
      await page.goto(`${env.bench.url}/blank.html`);
      await page.evaluate(`window.__tzPublishStream = ${publishStream}`);
      await page.evaluate(publishDisplay, { wsUrl: svc.wsUrl, code: room.code, width: WIDTH, height: HEIGHT, fps: FPS, codec, hint: HINTS[env.scene] });
      await waitFor(() => page.evaluate(() => window.__tzLive), { timeoutMs: 30000, what: 'the sharing Chromium live' });
      // Its "sharing your screen" bar would sit on the scene.
      for (let i = 0; i < 6; i++) { await clearScreen(env.display); await sleep(250); }
      return {
        link: `${svc.url}/#${room.code}`,
        pid: null,
        origin: () => env.sceneOrigin,
        note() {
          page.evaluate(() => window.__tzSenderStats()).then((st) => {
            const out = st.find((x) => x.width);
            const est = st.find((x) => x.estimateKbps);
            last = `${out ? `${out.width}x${out.height} ${n0(out.fps)} fps ${out.limitation ?? ''} ${out.encoder ?? ''}` : ''}`
              + `${est ? `, estimate ${n0(est.estimateKbps)} kbps` : ''}`;
          }).catch(() => {});
          return last;
        },
        log: () => '',
        stop: () => browser.close(),
      };
    },
  };
}

// ---- one run ----
// shape: [{ at: seconds after the measured window starts, kbps | null }]
function scenario(name, u) {
  switch (name) {
    case 'unshaped': return { name, shape: [], bottleneck: null };
    case '65': return { name, shape: [{ at: -Infinity, kbps: 0.65 * u }], bottleneck: 0.65 * u };
    case '35': return { name, shape: [{ at: -Infinity, kbps: 0.35 * u }], bottleneck: 0.35 * u };
    case '10': return { name, shape: [{ at: -Infinity, kbps: 0.10 * u }], bottleneck: 0.10 * u };
    case 'step': {
      const third = SECONDS / 3;
      return { name, shape: [{ at: third, kbps: 0.35 * u }, { at: 2 * third, kbps: null }], bottleneck: null, steps: [third, 2 * third] };
    }
    case 'two': return { name, shape: [], viewerShape: 0.35 * u, bottleneck: null, viewers: 2 };
    default: {
      const m = /^(\d+)k$/.exec(name);
      if (m) return { name, shape: [{ at: -Infinity, kbps: Number(m[1]) }], bottleneck: Number(m[1]), fixed: true };
      throw new Error(`unknown run ${name}`);
    }
  }
}

// The deltas of one viewer between two samples (its newest connection).
function delta(a, b) {
  const pa = a.pcs.filter((p) => p.framesDecoded !== undefined).at(-1);
  const pb = b.pcs.filter((p) => p.framesDecoded !== undefined).at(-1);
  if (!pb) return null;
  const z = { framesDecoded: 0, freezeCount: 0, freezeSeconds: 0, bytes: 0, lost: 0, jbDelay: 0, jbEmitted: 0 };
  const from = pa && a.pcs.length === b.pcs.length ? pa : z;
  const dt = (b.t - a.t) / 1000;
  return {
    dt,
    frames: pb.framesDecoded - from.framesDecoded,
    freezes: pb.freezeCount - from.freezeCount,
    freezeS: pb.freezeSeconds - from.freezeSeconds,
    kbit: ((pb.bytes - from.bytes) * 8) / 1000,
    lost: pb.lost - from.lost,
    jbDelay: pb.jbDelay - from.jbDelay,
    jbEmitted: pb.jbEmitted - from.jbEmitted,
    width: pb.width,
    height: pb.height,
  };
}

function summarize(samples, from, to, origin) {
  const inside = samples.filter((s) => s.t >= from && s.t <= to);
  if (inside.length < 2) return null;
  const d = delta(inside[0], inside.at(-1));
  if (!d) return null;
  const shown = inside.flatMap((s) => (PATTERN_MODE ? s.shown : s.recorded ?? []));
  const g2g = origin ? shown.map((x) => (x.wall ?? x.t) - (origin + ((x.n ?? x.m) * 1000) / FPS)) : [];
  const states = new Set(inside.flatMap((s) => s.pcs.map((p) => p.state)));
  return {
    fps: d.frames / d.dt,
    freezes: d.freezes,
    freezeS: d.freezeS,
    freezePct: (100 * d.freezeS) / d.dt,
    kbps: d.kbit / d.dt,
    lost: d.lost,
    jbMs: d.jbEmitted > 0 ? (1000 * d.jbDelay) / d.jbEmitted : NaN,
    size: `${d.width}x${d.height}`,
    g2g50: quantile(g2g, 0.5),
    g2g95: quantile(g2g, 0.95),
    connections: inside.at(-1).pcs.length,
    failed: states.has('failed') || states.has('closed'),
  };
}

// After the step down at `t0`: the longest wait for a newly decoded frame within 15 s.
// After the step up at `t1`: the time until the full size at >= 90 % of the full rate
// holds for 2 s.
function stepFigures(samples, t0, t1) {
  let longest = 0;
  let lastNew = t0;
  for (let i = 1; i < samples.length; i++) {
    const s = samples[i];
    if (s.t < t0 || s.t > t0 + 15000) continue;
    const d = delta(samples[i - 1], s);
    if (d && d.frames > 0) {
      longest = Math.max(longest, s.t - lastNew);
      lastNew = s.t;
    }
  }
  longest = Math.max(longest, Math.min(samples.at(-1).t, t0 + 15000) - lastNew);
  let back = null;
  for (let i = 0; i < samples.length && back === null; i++) {
    if (samples[i].t < t1) continue;
    const j = samples.findIndex((s) => s.t >= samples[i].t + 2000);
    if (j < 0) break;
    const d = delta(samples[i], samples[j]);
    if (d && d.height === HEIGHT && d.frames / d.dt >= 0.9 * FPS) back = samples[i].t - t1;
  }
  return { stallMs: longest, backMs: back };
}

let runCounter = 0;
async function runOne(kind, sc, env, scene) {
  const svc = await startTestService({ args: ['--host', ROOM_ADDR, ...(env.roomConfig ? ['--config', env.roomConfig] : [])] });
  const runId = `r${++runCounter}-${sc.name}-${scene}-${kind.label.replace(/\W+/g, '-')}`;
  const result = { sender: kind.label, run: sc.name, scene, load: [loadAverage()], viewers: [] };
  const viewers = [];
  let sender = null;
  try {
    env.senderNs.shapeUplink(null, {});
    for (const s of sc.shape) if (s.at === -Infinity) env.senderNs.shapeUplink(s.kbps, bucket(s.kbps));
    if (sc.viewerShape) env.viewerNs.shapeDownlink(sc.viewerShape, bucket(sc.viewerShape));
    if (!PATTERN_MODE) {
      env.scene = scene;
      env.sceneOrigin = await env.screen.show(scene);
    }
    sender = await kind.start(svc, env.senderNs, env);
    runningSender = sender.child ?? null;
    const names = sc.viewers === 2 ? ['Livre', 'Estreito'] : ['Espectador'];
    for (const [i, name] of names.entries()) {
      const browser = i === 0 ? env.browser : env.viewerBrowser;
      const v = await openViewer(browser, sender.link, { name, init: [instrumentViewer, READ_EVERY] });
      if (PATTERN_MODE) await v.page.evaluate((src) => window.__tzReadFrames(src), env.readerSource);
      else {
        await v.page.evaluate(recordShown, {
          src: SCENES_SOURCE, origin: env.sceneOrigin, slotMs: SLOT_MS, fps: FPS, strip: STRIP_FRAMES,
          url: `${env.bench.url}/shown?run=${runId}&viewer=${name}`,
        });
      }
      v.name = name;
      v.samples = [];
      viewers.push(v);
    }
    await waitFor(async () => {
      for (const v of viewers) {
        const s = await v.page.evaluate(() => window.__tzSample());
        if (!s.pcs.some((p) => p.framesDecoded > 0)) return false;
      }
      return true;
    }, { timeoutMs: 60000, intervalMs: 500, what: 'every viewer decoding' });
    await sleep(WARMUP * 1000);
    if (!PATTERN_MODE && process.env.TZ_BENCH_LOG_DIR) {
      // What the screen showed as the measurement began.
      fs.mkdirSync(process.env.TZ_BENCH_LOG_DIR, { recursive: true });
      execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', `${WIDTH}x${HEIGHT}`, '-i', env.display,
        '-frames:v', '1', path.join(process.env.TZ_BENCH_LOG_DIR, `${runId}-screen.png`)]);
      for (const v of viewers) await v.page.screenshot({ path: path.join(process.env.TZ_BENCH_LOG_DIR, `${runId}-${v.name}.png`) }).catch(() => {});
    }

    const start = Date.now();
    const end = start + SECONDS * 1000;
    const cpu0 = sender.pid ? cpuSeconds(sender.pid) : NaN;
    const q0 = env.senderNs.uplinkDrops();
    const pending = sc.shape.filter((s) => s.at !== -Infinity).map((s) => ({ ...s }));
    let nextRow = start + ROW_S * 1000;
    const rows = [];
    console.log(`-- ${kind.label}, run ${sc.name}${PATTERN_MODE ? '' : `, scene ${scene}`}${sc.bottleneck ? ` (uplink ${n0(sc.bottleneck)} kbps)` : ''}`
      + `${sc.viewerShape ? ` (second viewer's downlink ${n0(sc.viewerShape)} kbps)` : ''}; load ${result.load[0]}`);
    console.log(`   t  viewer     fps  freezes(s)   kbps   lost  jb ms  size       g2g p50/p95  sender`);
    for (;;) {
      const now = Date.now();
      for (const s of pending) {
        if (!s.done && now >= start + s.at * 1000) {
          s.done = true;
          if (s.kbps === null) env.senderNs.shapeUplink(null, {});
          else env.senderNs.shapeUplink(s.kbps, bucket(s.kbps));
        }
      }
      for (const v of viewers) {
        const s = await v.page.evaluate(() => window.__tzSample()).catch(() => null);
        if (s) v.samples.push(s);
      }
      if (Date.now() >= nextRow || Date.now() >= end) {
        const note = sender.note();
        for (const v of viewers) {
          const r = summarize(v.samples, nextRow - ROW_S * 1000, nextRow, sender.origin());
          if (!r) continue;
          rows.push({ t: (nextRow - start) / 1000, viewer: v.name, ...r });
          console.log(`${pad(n0((nextRow - start) / 1000), 4)}  ${v.name.padEnd(9)} ${pad(n1(r.fps), 5)} ${pad(r.freezes, 3)} (${n1(r.freezeS)})`
            + ` ${pad(n0(r.kbps), 7)} ${pad(r.lost, 6)} ${pad(n0(r.jbMs), 6)}  ${r.size.padEnd(10)} ${pad(n0(r.g2g50), 5)}/${n0(r.g2g95).padEnd(6)} ${note}`);
        }
        nextRow += ROW_S * 1000;
      }
      if (Date.now() >= end) break;
      await sleep(Math.max(0, SAMPLE_MS - (Date.now() - now)));
    }
    const seconds = (Date.now() - start) / 1000;
    result.cpu = sender.pid ? (100 * (cpuSeconds(sender.pid) - cpu0)) / seconds : NaN;
    result.bucketDrops = env.senderNs.uplinkDrops() - q0;
    if (!PATTERN_MODE) {
      // The last frames on screen, and the rest of what is on its way.
      for (const v of viewers) {
        await v.page.evaluate(() => window.__tzRecordFlush()).catch(() => {});
        const s = await v.page.evaluate(() => window.__tzSample()).catch(() => null);
        if (s) v.samples.push(s);
        v.recorder = await v.page.evaluate(() => ({ ...window.__tzRecorded, shown: undefined })).catch(() => ({}));
      }
      await sleep(1500);
    }
    for (const v of viewers) {
      const total = summarize(v.samples, start, end + SAMPLE_MS, sender.origin());
      const bottleneck = v.name === 'Estreito' ? sc.viewerShape : sc.bottleneck;
      const item = { name: v.name, ...total, bottleneck };
      if (bottleneck && total) item.deliveredPct = (100 * total.kbps) / bottleneck;
      if (sc.steps) Object.assign(item, stepFigures(v.samples, start + sc.steps[0] * 1000, start + sc.steps[1] * 1000));
      if (!PATTERN_MODE) {
        const received = env.bench.received(runId, v.name);
        const shown = v.samples.flatMap((x) => x.recorded ?? []);
        item.quality = await viewerQuality({
          shown, received, refs: env.refs, scene, origin: env.sceneOrigin, slotMs: SLOT_MS, from: start, to: end,
        });
        item.quality.misread = v.recorder?.misread ?? 0;
        item.quality.skipped = v.recorder?.skipped ?? 0;
        item.quality.callbacks = v.recorder?.callbacks ?? 0;
        item.quality.presented = v.recorder?.presented ?? 0;
        item.strip = received.filter((r) => r.kind === 'rgba');
        for (const r of received) if (r.kind === 'y') fs.rmSync(r.file, { force: true });
      }
      result.viewers.push(item);
    }
  } catch (e) {
    result.error = e.message;
  } finally {
    result.load.push(loadAverage());
    for (const v of viewers) await v.close().catch(() => {});
    if (sender) {
      if (process.env.TZ_BENCH_LOG_DIR && sender.log()) {
        fs.mkdirSync(process.env.TZ_BENCH_LOG_DIR, { recursive: true });
        const base = path.join(process.env.TZ_BENCH_LOG_DIR, runId);
        fs.writeFileSync(`${base}.log`, sender.log());
        if (sender.stderr?.()) fs.writeFileSync(`${base}.stderr`, sender.stderr());
      }
      await sender.stop().catch(() => {});
    }
    await svc.stop();
    env.senderNs.shapeUplink(null, {});
    if (sc.viewerShape) env.viewerNs.shapeDownlink(null, {});
  }
  printTotal(result);
  return result;
}

function printTotal(r) {
  console.log(`== ${r.sender}, run ${r.run}${PATTERN_MODE ? '' : `, scene ${r.scene}`}${r.error ? ` (stopped early: ${r.error})` : ''}: load ${r.load.join(' -> ')}`
    + `${Number.isFinite(r.cpu) ? `, sender CPU ${n0(r.cpu)} % of a core` : ''}`
    + `${r.bucketDrops !== null && r.bucketDrops !== undefined ? `, token bucket dropped ${r.bucketDrops} packets` : ''}`);
  for (const v of r.viewers) {
    if (v.fps === undefined) { console.log(`   ${v.name}: no figures`); continue; }
    console.log(`   ${v.name}: ${n1(v.fps)} fps, ${v.freezes} freezes ${n1(v.freezeS)} s (${n1(v.freezePct)} %), `
      + `${n0(v.kbps)} kbps${v.deliveredPct ? ` (${n0(v.deliveredPct)} % of ${n0(v.bottleneck)})` : ''}, ${v.lost} lost, `
      + `jitter buffer ${n0(v.jbMs)} ms, ${v.size}, glass-to-glass p50 ${n0(v.g2g50)} p95 ${n0(v.g2g95)} ms, `
      + `${v.connections} connection(s)${v.failed ? ', a connection failed' : ''}`
      + `${v.stallMs !== undefined ? `; step down: longest wait for a frame ${n1(v.stallMs / 1000)} s; step up: full size and rate after ${v.backMs === null ? 'never' : `${n1(v.backMs / 1000)} s`}` : ''}`);
    const q = v.quality;
    if (q) {
      console.log(`   ${v.name} shown: ${n1(q.shownFps)} fps, PSNR ${n2(q.psnrMean)} dB (5th percentile ${n2(q.psnrP5)}), `
        + `SSIM ${n4(q.ssimMean)} (${n4(q.ssimP5)}), still ${n1(q.stillPct)} % of shown frames, sizes ${q.sizes.join(' ')}; `
        + `${q.compared} slots compared, ${q.missing} without their picture, ${q.misread} marks unread, ${q.skipped} pictures not sent, `
        + `${q.callbacks} frame callbacks for ${q.presented} presented`);
    }
  }
}

// Strips: per run, scene and viewer, the reference and every sender's shown picture of
// the same source frame (the first repeat's).
async function writeStrips(results, refs) {
  {
    const byKey = new Map();
    for (const r of results) {
      if (r.repeat) continue;
      for (const v of r.viewers) {
        for (const pic of v.strip ?? []) {
          const target = STRIP_FRAMES.find((n) => pic.m <= n && n - pic.m < 600);
          if (target === undefined) continue;
          const key = `${r.run}-${r.scene}-${v.name}-${target}`;
          if (!byKey.has(key)) byKey.set(key, { r, v, target, tiles: [] });
          // The sender's picture on screen when the source showed the target: the last one before it.
          const tiles = byKey.get(key).tiles;
          const tile = { sender: r.sender, m: pic.m, label: `${r.sender}: ${pic.w}x${pic.h}, frame ${pic.m}`, file: pic.file, w: pic.w, h: pic.h };
          const same = tiles.findIndex((t) => t.sender === r.sender);
          if (same < 0) tiles.push(tile);
          else if (tiles[same].m < pic.m) tiles[same] = tile;
        }
      }
    }
    for (const [key, g] of byKey) {
      const ref = await refs.rgba(g.r.scene, g.target);
      const tiles = [{ label: `source, frame ${g.target}`, rgba: ref, w: WIDTH, h: HEIGHT },
        ...g.tiles.map((t) => ({ ...t, rgba: fs.readFileSync(t.file) }))];
      if (tiles.length < 2) continue;
      const file = path.join(OUT, `strip-${key}.png`);
      await writeStrip(file, tiles, CROPS[g.r.scene]);
      console.log(`strip: ${file}`);
    }
  }
}

// ---- main ----
if (process.env.TZ_IN_NETNS !== '1') {
  console.error('run me as: scripts/netns-run.sh node bench/uplink/uplink-bench.mjs');
  process.exit(2);
}
enableForwarding();
const senderNs = makeNamespace({ outer: 'tzs0', inner: 'tzs1', hereAddr: ROOM_ADDR, thereAddr: SENDER_ADDR });
const viewerNs = RUNS.includes('two')
  ? makeNamespace({ outer: 'tzv0', inner: 'tzv1', hereAddr: VIEWER_NS_HERE, thereAddr: VIEWER_NS_ADDR })
  : null;
// The viewer page's own policy lets it reach its room service only; the frames it sends
// back go to this harness.
const viewerOptions = { contextOptions: { bypassCSP: true } };
const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required'], viewerOptions);
const viewerBrowser = viewerNs
  ? await launchChromium(['--autoplay-policy=no-user-gesture-required'], { ...viewerOptions, executablePath: viewerNs.wrapper('/usr/bin/chromium') })
  : null;
// Interrupted: the namespaces' holders and a running sender go too (the room service and the
// browsers are this process's children and end with it).
let runningSender = null;
const killOnSignal = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => {
    try { runningSender?.kill('SIGKILL'); } catch {}
    for (const kill of killOnSignal) { try { kill(); } catch {} }
    senderNs.close();
    viewerNs?.close();
    process.exit(130);
  });
}
const readerSource = fs.readFileSync(new URL('../../tests/capture/pattern-reader.mjs', import.meta.url), 'utf8').replace(/export /g, '');
const env = { senderNs, viewerNs, browser, viewerBrowser, readerSource };
const cleanups = [];
// The Chromium senders' pages come from the harness: the room service lets them in and
// lets them publish. In the scene runs the viewers send their frames there too.
fs.mkdirSync(OUT, { recursive: true });
env.bench = await startBenchServer(ROOM_ADDR, path.join(OUT, 'frames'));
cleanups.push(() => env.bench.close());
env.roomConfig = path.join(OUT, 'room-service.json');
fs.writeFileSync(env.roomConfig, JSON.stringify({ allowedOrigins: [env.bench.url], appOrigins: [env.bench.url] }));
if (!PATTERN_MODE) {
  // The scenes' screen: a private X display, the scene browser on it, the references
  // rendered by the viewers' (headless) browser.
  const x = await startSceneXvfb();
  cleanups.push(() => x.stop());
  killOnSignal.push(() => x.kill());
  env.display = x.display;
  env.screen = await sceneScreen(x.display, env.bench.url);
  cleanups.push(() => env.screen.close());
  env.refs = await referenceRenderer(browser.context, env.bench.url);
  for (const scene of SCENES) {
    const psnr = await checkScreen(env.screen, env.refs, x.display, scene, 1234);
    console.log(`scene ${scene}: the screen against its reference (frame 1234): PSNR ${Number.isFinite(psnr) ? `${psnr.toFixed(2)} dB` : 'identical'}`);
  }
}
const kinds = SENDERS.map((s) => {
  if (s === 'ours') return oursSender();
  if (s === 'chromium') return chromiumSender();
  if (s === 'share') return shareSender(null);
  if (s === 'share-h264') return shareSender('h264');
  throw new Error(`unknown sender ${s}`);
});
const results = [];
const streamKbps = new Map(STREAM_PER_SCENE); // scene -> the stream's unshaped rate
const sceneList = PATTERN_MODE ? ['pattern'] : SCENES;
console.log(`uplink runs: ${RUNS.join(', ')}; scenes ${sceneList.join(', ')}; senders ${SENDERS.join(', ')}; ${REPEAT} time(s) each; `
  + `${SECONDS} s each after ${WARMUP} s; token bucket of ${BUFFER_MS} ms; load ${loadAverage()}; ${new Date().toISOString()}`);
try {
  const needsRate = (name) => ['65', '35', '10', 'step', 'two'].includes(name);
  const order = STREAM_KBPS === null && RUNS.includes('unshaped') ? ['unshaped', ...RUNS.filter((r) => r !== 'unshaped')] : RUNS;
  for (const name of order) {
    for (const scene of sceneList) {
      const u = STREAM_KBPS ?? streamKbps.get(scene) ?? null;
      if (u === null && needsRate(name)) throw new Error('give --stream-kbps or include the unshaped run');
      for (let rep = 0; rep < REPEAT; rep++) {
        for (const kind of kinds) {
          const r = await runOne(kind, scenario(name, u ?? 0), env, scene);
          r.repeat = rep;
          results.push(r);
          if (name === 'unshaped' && STREAM_KBPS === null && kind.label === 'Tavik Zeraro' && r.viewers[0]?.kbps && !streamKbps.has(scene)) {
            const k = Math.round(r.viewers[0].kbps / 50) * 50;
            streamKbps.set(scene, k);
            console.log(`${scene}: the stream's unshaped rate ${k} kbps (65 % = ${n0(0.65 * k)}, 35 % = ${n0(0.35 * k)}, 10 % = ${n0(0.1 * k)})`);
          }
        }
      }
    }
  }
  if (!PATTERN_MODE) await writeStrips(results, env.refs);
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => {});
  await browser.close().catch(() => {});
  if (viewerBrowser) await viewerBrowser.close().catch(() => {});
  senderNs.close();
  viewerNs?.close();
}

const rates = [...streamKbps].map(([k, v]) => `${k} ${v}`).join(', ') || STREAM_KBPS;
console.log(`\n== side by side (${SECONDS} s after ${WARMUP} s; stream's unshaped rate ${rates} kbps; load at the end ${loadAverage()})`);
console.log(`${'run'.padEnd(9)}${PATTERN_MODE ? '' : 'scene'.padEnd(9)}${'viewer'.padEnd(10)}${'sender'.padEnd(14)}${pad('fps', 6)}${pad('freezes', 9)}${pad('frz %', 7)}`
  + `${PATTERN_MODE ? '' : `${pad('PSNR', 7)}${pad('p5', 6)}${pad('SSIM', 7)}${pad('p5', 7)}${pad('still%', 7)}`}`
  + `${pad('kbps', 7)}${pad('deliv%', 8)}${pad('lost', 7)}${pad('jb ms', 7)}${pad('g2g50', 7)}${pad('g2g95', 7)}  ${'size'.padEnd(10)}${pad('conn', 5)}  step  load`);
const row = (r, v) => {
  const step = v.stallMs !== undefined ? `${n1(v.stallMs / 1000)}s/${v.backMs === null ? 'never' : `${n1(v.backMs / 1000)}s`}` : '-';
  const q = v.quality;
  const fps = q ? q.shownFps : v.fps;
  return `${r.run.padEnd(9)}${PATTERN_MODE ? '' : r.scene.padEnd(9)}${v.name.padEnd(10)}${r.sender.padEnd(14)}${pad(n1(fps), 6)}${pad(`${v.freezes} ${n1(v.freezeS)}s`, 9)}`
    + `${pad(n1(v.freezePct), 7)}`
    + `${q ? `${pad(n2(q.psnrMean), 7)}${pad(n1(q.psnrP5), 6)}${pad(n4(q.ssimMean), 7)}${pad(n4(q.ssimP5), 7)}${pad(n1(q.stillPct), 7)}` : (PATTERN_MODE ? '' : pad('-', 34))}`
    + `${pad(n0(v.kbps), 7)}${pad(v.deliveredPct ? n0(v.deliveredPct) : '-', 8)}${pad(v.lost, 7)}${pad(n0(v.jbMs), 7)}`
    + `${pad(n0(v.g2g50), 7)}${pad(n0(v.g2g95), 7)}  ${v.size.padEnd(10)}${pad(`${v.connections}${v.failed ? '!' : ''}`, 5)}  ${step}  ${r.load.join(' -> ')}`;
};
for (const r of results) {
  for (const v of r.viewers) if (v.fps !== undefined) console.log(row(r, v));
  if (r.error) console.log(`${r.run.padEnd(9)}${PATTERN_MODE ? '' : r.scene.padEnd(9)}${''.padEnd(10)}${r.sender.padEnd(14)} stopped early: ${r.error}`);
}

if (REPEAT > 1) {
  // Medians of the repeats, figure by figure.
  const median = (v) => {
    const s = v.filter(Number.isFinite).sort((a, b) => a - b);
    if (!s.length) return NaN;
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  console.log(`\n== medians of ${REPEAT} runs`);
  const groups = new Map();
  for (const r of results) {
    for (const v of r.viewers) {
      if (v.fps === undefined) continue;
      const key = `${r.run}|${r.scene}|${v.name}|${r.sender}`;
      if (!groups.has(key)) groups.set(key, { r, vs: [], loads: [] });
      groups.get(key).vs.push(v);
      groups.get(key).loads.push(...r.load.map((l) => Number(l.split(' ')[0])));
    }
  }
  for (const { r, vs, loads } of groups.values()) {
    const pick = (f) => median(vs.map(f));
    const q = (f) => pick((v) => (v.quality ? f(v.quality) : NaN));
    const m = {
      name: vs[0].name, fps: pick((v) => v.fps), freezes: pick((v) => v.freezes), freezeS: pick((v) => v.freezeS),
      freezePct: pick((v) => v.freezePct), kbps: pick((v) => v.kbps), deliveredPct: pick((v) => v.deliveredPct),
      lost: pick((v) => v.lost), jbMs: pick((v) => v.jbMs), g2g50: pick((v) => v.g2g50), g2g95: pick((v) => v.g2g95),
      size: [...new Set(vs.map((v) => v.size))].join('/'), connections: vs[0].connections, failed: vs.some((v) => v.failed),
      quality: vs[0].quality ? {
        shownFps: q((x) => x.shownFps), psnrMean: q((x) => x.psnrMean), psnrP5: q((x) => x.psnrP5),
        ssimMean: q((x) => x.ssimMean), ssimP5: q((x) => x.ssimP5), stillPct: q((x) => x.stillPct),
      } : null,
    };
    // The load beside the figures: the 1-minute average at the starts and ends of the runs.
    console.log(row({ ...r, load: [`${vs.length} runs, load ${n1(Math.min(...loads))}-${n1(Math.max(...loads))}`] }, m));
  }
}

