// The Windows network half end to end: broadcast_win.exe (the real Broadcast, the
// WinHTTP WebSocket, PeerManager on libdatachannel with libjuice, Mbed TLS and
// libSRTP, the Opus encoder on a tone, recorded libx264 streams for video) under Wine,
// the room service, and the viewer page in headless Chromium. ICE: everything, Wine included,
// runs inside scripts/netns-run.sh. Wine opens a program's sockets in its wineserver,
// so this test has a Wine prefix and wineserver of its own, started in the namespace
// (TZ_WINE_STATE), not the wine fixture's. At the end, join to first frame of this
// sender beside the Linux program's (vazezizidar --headless) in the same run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { collectLines, decoding, onlySender, openViewer, startScene, startSender, waitFor, sleep } from '../e2e/lib/harness.mjs';
import { kickThenEnd, passwordRoomWatched } from '../e2e/lib/scenarios.mjs';

const run = promisify(execFile);
const HERE = path.dirname(fileURLToPath(import.meta.url));
const WINE_RUN = path.resolve(HERE, '../../scripts/wine-run.sh');
const { TZ_WINE_STATE: STATE, TZ_BROADCAST_WIN: PROGRAM, TZ_STREAMS: STREAMS } = process.env;
const SDK = process.env.TZ_SDK_DIR ?? path.resolve(HERE, '../../../shared/sdk');
const skipped = !fs.existsSync(path.join(SDK, 'src'));

let browser;
const joinTimes = { windows: [], linux: [] };
before(async () => {
  if (skipped) return;
  await run('bash', [WINE_RUN, '--setup', STATE], { timeout: 300000 });
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  if (!skipped) await run('bash', [WINE_RUN, '--teardown', STATE]).catch(() => {});
  const show = (xs) => (xs.length ? xs.map((ms) => `${ms} ms`).join(', ') : 'not measured');
  if (!skipped) {
    console.log(`wine_broadcast: join -> first frame: Windows sender under Wine ${show(joinTimes.windows)}; ` +
                `Linux program ${show(joinTimes.linux)}`);
  }
});

// broadcast_win.exe under Wine in a new room on `svc`.
function startWindowsSender(svc, args = []) {
  assert.ok(fs.existsSync(PROGRAM), `${PROGRAM} is missing: scripts/build-windows.sh builds it`);
  const commands = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tz-wine-sender-')), 'commands.txt');
  fs.writeFileSync(commands, '');
  const child = spawn('bash', [WINE_RUN, STATE, PROGRAM, '--server', svc.url, '--streams', STREAMS, '--commands', commands,
    ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = collectLines(child.stdout);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  const log = () => lines.filter((l) => l.startsWith('log: ')).map((l) => l.slice(5)).join('\n');
  const sender = {
    lines,
    exited,
    log,
    line: (re, timeoutMs = 60000) => waitFor(() => lines.find((l) => re.test(l)),
      { timeoutMs, what: `sender line ${re} (got: ${lines.slice(-20).join(' | ')}; stderr: ${stderr.slice(-500)})` }),
    logHas: (re, timeoutMs = 30000) => waitFor(() => re.test(log()), { timeoutMs, what: `sender log ${re}` }),
    command: (text) => fs.appendFileSync(commands, `${text}\n`),
    async link() {
      return (await sender.line(/^Link da sala: /)).slice('Link da sala: '.length);
    },
    async stop() {
      if (child.exitCode === null) {
        sender.command('parar');
        const done = await Promise.race([exited.then(() => true), sleep(20000).then(() => false)]);
        if (!done) {
          // Ended by its image name: it is the only one of its kind in the prefix.
          await run('bash', [WINE_RUN, STATE, 'taskkill', '/f', '/im', 'broadcast_win.exe']).catch(() => {});
          await exited;
        }
      }
      fs.rmSync(path.dirname(commands), { recursive: true, force: true });
    },
  };
  return sender;
}

// the room service and the Windows sender under Wine on it (+ viewers), all stopped at the end.
const scene = (t, args = []) => startScene(t, browser, (svc) => startWindowsSender(svc, args));

// Opens a viewer on `link` and returns it with the time to its first decoded frame.
async function timedViewer(open, link) {
  const started = Date.now();
  const v = await open(link);
  await v.until(decoding(1), 'the first frame', 60000);
  return { v, ms: Date.now() - started };
}

test('a viewer decodes the 1280x720 track and hears the tone; one wishing 360 px gets the light track', { skip: skipped }, async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  const { v, ms } = await timedViewer((l) => viewer(l, { name: 'Um' }), link);
  joinTimes.windows.push(ms);
  const s = await v.until((st) => {
    const x = onlySender(st);
    return x && x.framesDecoded >= 120 && x.width === 1280;
  }, '120 frames at 1280x720', 60000);
  const x = onlySender(s);
  assert.equal(x.height, 720);
  assert.match(String(x.codec), /H264/i);
  assert.equal(x.name, 'Wine');
  assert.equal(x.connectionState, 'connected');

  // Sound on demand: the capture (the tone) opens for the listener, Opus reaches it.
  assert.ok(x.soundOffered, 'the offer carries sound');
  await v.page.evaluate((sid) => window.tzViewer.setSound(sid, true), x.id);
  await sender.logHas(/Som: captura aberta/, 15000);
  await v.until((st) => onlySender(st).audioPackets >= 50, 'audio packets at the viewer', 30000);

  // A second viewer showing this sender 360 px high gets the low track (960x540).
  const v2 = await viewer(link, { name: 'Dois' });
  const first2 = await v2.until(decoding(1), 'frames for viewer two', 60000);
  await v2.page.evaluate((sid) => window.tzViewer.setWish(sid, 'low', 360), onlySender(first2).id);
  await sender.logHas(/Peer \S+: pediu qualidade leve \(tela de 360 px\)/);
  const low = await v2.until((st) => onlySender(st).width === 960 && onlySender(st).height === 540,
    'the light track at 960x540', 30000);
  const decoded = onlySender(low).framesDecoded;
  await v2.until((st) => onlySender(st).framesDecoded >= decoded + 30, 'frames of the light track', 20000);
  // The first viewer kept the high track all along.
  const one = onlySender(await v.state());
  assert.equal(one.width, 1280);
  assert.doesNotMatch(sender.log(), /Peer \S+: falhou|rtc \[erro\]/);
});

test('a password room is watched after the password is typed', { skip: skipped }, async (t) => {
  await passwordRoomWatched(await scene(t, ['--password', 'senha boa']), { frames: 30, timeoutMs: 60000 });
});

test('the owner\'s kick and the end of the room reach the viewers', { skip: skipped }, async (t) => {
  const scn = await scene(t);
  await kickThenEnd(scn, { timeoutMs: 60000 });
  assert.equal(await scn.sender.exited, 0);
});

test('join to first frame of the Linux program in the same run', { skip: skipped || !process.env.TZ_SENDER }, async (t) => {
  const svc = await startTestService();
  const sender = await startSender(svc);
  let v;
  t.after(async () => {
    await v?.close().catch(() => {});
    await sender.stop();
    await svc.stop();
  });
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  const timed = await timedViewer((l) => openViewer(browser, l, { name: 'Um' }), link);
  v = timed.v;
  joinTimes.linux.push(timed.ms);
});

if (skipped) console.log(`wine_broadcast: skipped, ${SDK} (library sources) is absent`);
