// The real vazezizidar.exe (scripts/build-windows.sh) under Wine, in the prefix and on
// the Xvfb display of the wine fixture (scripts/wine-run.sh), against the room service on
// loopback; program_probe.exe looks at it from another Windows process. Wine has no
// Windows.Graphics.Capture and no GPU encoder, so the window shows the panel for a PC
// that cannot transmit: its picture goes to TZ_SCREENSHOT_DIR/wine-window.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { startTestService } from '../../room-service/harness.js';
import { collectLines, waitFor } from '../e2e/lib/harness.mjs';

const run = promisify(execFile);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const WINE_RUN = path.resolve(HERE, '../../scripts/wine-run.sh');
const { TZ_WINE_STATE: STATE, TZ_WINDOWS_PROGRAM: PROGRAM, TZ_PROGRAM_PROBE: PROBE, TZ_XWINDOW: XWINDOW } = process.env;
const SCREENSHOTS = process.env.TZ_SCREENSHOT_DIR ?? path.join(HERE, '../../build/screenshots');
const SDK = process.env.TZ_SDK_DIR ?? path.resolve(HERE, '../../../shared/sdk');

// %APPDATA% of the prefix's user: the program's data folder is VazezIzidar in it.
function roamingFolder() {
  const users = path.join(STATE, 'prefix', 'drive_c', 'users');
  const user = fs.readdirSync(users).find((u) => u !== 'Public' && fs.existsSync(path.join(users, u, 'AppData', 'Roaming')));
  return path.join(users, user, 'AppData', 'Roaming');
}

