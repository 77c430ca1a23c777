// The headless sender end to end: devroom, `vazezizidar --headless` on the test
// pattern, and the viewer page in headless Chromium. ICE needs candidates, so this
// runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from '../browser/chromium.mjs';
import { startDevroomProcess } from '../../tools/devroom/harness.js';
import { startSender, openViewer, onlySender, waitFor, sleep } from './lib/harness.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
});

// devroom + sender (+ viewers), all stopped at the end whatever happened.
async function scene(t, senderOptions = {}) {
  const svc = await startDevroomProcess();
  const sender = await startSender(svc, senderOptions);
  const viewers = [];
  t.after(async () => {
    for (const v of viewers) await v.close().catch(() => {});
    await sender.stop();
    await svc.stop();
  });
  return {
    svc,
    sender,
    async viewer(link, options) {
      const v = await openViewer(browser, link, options);
      viewers.push(v);
      return v;
    },
  };
}

const decoding = (min = 1) => (s) => {
  const x = onlySender(s);
  return x && x.framesDecoded >= min;
};

test('a created room is watched at 1280x720 on the high track', async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/#[A-Z2-9]{6}$/);
  await sender.line(/^Estado: AO VIVO$/);
  const v = await viewer(link);
  const s = await v.until((st) => {
    const x = onlySender(st);
    return x && x.framesDecoded >= 30 && x.width === 1280;
  }, 'frames of 1280x720', 45000);
  const x = onlySender(s);
  assert.equal(x.width, 1280);
  assert.equal(x.height, 720);
  assert.match(String(x.codec), /H264/i);
  assert.equal(x.name, 'Remetente');
  await sender.line(/^Assistindo: 1$/);
  assert.match(sender.log(), /Sala criada: [A-Z2-9]{6}; 0 servidor\(es\) ICE/);
});

test('six viewers arriving a second apart all connect and decode, and none stalls the others', async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  const viewers = [];
  for (let i = 0; i < 6; i++) {
    viewers.push(await viewer(link, { name: `Amigo ${i + 1}` }));
    await sleep(1000);
  }
  const frames = async () => Promise.all(viewers.map(async (v) => onlySender(await v.state())?.framesDecoded ?? 0));
  await waitFor(async () => (await frames()).every((n) => n >= 30), { timeoutMs: 60000, what: 'six viewers decoding' });
  // Still decoding, every one of them, a while after the last arrival.
  const earlier = await frames();
  await sleep(2000);
  const later = await frames();
  later.forEach((n, i) => assert.ok(n > earlier[i], `viewer ${i + 1} kept decoding (${earlier[i]} -> ${n})`));
  for (const v of viewers) assert.equal(onlySender(await v.state()).connectionState, 'connected');
  await sender.line(/^Assistindo: 6$/);
  const log = sender.log();
  assert.doesNotMatch(log, /WebSocket: falha ao enviar/);
  assert.doesNotMatch(log, /Peer \S+: falhou|removido após falha/);
});

test('a password room is watched after unlocking; a wrong password is refused', async (t) => {
  const { svc, sender, viewer } = await scene(t, { args: ['--password', 'senha boa'] });
  const link = await sender.link();
  const code = link.split('#')[1];
  await sender.line(/^Estado: AO VIVO$/);
  assert.match(sender.log(), /Sala criada: [A-Z2-9]{6} \(com senha\)/);

  const v = await viewer(link);
  await v.page.waitForSelector('#password-input', { state: 'visible', timeout: 15000 });
  await v.page.fill('#password-input', 'senha boa');
  await v.page.click('#join-button');
  await v.until(decoding(10), 'frames after unlocking', 45000);

  const intruder = await startSender(svc, { args: ['--join', code, '--password', 'senha ruim'], autostart: false, name: 'Intruso' });
  t.after(() => intruder.stop());
  await intruder.line(/^Fim: Não foi possível entrar na sala: senha errada\.$/);
  const { code: exitCode } = await intruder.exited;
  assert.equal(exitCode, 1);
});

