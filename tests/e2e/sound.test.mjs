// A viewer asks for the sender's sound: the sender opens the capture of the chosen
// process (a tone player on a PulseAudio daemon started here), the viewer receives
// audio, and the capture closes ten seconds after the viewer stops listening.
// Runs inside scripts/netns-run.sh (ICE) like the other end-to-end tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from '../browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { startSender, openViewer, onlySender, waitFor, sleep } from './lib/harness.mjs';

const TONE_PLAYER = process.env.TZ_TONE_PLAYER;

let browser;
let pulse;
let pulseDir;
before(async () => {
  // A private PulseAudio daemon with a null sink; the sender and the player reach it
  // through PULSE_SERVER, which they inherit from this process.
  pulseDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-e2e-pulse-'));
  const socket = path.join(pulseDir, 'native');
  process.env.PULSE_SERVER = `unix:${socket}`;
  process.env.PULSE_RUNTIME_PATH = pulseDir;
  pulse = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes',
    `--log-target=file:${path.join(pulseDir, 'daemon.log')}`,
    '--load=module-null-sink sink_name=tze2e rate=48000',
    `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`],
  { env: { ...process.env, HOME: pulseDir, XDG_RUNTIME_DIR: pulseDir }, stdio: 'ignore' });
  await waitFor(() => fs.existsSync(socket), { timeoutMs: 10000, what: 'the PulseAudio socket' });
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  pulse?.kill('SIGTERM');
  fs.rmSync(pulseDir, { recursive: true, force: true });
});

test('a listener gets sound; the capture closes ten seconds after it stops listening', async (t) => {
  assert.ok(TONE_PLAYER, 'TZ_TONE_PLAYER names the tone player');
  const player = spawn(TONE_PLAYER, ['440', '120'], { stdio: 'ignore' });
  const svc = await startTestService();
  const sender = await startSender(svc, { args: ['--audio', String(player.pid)] });
  let v;
  t.after(async () => {
    await v?.close().catch(() => {});
    await sender.stop();
    await svc.stop();
    player.kill('SIGTERM');
  });

  const link = await sender.link();
  await sender.logHas(new RegExp(`Teste: som de "tz_tone_player" \\(processo ${player.pid}\\)`));
  v = await openViewer(browser, link);
  const first = await v.until((s) => {
    const x = onlySender(s);
    return x && x.framesDecoded >= 5 && x.soundOffered;
  }, 'video and the sound offer', 45000);
  const id = onlySender(first).id;
  assert.doesNotMatch(sender.log(), /Som: captura aberta/, 'no capture before anyone listens');

  await v.page.evaluate((sid) => window.tzViewer.setSound(sid, true), id);
  await sender.logHas(new RegExp(`Som: captura aberta \\(processo ${player.pid}\\)`), 15000);
  await v.until((s) => onlySender(s).audioPackets >= 50, 'audio packets at the viewer', 30000);
  await sender.logHas(/Som: 1 ouvindo, \d+ quadros/, 15000);

  await v.page.evaluate((sid) => window.tzViewer.setSound(sid, false), id);
  const stoppedAt = Date.now();
  await sender.logHas(/Peer \S+: parou de ouvir/, 10000);
  await sleep(5000);
  assert.doesNotMatch(sender.log(), /Som: captura fechada/, 'the capture lingers after the last listener');
  await sender.logHas(/Som: captura fechada/, 20000);
  const lingered = (Date.now() - stoppedAt) / 1000;
  assert.ok(lingered >= 9.5 && lingered <= 16, `closed after ${lingered.toFixed(1)} s`);
});