// A Windows program under wine-run.sh, awaited to its end.
async function wine(program, args = [], timeout = 60000) {
  const { stdout } = await run('bash', [WINE_RUN, STATE, program, ...args], { timeout });
  return Object.fromEntries(stdout.split(/\r?\n/).filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
}

// vazezizidar.exe started under Wine; `exited` resolves with its exit code.
function startProgram(args) {
  const child = spawn('bash', [WINE_RUN, STATE, PROGRAM, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = collectLines(child.stdout);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return { child, output, exited, stderr: () => stderr };
}

function display() {
  return `:${fs.readFileSync(path.join(STATE, 'display'), 'utf8').trim()}`;
}

// The X window Wine made for the program's main window (inside Wine's desktop window).
async function xWindowOf(title) {
  const { stdout } = await run('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display() } });
  const line = stdout.split('\n').find((l) => l.includes(`"${title}": ("vazezizidar.exe"`));
  return line?.trim().split(/\s+/)[0];
}

const skipped = !fs.existsSync(path.join(SDK, 'src')) || !fs.existsSync(path.join(SDK, 'imgui', 'imgui.h'));

test('vazezizidar.exe under Wine: first start, settings, hotkey, tray, update check, close; a second start finds its settings', { skip: skipped }, async (t) => {
  assert.ok(fs.existsSync(PROGRAM), `${PROGRAM} is missing: scripts/build-windows.sh builds it`);
  const svc = await startTestService();
  t.after(() => svc.stop());
  // The site announces a newer version, which the window then shows.
  await svc.admin('version', { version: '0.7.0' });

  // A first start: no data folder, and none of the earlier names' for it to take over
  // (the other Wine programs share this %APPDATA%).
  const dataFolder = path.join(roamingFolder(), 'VazezIzidar');
  for (const name of ['VazezIzidar', 'Zelmorind', 'Vossaline']) {
    fs.rmSync(path.join(roamingFolder(), name), { recursive: true, force: true });
  }
  const logFile = path.join(dataFolder, 'logs', 'vazezizidar.log');
  const configFile = path.join(dataFolder, 'config.json');
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');
  const logHas = (re, timeoutMs = 30000) => waitFor(() => re.test(log()), { timeoutMs, what: `log line ${re} (log: ${log()})` });

  let program;
  t.after(async () => {
    // A program a failed step left running: how far it got, then its end (the only one
    // of its name in the prefix).
    if (program && program.child.exitCode === null) {
      console.log(`wine_program: left running; its log ends: ${log().slice(-1000)}`);
      console.log(`wine_program: its standard error ends: ${program.stderr().slice(-2000)}`);
      await run('bash', [WINE_RUN, STATE, 'taskkill', '/f', '/im', 'vazezizidar.exe']).catch(() => {});
    }
  });
  // Wine draws the first window on a software OpenGL: slow on a loaded machine.
  const shown = () => wine(PROBE, ['window', '240'], 270000);

  const args = ['--server', svc.url, '--site', svc.url];
  // Closes the window and expects exit code 0. (An exit code arrives as the low byte of
  // Windows' status: 5 for an access violation.)
  const closeAndExit = async () => {
    assert.deepEqual(await wine(PROBE, ['close']), { closed: 'posted' });
    assert.equal(await program.exited, 0, `exit code (stderr: ${program.stderr().slice(-500)})`);
  };
  const started = Date.now();
  program = startProgram(args);
  const first = await shown();
  console.log(`wine_program: window shown ${((Date.now() - started) / 1000).toFixed(1)} s after the start`);
  assert.equal(first.title, 'Tavik Zeraro');
  await logHas(/Tavik Zeraro 0\.6\.2 iniciado/);
  // No capture API and no GPU encoder under Wine: the pipeline is not ready.
  assert.match(log(), /Erro: Este Windows não tem a captura de tela e de som de que o Tavik Zeraro precisa\. É preciso o Windows 10 versão 2004 ou mais novo\./);
  await logHas(/Versão no site: 0\.7\.0 \(esta: 0\.6\.2\)/);
  assert.ok(fs.existsSync(configFile), 'config.json written at the first start');
  assert.equal(JSON.parse(fs.readFileSync(configFile, 'utf8')).hotkey, 'Ctrl+Shift+F9');
  assert.deepEqual(await wine(PROBE, ['hotkey', '120', '6']), { hotkey: 'taken', error: '1409' }, 'Ctrl+Shift+F9 registered');
  assert.deepEqual(await wine(PROBE, ['tray']), { tray: 'present' });
  // The program sets no DPI awareness itself: its manifest does, for the whole process, as
  // the loader's parser reads it (Wine reports per-monitor awareness to any process, so the
  // running window would tell nothing).
  assert.deepEqual(await wine(PROBE, ['manifest', `Z:${PROGRAM}`]),
                   { dpiAwareness: 'PerMonitorV2', dpiAware: 'true/pm', windows10: 'yes' });
  assert.doesNotMatch(log(), /Atalho .* indisponível/);

  // The window's picture, once the update notice is drawn.
  const xid = await waitFor(() => xWindowOf('Tavik Zeraro'), { what: 'the X window of the program' });
  await new Promise((r) => setTimeout(r, 1500));
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  const shot = path.join(SCREENSHOTS, 'wine-window.png');
  fs.rmSync(shot, { force: true });
  await run(XWINDOW, ['grab', xid, shot], { env: { ...process.env, DISPLAY: display() } });
  assert.ok(fs.statSync(shot).size > 5000, 'a picture of the window');

  await closeAndExit();
  assert.match(log(), /Tavik Zeraro encerrado\r?\n$/, 'the log ends with the shutdown line');

  // Second start: the settings of the first, with the hotkey changed in the file.
  const settings = JSON.parse(fs.readFileSync(configFile, 'utf8'));
  fs.writeFileSync(configFile, JSON.stringify({ ...settings, hotkey: 'Ctrl+Alt+F8', name: 'Wine' }, null, 2));
  const linesBefore = log().split('\n').length;
  program = startProgram(args);
  await shown();
  assert.deepEqual(await wine(PROBE, ['hotkey', '119', '3']), { hotkey: 'taken', error: '1409' }, 'Ctrl+Alt+F8 from config.json');
  assert.deepEqual(await wine(PROBE, ['hotkey', '120', '6']), { hotkey: 'free' }, 'Ctrl+Shift+F9 no longer');
  await closeAndExit();
  const second = log().split('\n').slice(linesBefore - 1).join('\n');
  assert.match(second, /Tavik Zeraro 0\.6\.2 iniciado[\s\S]*Tavik Zeraro encerrado/, 'the second run appended to the same log');
  assert.equal(JSON.parse(fs.readFileSync(configFile, 'utf8')).name, 'Wine', 'settings kept');
});

if (skipped) console.log(`wine_program: skipped, ${SDK} (library sources, Dear ImGui) is absent`);
