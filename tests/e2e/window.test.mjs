// The windowed sender end to end, driven by clicks under a private Xvfb: a room is
// created from the window and watched in headless Chromium; a password room is joined
// by its link. "Parar transmissão" ends both. The window and the viewer page are
// photographed on the way (build/screenshots), which is where the README's pictures
// come from. ICE needs candidates, so this runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium } from '../browser/chromium.mjs';
import { startScene, onlySender } from './lib/harness.mjs';
import { startXvfb, startWindowedSender, SCREENSHOTS } from './lib/window.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
});

// the room service, Xvfb and the windowed sender on it (+ viewers), all stopped at the end.
const scene = (t, senderOptions) => startScene(t, browser, async (svc, atEnd) => {
  const x = await startXvfb();
  atEnd(() => x.stop());
  return startWindowedSender(svc, x.display, senderOptions);
});

const LINK_TEXT = /^127\.0\.0\.1:\d+\/#([A-Z2-9]{6})$/;

test('a room created by clicks is watched, then "Parar transmissão" ends it', async (t) => {
  const { svc, sender, viewer } = await scene(t);
  await sender.click('Criar sala nova', { kind: 'segment' });
  await sender.item('SENHA DA SALA (OPCIONAL)');
  await sender.screenshot('e2e-window-idle');
  await sender.click('Criar sala e transmitir');

  await sender.item('AO VIVO', { kind: 'pill', timeoutMs: 30000 });
  const code = LINK_TEXT.exec((await sender.item(LINK_TEXT)).text)[1];
  const link = `${svc.url}/#${code}`;
  const v = await viewer(link);
  await v.until((s) => {
    const x = onlySender(s);
    return x && x.framesDecoded >= 30;
  }, 'decoded frames', 45000);
  await sender.item('ASSISTINDO VOCÊ · 1', { timeoutMs: 15000 });
  await sender.item('Espectador');
  await sender.item(/^\d+\.\d%$/, { timeoutMs: 15000 }); // the first second of figures

  await sender.screenshot('e2e-window-live');
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await v.page.screenshot({ path: path.join(SCREENSHOTS, 'e2e-viewer.png') });

  // Closing the window while transmitting keeps the transmission going (there is no
  // tray here: the window only steps aside) and says so once.
  const decoded = onlySender(await v.state()).framesDecoded;
  await sender.close();
  await sender.item('Clique no ícone para abrir. Para encerrar, use Parar transmissão ou Sair no menu do ícone.');
  await v.until((s) => onlySender(s)?.framesDecoded > decoded + 10, 'frames after the close', 20000);
  assert.equal(sender.child.exitCode, null);
  assert.ok(sender.items().some((i) => i.text === 'AO VIVO'));

  await sender.click('Parar transmissão');
  await sender.item('Entrar numa sala', { kind: 'segment' });
  await v.until((s) => onlySender(s)?.gone === 'unpub', 'the sender to leave', 20000);
  assert.match(sender.log(), /Transmissão parada/);

  // Idle, the same close ends the program.
  await sender.close();
  const { code: exitCode } = await sender.exited;
  assert.equal(exitCode, 0);
  assert.match(sender.log(), /Tavik Zeraro encerrado/);
});

test('a password room is joined by its link after the room asks for the password', async (t) => {
  const { svc, sender, viewer } = await scene(t);
  const res = await fetch(`${svc.url}/api/rooms`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password: 'senha boa' }),
  });
  const room = await res.json();
  const link = `${svc.url}/#${room.code}`;

  await sender.click('##join', { kind: 'input' });
  await sender.type(link);
  await sender.item(`Sala ${room.code}`);
  await sender.click(`Transmitir na sala ${room.code}`);
  await sender.item('Esta sala tem senha. Digite a senha que mandaram para você.', { timeoutMs: 30000 });
  await sender.click('##joinPassword', { kind: 'input' });
  await sender.type('senha boa');
  await sender.key('Return');
  await sender.item('AO VIVO', { kind: 'pill', timeoutMs: 30000 });
  await sender.item('SALA');
  assert.equal(sender.items().some((i) => i.text === 'Expulsar' || i.text === 'Encerrar sala para todos'), false);

  const v = await viewer(link);
  await v.page.waitForSelector('#password-input', { state: 'visible', timeout: 15000 });
  await v.page.fill('#password-input', 'senha boa');
  await v.page.click('#join-button');
  await v.until((s) => {
    const x = onlySender(s);
    return x && x.framesDecoded >= 10;
  }, 'decoded frames after unlocking', 45000);

  await sender.click('Parar transmissão');
  await sender.item('Entrar numa sala', { kind: 'segment' });
  assert.match(sender.log(), new RegExp(`Entrando na sala ${room.code} \\(com senha\\)`));
});
