// What the viewer sees, measured: the scenes shown full screen on an X display, the
// frames a viewer page sends back (as decoded), the references rendered off line, and
// the comparison (bicubic upscale, PSNR and SSIM of luma, by Debian's ffmpeg).
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { launchChromium } from '../../tests/browser/chromium.mjs';

const run = promisify(execFile);
const SCENES_DIR = new URL('../scenes/', import.meta.url).pathname;
export const SCENES_SOURCE = fs.readFileSync(path.join(SCENES_DIR, 'scenes.js'), 'utf8');
export const WIDTH = 1280, HEIGHT = 720, FPS = 60;
const PSNR_CAP = 60; // an identical picture counts as 60 dB, not as infinity
const FONT = '/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf';

// The scenes' pages and a blank page (GET), and the frames viewers send (POST
// /shown?run=R&viewer=V&kind=y|rgba&m=&w=&h=&t=), kept under `dir`.
export async function startBenchServer(host, dir) {
  const received = new Map(); // `${run}/${viewer}` -> [{ kind, m, w, h, t, file }]
  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    res.setHeader('Access-Control-Allow-Origin', '*');
    if (req.method === 'POST' && u.pathname === '/shown') {
      const q = Object.fromEntries(u.searchParams);
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        const w = Number(q.w), h = Number(q.h), m = Number(q.m);
        const expect = q.kind === 'rgba' ? w * h * 4 : w * h;
        if (!/^[\w-]+$/.test(q.run ?? '') || !/^[\w-]+$/.test(q.viewer ?? '') || !Number.isInteger(m) || body.length !== expect) {
          res.statusCode = 400;
          res.end();
          return;
        }
        const folder = path.join(dir, q.run, q.viewer);
        fs.mkdirSync(folder, { recursive: true });
        const file = path.join(folder, `${q.kind}-${m}.raw`);
        fs.writeFileSync(file, body);
        const key = `${q.run}/${q.viewer}`;
        if (!received.has(key)) received.set(key, []);
        received.get(key).push({ kind: q.kind, m, w, h, t: Number(q.t), file });
        res.end();
      });
      return;
    }
    if (req.method === 'OPTIONS') { res.end(); return; }
    if (u.pathname === '/blank.html') {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>tz-share</title><body></body>');
      return;
    }
    const name = path.basename(u.pathname);
    const file = path.join(SCENES_DIR, name);
    if (u.pathname.startsWith('/scenes/') && fs.existsSync(file)) {
      res.setHeader('Content-Type', name.endsWith('.html') ? 'text/html' : 'text/javascript');
      res.end(fs.readFileSync(file));
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  server.listen(0, host);
  await once(server, 'listening');
  const url = `http://${host}:${server.address().port}`;
  return {
    url,
    received: (runId, viewer) => received.get(`${runId}/${viewer}`) ?? [],
    // The viewers' kept-alive connections would hold the close until their browser goes.
    close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  };
}

