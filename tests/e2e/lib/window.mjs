// The windowed sender under a private Xvfb, driven like a user drives it: the mouse
// and the keyboard through XTest (xdotool), on the items the window reports it drew
// (TZ_UI_ITEMS), and its screenshots taken from the X server.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { SENDER, ROOT, waitFor, sleep, stopChild } from './harness.mjs';

const run = promisify(execFile);
export const XWINDOW = process.env.TZ_XWINDOW ?? path.join(ROOT, 'build/tests/ui/tz_xwindow');
export const SCREENSHOTS = process.env.TZ_SCREENSHOT_DIR ?? path.join(ROOT, 'build/screenshots');

// A private X server; resolves once it reports its display number.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display')), 10000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once('exit', () => reject(new Error('Xvfb exited')));
  });
  return {
    display,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
    },
  };
}

// `vazezizidar` with its window on `display`, against a room service; a fresh data folder.
export async function startWindowedSender(service, display, { args = [], name = 'Remetente' } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-window-'));
  const itemsFile = path.join(home, 'items.jsonl');
  const env = { ...process.env, XDG_CONFIG_HOME: home, DISPLAY: display, TZ_UI_ITEMS: itemsFile };
  const argv = ['--server', service.url, '--site', service.url, '--name', name, ...args];
  const child = spawn(SENDER, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const xdo = (...a) => run('xdotool', a, { env: { ...process.env, DISPLAY: display } });
  const logFile = path.join(home, 'VazezIzidar', 'logs', 'vazezizidar.log');

  const items = () => {
    try {
      return fs.readFileSync(itemsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  };
  const find = (match, kind) =>
    items().find((i) => (match instanceof RegExp ? match.test(i.text) : i.text === match || i.id === match)
      && (!kind || i.kind === kind));

  const { stdout } = await waitFor(async () => {
    try {
      return await xdo('search', '--onlyvisible', '--name', '^Tavik Zeraro$');
    } catch {
      return null;
    }
  }, { timeoutMs: 20000, what: `the window (output: ${output})` });
  const windowId = stdout.trim().split('\n')[0];
  // No window manager here: the window gets the keyboard by hand.
  await xdo('windowfocus', windowId);

  const sender = {
    child,
    exited,
    windowId,
    items,
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    output: () => output,
    // The item drawn with this text (or id, or matching the pattern); waits for it.
    item: (match, { kind, timeoutMs = 20000 } = {}) =>
      waitFor(() => find(match, kind), {
        timeoutMs,
        what: `window item ${match} (drawn: ${items().map((i) => i.text).join(' | ')}; output: ${output.slice(-500)})`,
      }),
    gone: (match, timeoutMs = 20000) => waitFor(() => !find(match), { timeoutMs, what: `${match} to go away` }),
    async click(match, options = {}) {
      const it = await sender.item(match, options);
      const x = Math.round((it.x0 + it.x1) / 2);
      const y = Math.round((it.y0 + it.y1) / 2);
      await xdo('mousemove', '--window', windowId, String(x), String(y));
      await sleep(100);
      await xdo('click', '1');
      await sleep(300);
    },
    async type(text) {
      await xdo('type', '--delay', '30', text);
      await sleep(200);
    },
    async key(name) {
      await xdo('key', name);
      await sleep(200);
    },
    // The window's pixels as a PNG under the screenshot folder.
    async screenshot(name) {
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      const file = path.join(SCREENSHOTS, `${name}.png`);
      await run(XWINDOW, ['grab', windowId, file], { env: { ...process.env, DISPLAY: display } });
      return file;
    },
    // What a window manager's close button does.
    async close() {
      await run(XWINDOW, ['close', windowId], { env: { ...process.env, DISPLAY: display } });
      await sleep(300);
    },
    async stop(timeoutMs = 15000) {
      const result = await stopChild(child, exited, timeoutMs);
      fs.rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
  return sender;
}