test('wishes move the viewer between tracks; "off" stops its frames and the track closes later', async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  const v = await viewer(link);
  const first = await v.until(decoding(10), 'first frames', 45000);
  const id = onlySender(first).id;

  await v.page.evaluate((sid) => window.tzViewer.setWish(sid, 'low', 540), id);
  await v.until((s) => onlySender(s).width === 960 && onlySender(s).height === 540, 'the low track at 960x540', 30000);
  await sender.logHas(/Peer \S+: pediu qualidade leve \(tela de 540 px\)/);

  await v.page.evaluate((sid) => window.tzViewer.setWish(sid, 'off', 0), id);
  await sleep(1500); // the last frames in flight
  const a = onlySender(await v.state()).framesDecoded;
  await sleep(2000);
  const b = onlySender(await v.state()).framesDecoded;
  assert.equal(b, a, 'no frames while off');
  // The low track's encoder session closes ten seconds after nobody wants it, not at once.
  assert.doesNotMatch(sender.log(), /Trilha Baixa: sessão fechada/);
  await sender.logHas(/Trilha Baixa: sessão fechada/, 25000);
});

test('the owner\'s kick and end reach the viewer', async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  const v1 = await viewer(link, { name: 'Um' });
  await v1.until(decoding(5), 'frames for viewer one', 45000);
  const viewerId = await waitFor(async () => (await v1.state())?.myId, { what: 'viewer id' });
  sender.command(`expulsar ${viewerId}`);
  const kicked = await v1.until((s) => s.end, 'the kick at the viewer', 20000);
  assert.equal(kicked.end.t, 'kicked');

  const v2 = await viewer(link, { name: 'Dois' });
  await v2.until(decoding(5), 'frames for viewer two', 45000);
  sender.command('encerrar');
  const ended = await v2.until((s) => s.end, 'the end at the viewer', 20000);
  assert.equal(ended.end.t, 'closed');
  assert.equal(ended.end.by, 'owner');
  await sender.line(/^Fim$/);
  assert.match(sender.log(), /Sala [A-Z2-9]{6} encerrada pelo dono/);
  assert.equal((await sender.exited).code, 0);
});

test('devroom\'s admin close and kick end the transmission with their messages', async (t) => {
  {
    const { svc, sender, viewer } = await scene(t);
    const link = await sender.link();
    await sender.line(/^Estado: AO VIVO$/);
    const v = await viewer(link);
    await v.until(decoding(1), 'frames', 45000);
    await svc.admin('close', { code: link.split('#')[1] });
    await sender.line(/^Fim: O administrador encerrou a sala\.$/);
    const s = await v.until((st) => st.end, 'the close at the viewer', 20000);
    assert.equal(s.end.by, 'admin');
    assert.match(sender.log(), /Transmissão encerrada com erro: O administrador encerrou a sala\./);
    assert.match(sender.log(), /Transmissão parada/);
  }
  {
    const { svc, sender } = await scene(t);
    const link = await sender.link();
    await sender.line(/^Estado: AO VIVO$/);
    const room = await svc.room(link.split('#')[1]);
    const me = room.participants.find((p) => p.kind === 'exe');
    await svc.admin('kick', { id: me.id });
    await sender.line(/^Fim: O administrador removeu você da sala\.$/);
  }
});

test('a dropped signaling connection comes back and the viewer is offered again', async (t) => {
  const { svc, sender, viewer } = await scene(t);
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  const v = await viewer(link);
  const s0 = await v.until(decoding(5), 'frames', 45000);
  const before = onlySender(s0);
  const room = await svc.room(link.split('#')[1]);
  const me = room.participants.find((p) => p.kind === 'exe');
  await svc.admin('drop', { id: me.id });
  await sender.logHas(/Sinalização: reconectado/, 40000);
  // The sender comes back under a new id in the room (or re-offers under the old one).
  const after = await v.until((st) => Object.entries(st.senders).some(([id, x]) =>
    !x.gone && (id !== before.id || x.offers > before.offers) && x.framesDecoded > 0),
  'a new offer and frames after the reconnection', 45000);
  const live = Object.values(after.senders).filter((x) => !x.gone);
  assert.equal(live.length, 1, 'the sender shows once');
});

test('with the service gone the transmission ends with the lost-connection message', async (t) => {
  const { svc, sender } = await scene(t);
  await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  await svc.stop();
  await sender.line(/^Estado: RECONECTANDO…$/, 90000);
  await sender.line(
    /^Fim: Sem conexão com o servidor por quase 1 minuto: sua transmissão parou\. Confira a internet e transmita de novo\.$/,
    90000);
  assert.equal((await sender.exited).code, 1);
});