// A private X server for the scenes. Its programs reach it from several network
// namespaces, and those that are not its own find it only by the socket file (the
// abstract socket belongs to one namespace); an X server of the same number started in
// another namespace would take that file over. So a number far above those that the
// tests' X servers pick (the first free one), whose socket file does not exist.
export async function startSceneXvfb() {
  let n = 370 + (process.pid % 100);
  while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
  const child = spawn('Xvfb', [`:${n}`, '-screen', '0', `${WIDTH}x${HEIGHT}x24`, '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
  const display = `:${n}`;
  for (let i = 0; i < 100 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) {
    if (child.exitCode !== null) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  if (!fs.existsSync(`/tmp/.X11-unix/X${n}`)) throw new Error(`Xvfb ${display} did not start`);
  return {
    display,
    kill: () => child.kill('SIGKILL'),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
    },
  };
}

// Chromium with a window on `display`.
export const launchHeaded = (display, { executablePath, args = [] } = {}) =>
  launchChromium(['--force-color-profile=srgb', '--force-device-scale-factor=1', '--test-type', ...args], { executablePath, display });

const xdo = (display, ...a) => run('xdotool', a, { env: { ...process.env, DISPLAY: display } });

// The windows on `display` whose name matches `re`.
async function windowsNamed(display, re) {
  try {
    const { stdout } = await xdo(display, 'search', '--name', re);
    return stdout.trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The scene browser: one window covering the whole display; each run loads its scene
// afresh, so that its frame numbers start at 0 then (its origin, wall-clock ms).
export async function sceneScreen(display, serverUrl) {
  const browser = await launchHeaded(display, { args: [`--app=${serverUrl}/blank.html`, '--window-position=0,0', `--window-size=${WIDTH},${HEIGHT}`] });
  const page = browser.context.pages()[0] ?? await browser.context.newPage();
  const fit = async () => {
    // No window manager: the window takes the size it is given.
    for (let i = 0; i < 5; i++) {
      const [w, h] = await page.evaluate(() => [innerWidth, innerHeight]);
      if (w === WIDTH && h === HEIGHT) return;
      for (const id of await windowsNamed(display, 'tz-scene')) {
        await xdo(display, 'windowmove', id, '0', '0').catch(() => {});
        await xdo(display, 'windowsize', id, String(WIDTH), String(HEIGHT)).catch(() => {});
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  };
  return {
    page,
    async show(scene, extra = '') {
      await page.goto(`${serverUrl}/scenes/scene.html?scene=${scene}${extra}`);
      await page.waitForFunction(() => window.__sceneReady);
      await fit();
      // The pointer over the page, which hides it.
      await xdo(display, 'mousemove', String(WIDTH / 2), String(HEIGHT / 2)).catch(() => {});
      return page.evaluate(() => window.__sceneOrigin);
    },
    size: () => page.evaluate(() => [innerWidth, innerHeight]),
    close: () => browser.close(),
  };
}

// Every window on `display` but the scene's out of sight (the "sharing your screen" bar
// of a Chromium that shares it, for one).
export async function clearScreen(display) {
  for (const id of await windowsNamed(display, '.')) {
    const { stdout } = await xdo(display, 'getwindowname', id).catch(() => ({ stdout: '' }));
    if (/tz-scene/.test(stdout)) continue;
    const geo = await xdo(display, 'getwindowgeometry', id).catch(() => ({ stdout: '' }));
    const m = /Position: (-?\d+),(-?\d+)/.exec(geo.stdout);
    if (m && (Number(m[1]) >= WIDTH || Number(m[2]) >= HEIGHT)) continue;
    await xdo(display, 'windowunmap', id).catch(() => {});
  }
}

// The references: frames of a scene rendered by its own page, off line, in `context`
// (a headless browser on the same drawing code as the screen's).
export async function referenceRenderer(context, serverUrl) {
  const page = await context.newPage();
  let loaded = null;
  const load = async (scene) => {
    if (loaded === scene) return;
    await page.goto(`${serverUrl}/scenes/scene.html?scene=${scene}&offline`);
    await page.waitForFunction(() => window.__sceneReady);
    loaded = scene;
  };
  return {
    async luma(scene, n) {
      await load(scene);
      return Buffer.from(await page.evaluate((k) => window.__sceneRender(k, true), n), 'base64');
    },
    async rgba(scene, n) {
      await load(scene);
      return Buffer.from(await page.evaluate((k) => window.__sceneRender(k, false), n), 'base64');
    },
    close: () => page.close(),
  };
}

const lumaOf = (rgba) => {
  const out = Buffer.alloc(rgba.length / 4);
  for (let i = 0, p = 0; i < out.length; i++, p += 4) out[i] = Math.round(0.2126 * rgba[p] + 0.7152 * rgba[p + 1] + 0.0722 * rgba[p + 2]);
  return out;
};
const psnrOf = (a, b) => {
  let se = 0;
  for (let i = 0; i < a.length; i++) se += (a[i] - b[i]) ** 2;
  return se === 0 ? Infinity : 10 * Math.log10((255 * 255 * a.length) / se);
};

// The screen against the reference: frame `n` held on the screen, grabbed from the X
// server, compared with the off-line render (PSNR of luma; Infinity when identical).
export async function checkScreen(screen, refs, display, scene, n) {
  await screen.show(scene);
  await screen.page.evaluate((k) => window.__sceneFreeze(k), n);
  await new Promise((r) => setTimeout(r, 500));
  const grab = execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-draw_mouse', '1', '-video_size', `${WIDTH}x${HEIGHT}`,
    '-i', display, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 64 << 20 });
  return psnrOf(lumaOf(grab), await refs.luma(scene, n));
}

// Which source frame each sampled slot of the viewer's screen stood for. `shown`: the
// viewer's presented frames in order ({ m, t }); the slots lie on the grid origin + k *
// slotMs within [from, to]. At a slot the frame on screen is the last one presented
// before it, and it stands for the source frame its own number plus the frame times it
// has been on screen: a frame held through a freeze, or by a lower frame rate, is
// compared with the source frames the viewer missed meanwhile.
export function slotFrames(shown, { origin, slotMs, from, to, fps = FPS }) {
  const out = [];
  let i = -1;
  for (let k = Math.ceil((from - origin) / slotMs); origin + k * slotMs <= to; k++) {
    const tau = origin + k * slotMs;
    while (i + 1 < shown.length && shown[i + 1].t <= tau) i++;
    if (i < 0) continue;
    const f = shown[i];
    out.push({ tau, m: f.m, s: f.m + Math.floor(((tau - f.t) * fps) / 1000) });
  }
  return out;
}

// PSNR and SSIM (luma) of each slot: the picture the viewer showed, upscaled bicubic to
// the source size, against the reference of the source frame it stood for. Pictures of
// one size go through one ffmpeg: the shown ones on its standard input, the references
// on a second pipe.
export async function compareSlots(slots, pictures, refs, scene) {
  const psnr = [], ssim = [];
  let missing = 0;
  const items = [];
  for (const s of slots) {
    const p = pictures.get(s.m);
    if (!p) { missing++; continue; }
    items.push({ ...s, p });
  }
  const groups = [];
  for (const it of items) {
    const g = groups.at(-1);
    if (g && g.w === it.p.w && g.h === it.p.h) g.items.push(it);
    else groups.push({ w: it.p.w, h: it.p.h, items: [it] });
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-quality-'));
  try {
    for (const [gi, g] of groups.entries()) {
      const pFile = path.join(tmp, `psnr-${gi}.txt`), sFile = path.join(tmp, `ssim-${gi}.txt`);
      const graph = `[0:v]scale=${WIDTH}:${HEIGHT}:flags=bicubic,split[a][b];[1:v]split[c][d];`
        + `[a][c]psnr=stats_file=${pFile};[b][d]ssim=stats_file=${sFile}`;
      const ff = spawn('ffmpeg', ['-loglevel', 'error', '-f', 'rawvideo', '-pix_fmt', 'gray', '-s', `${g.w}x${g.h}`, '-i', 'pipe:0',
        '-f', 'rawvideo', '-pix_fmt', 'gray', '-s', `${WIDTH}x${HEIGHT}`, '-i', 'pipe:3', '-lavfi', graph, '-f', 'null', '-'],
      { stdio: ['pipe', 'ignore', 'pipe', 'pipe'] });
      let err = '';
      ff.stderr.on('data', (d) => { err += d; });
      const done = new Promise((resolve) => ff.once('exit', resolve));
      const feed = async (stream, bufferOf) => {
        for (const it of g.items) {
          if (!stream.write(await bufferOf(it))) await once(stream, 'drain');
        }
        stream.end();
      };
      let lastFile = null, lastBuf = null;
      const shownBuf = (it) => {
        if (it.p.file !== lastFile) { lastFile = it.p.file; lastBuf = fs.readFileSync(it.p.file); }
        return lastBuf;
      };
      await Promise.all([feed(ff.stdin, shownBuf), feed(ff.stdio[3], (it) => refs.luma(scene, it.s))]);
      const code = await done;
      if (code !== 0) throw new Error(`ffmpeg: ${err.trim()}`);
      for (const line of fs.readFileSync(pFile, 'utf8').split('\n')) {
        const m = /psnr_y:(\S+)/.exec(line) ?? /psnr_avg:(\S+)/.exec(line);
        if (m) psnr.push(m[1] === 'inf' ? PSNR_CAP : Math.min(PSNR_CAP, Number(m[1])));
      }
      for (const line of fs.readFileSync(sFile, 'utf8').split('\n')) {
        const m = /Y:(\S+)/.exec(line);
        if (m) ssim.push(Number(m[1]));
      }
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return { psnr, ssim, missing, slots: slots.length };
}

const mean = (v) => (v.length ? v.reduce((a, b) => a + b, 0) / v.length : NaN);
const pct = (v, p) => {
  if (!v.length) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};

// The viewer's figures over [from, to]: quality of what it showed, the frames a second
// it showed, and how much of its time it showed a picture that barely moved (a
// thumbnail within 1 grey level of the one before).
export async function viewerQuality({ shown, received, refs, scene, origin, slotMs, from, to }) {
  const inside = shown.filter((f) => f.t >= from && f.t <= to);
  const pictures = new Map(received.filter((r) => r.kind === 'y').map((r) => [r.m, r]));
  const slots = slotFrames(shown, { origin, slotMs, from, to });
  const q = await compareSlots(slots, pictures, refs, scene);
  const moved = inside.filter((f) => f.diff !== null && f.diff !== undefined);
  return {
    psnrMean: mean(q.psnr), psnrP5: pct(q.psnr, 0.05), ssimMean: mean(q.ssim), ssimP5: pct(q.ssim, 0.05),
    compared: q.psnr.length, missing: q.missing,
    shownFps: (inside.length * 1000) / (to - from),
    stillPct: moved.length ? (100 * moved.filter((f) => f.diff < 1).length) / moved.length : NaN,
    sizes: [...new Set(inside.map((f) => `${f.w}x${f.h}`))],
  };
}

// A strip for a person to look at: the reference and each sender's shown picture of
// the same source frame, upscaled bicubic, the same part of each cut out side by side,
// each with its label. `tiles`: [{ label, rgba: Buffer, w, h }].
export async function writeStrip(file, tiles, crop) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-strip-'));
  try {
    const args = ['-loglevel', 'error', '-y'];
    const parts = [];
    tiles.forEach((t, i) => {
      const f = path.join(tmp, `${i}.rgba`);
      fs.writeFileSync(f, t.rgba);
      args.push('-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${t.w}x${t.h}`, '-i', f);
      const label = t.label.replace(/[':\\%]/g, ' ');
      parts.push(`[${i}:v]scale=${WIDTH}:${HEIGHT}:flags=bicubic,crop=${crop.w}:${crop.h}:${crop.x}:${crop.y},`
        + `drawtext=fontfile=${FONT}:text='${label}':x=10:y=10:fontsize=22:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=6[v${i}]`);
    });
    const graph = `${parts.join(';')};${tiles.map((_, i) => `[v${i}]`).join('')}hstack=inputs=${tiles.length}`;
    args.push('-filter_complex', graph, '-frames:v', '1', file);
    await run('ffmpeg', args);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}
