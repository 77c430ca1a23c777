// End-to-end helpers: the headless sender as a child process, and a viewer page in
// Chromium watching its room. Everything a test starts is stopped by its own stop().
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startTestService } from '../../../room-service/harness.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '../../..');
export const SENDER = process.env.TZ_SENDER ?? path.join(ROOT, 'build/src/app/vazezizidar');
export const PATTERN = 'Padrão de teste 1280x720';

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` (sync or async) until it returns a truthy value; throws with `what`.
export async function waitFor(probe, { timeoutMs = 20000, intervalMs = 200, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// The complete lines a child process writes to `stream`, as they come.
export function collectLines(stream) {
  const lines = [];
  let partial = '';
  stream.on('data', (d) => {
    partial += d;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
  });
  return lines;
}

// Ends a child process: SIGTERM, then SIGKILL if it has not exited within `timeoutMs`.
// `exited` is the promise of its exit; it is returned.
export async function stopChild(child, exited, timeoutMs = 15000) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    await exited;
    clearTimeout(timer);
  }
  return exited;
}

// Starts `vazezizidar --headless` against a room service. Its data folder (config and log)
// is a fresh temporary folder; DISPLAY is removed so only the test patterns exist,
// unless `display` names the X display whose screen it may capture.
export async function startSender(service, { args = [], name = 'Remetente', autostart = true, capture = PATTERN, binary = SENDER, env: extraEnv = {}, display } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-sender-'));
  const argv = ['--headless', '--server', service.url, '--site', service.url, '--name', name];
  if (capture) argv.push('--capture', capture);
  if (autostart) argv.push('--autostart');
  argv.push(...args);
  const env = { ...process.env, ...extraEnv, XDG_CONFIG_HOME: home };
  if (display) env.DISPLAY = display;
  else delete env.DISPLAY;
  const child = spawn(binary, argv, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = collectLines(child.stdout);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const logFile = path.join(home, 'VazezIzidar', 'logs', 'vazezizidar.log');
  const sender = {
    child,
    lines,
    exited,
    home,
    logFile,
    stderr: () => stderr,
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    // The first stdout line matching `re` (waits for it).
    line: (re, timeoutMs = 30000) =>
      waitFor(() => lines.find((l) => re.test(l)), { timeoutMs, what: `sender line ${re} (got: ${lines.join(' | ')}; stderr: ${stderr.slice(-500)})` }),
    logHas: (re, timeoutMs = 30000) =>
      waitFor(() => re.test(sender.log()), { timeoutMs, what: `sender log ${re}` }),
    command: (text) => child.stdin.write(`${text}\n`),
    async link() {
      const l = await sender.line(/^Link da sala: /);
      return l.slice('Link da sala: '.length);
    },
    async stop(timeoutMs = 15000) {
      const result = await stopChild(child, exited, timeoutMs);
      fs.rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
  return sender;
}

// A viewer tab on the room link; joins at once under `name`. `init` ([function, arg])
// runs in the page before the viewer's own script.
export async function openViewer(browser, link, { name = 'Espectador', key, init } = {}) {
  const page = await browser.context.newPage();
  if (init) await page.addInitScript(init[0], init[1]);
  let url = `${link}&name=${encodeURIComponent(name)}`;
  if (key) url += `&key=${encodeURIComponent(key)}`;
  await page.goto(url);
  const viewer = {
    page,
    state: () => page.evaluate(() => window.tzViewer?.refresh?.() ?? window.tzViewer?.state?.() ?? null),
    // The one sender this viewer sees (waits for it).
    async sender(timeoutMs = 30000) {
      return waitFor(async () => {
        const s = await viewer.state();
        const ids = s ? Object.keys(s.senders) : [];
        return ids.length ? { id: ids[0], ...s.senders[ids[0]] } : null;
      }, { timeoutMs, what: 'a sender on the viewer page' });
    },
    async until(pred, what, timeoutMs = 30000) {
      return waitFor(async () => {
        const s = await viewer.state();
        return s && pred(s) ? s : null;
      }, { timeoutMs, intervalMs: 250, what });
    },
    close: () => page.close(),
  };
  return viewer;
}

export function onlySender(state) {
  const ids = Object.keys(state.senders);
  return ids.length ? { id: ids[0], ...state.senders[ids[0]] } : null;
}

// A state predicate for viewer.until: the one sender has decoded at least `min` frames.
export const decoding = (min = 1) => (state) => {
  const x = onlySender(state);
  return x && x.framesDecoded >= min;
};

// A room service and a sender on it, with viewers opened through the scene; everything is
// stopped when test `t` ends, whatever happened. `start(svc, atEnd)` starts the sender
// and may register with `atEnd` what must be stopped after it (in reverse order).
export async function startScene(t, browser, start) {
  const svc = await startTestService();
  const viewers = [];
  const after = [];
  let sender;
  t.after(async () => {
    for (const v of viewers) await v.close().catch(() => {});
    await sender?.stop();
    for (const stop of after.reverse()) await stop();
    await svc.stop();
  });
  sender = await start(svc, (stop) => after.push(stop));
  return {
    svc,
    sender,
    async viewer(link, options) {
      const v = await openViewer(browser, link, options);
      viewers.push(v);
      // A viewer that waits in vain says what the sender was doing meanwhile.
      const until = v.until;
      v.until = async (...args) => {
        try {
          return await until(...args);
        } catch (e) {
          const log = sender?.log?.() ?? '';
          e.message += `\nviewer state: ${JSON.stringify(await v.state().catch(() => null))}`
            + `\nsender log (last lines):\n${log.split('\n').slice(-60).join('\n')}`;
          throw e;
        }
      };
      return v;
    },
  };
}
