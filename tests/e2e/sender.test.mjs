// The headless sender end to end: the room service, `vazezizidar --headless` on the test
// pattern, and the viewer page in headless Chromium. ICE needs candidates, so this
// runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from '../browser/chromium.mjs';
import { startSender, startScene, decoding, onlySender, waitFor, sleep } from './lib/harness.mjs';
import { kickThenEnd, passwordRoomWatched } from './lib/scenarios.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
});

// the room service + sender (+ viewers), all stopped at the end whatever happened.
const scene = (t, senderOptions = {}) => startScene(t, browser, (svc) => startSender(svc, senderOptions));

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
  const scn = await scene(t, { args: ['--password', 'senha boa'] });
  const link = await passwordRoomWatched(scn);
  const code = link.split('#')[1];

  const intruder = await startSender(scn.svc, { args: ['--join', code, '--password', 'senha ruim'], autostart: false, name: 'Intruso' });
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
  // The low track's encoder session closes ten seconds after nobody wants it, not at once
  // (a close for a new profile when the track opened is another matter).
  assert.doesNotMatch(sender.log(), /Trilha Baixa: sessão fechada \(ninguém na trilha\)/);
  await sender.logHas(/Trilha Baixa: sessão fechada \(ninguém na trilha\)/, 25000);
});

// Runs in a viewer page before its own script: records the SPS fields of every H.264
// parameter set the page receives (profile_idc, the constraint flags byte, level_idc)
// in window.tzSps, read from the encoded frames before the decoder gets them. `answer`
// makes the page's answer keep only Constrained Baseline ('baseline'), like a browser
// whose decoder handles nothing else, or keep 96 ('high'). Chromium lists a High-profile
// H.264 decoder only where it has a hardware one; without it, the page shows itself 96
// as Constrained Baseline so that its answer keeps 96 (its software decoder takes High).
function inspectH264({ answer }) {
  window.tzSps = [];
  const scan = (buffer) => {
    const b = new Uint8Array(buffer);
    for (let i = 0; i + 6 < b.length; i++) {
      if (b[i] !== 0 || b[i + 1] !== 0 || b[i + 2] !== 1) continue;
      if ((b[i + 3] & 0x1f) === 7) window.tzSps.push({ profileIdc: b[i + 4], constraints: b[i + 5], level: b[i + 6] });
      i += 2;
    }
  };
  const h264 = (pattern) => RTCRtpReceiver.getCapabilities('video').codecs.filter((c) =>
    c.mimeType === 'video/H264' && pattern.test(c.sdpFmtpLine ?? '') && /packetization-mode=1/.test(c.sdpFmtpLine ?? ''));
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}) {
      super({ ...config, encodedInsertableStreams: true });
      this.addEventListener('track', (e) => {
        const video = e.track.kind === 'video';
        const { readable, writable } = e.receiver.createEncodedStreams();
        readable.pipeThrough(new TransformStream({
          transform(frame, out) {
            if (video) scan(frame.data);
            out.enqueue(frame);
          },
        })).pipeTo(writable);
      });
    }
    async setRemoteDescription(description) {
      let sdp = description.sdp;
      if (answer === 'high' && h264(/profile-level-id=640c/).length === 0)
        sdp = sdp.replace(/(a=fmtp:96 [^\r\n]*profile-level-id=)640c/, '$1' + '42e0');
      await super.setRemoteDescription({ type: description.type, sdp });
      if (answer !== 'baseline') return;
      for (const t of this.getTransceivers())
        if (t.receiver.track.kind === 'video') t.setCodecPreferences(h264(/profile-level-id=42e0/));
    }
  };
}

const BASELINE = 66;
const HIGH = 100;
const allSps = (v) => v.page.evaluate(() => window.tzSps);
// Waits for a parameter set after the first `after` ones, and for the last one to be High.
const newHighSps = (v, after, what) => waitFor(async () => {
  const sps = await allSps(v);
  return sps.length > after && sps.at(-1).profileIdc === HIGH;
}, { what });

test('a viewer whose answer keeps only Constrained Baseline gets it on its track; the other track stays High', async (t) => {
  const { sender, viewer } = await scene(t);
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);

  // A viewer that accepted the High profiles watches the low track.
  const high = await viewer(link, { name: 'Alta', init: [inspectH264, { answer: 'high' }] });
  const first = await high.until(decoding(10), 'frames for the High viewer', 45000);
  const highId = onlySender(first).id;
  await newHighSps(high, 0, 'a High SPS of the high track');
  let seen = (await allSps(high)).length;
  await high.page.evaluate((sid) => window.tzViewer.setWish(sid, 'low', 540), highId);
  await high.until((s) => onlySender(s).width === 960, 'the low track at 960x540', 30000);
  await newHighSps(high, seen, 'a High SPS of the low track');
  await sender.logHas(/Peer \S+: H\.264 com payload type 96 \(640c\)/);

  // One that kept only 98 takes the high track to Constrained Baseline and decodes it.
  const base = await viewer(link, { name: 'Base', init: [inspectH264, { answer: 'baseline' }] });
  await base.until((s) => {
    const x = onlySender(s);
    return x && x.framesDecoded >= 30 && x.width === 1280;
  }, 'frames of the Baseline stream', 45000);
  await sender.logHas(/Peer \S+: H\.264 com payload type 98 \(42e0\)/);
  assert.match(sender.log(), /Trilha Alta: perfil H\.264 Constrained Baseline \(alguma aba dela só aceita esse perfil\)/);
  assert.match(sender.log(), /Trilha Alta: H\.264 Constrained Baseline 1280x720@\d+, \d+ kbps/);
  // The spare session waiting in Constrained Baseline took over: nothing closed or opened.
  assert.match(sender.log(), /Trilha Alta: a sessão de reserva assume \(perfil novo\)/);
  assert.doesNotMatch(sender.log(), /sessão fechada \(perfil novo\)/);
  assert.match(sender.log(), /x264: sessão H\.264 1280x720@\d+ \d+ kbps, nível \d\.\d, perfil Constrained Baseline, libx264/);
  const baseSps = await allSps(base);
  assert.ok(baseSps.length > 0, 'the Baseline viewer saw a parameter set');
  for (const sps of baseSps) {
    assert.equal(sps.profileIdc, BASELINE, 'profile_idc of every SPS the Baseline viewer got');
    assert.ok(sps.constraints & 0x40, 'constraint_set1: Constrained Baseline');
  }
  // The low track never left High.
  await sleep(1000);
  assert.ok((await allSps(high)).every((sps) => sps.profileIdc === HIGH), 'the low track stays High');
  assert.doesNotMatch(sender.log(), /Trilha Baixa: perfil/);

  // With the Baseline viewer gone, the next viewer of the high track gets High again.
  await base.close();
  await sender.logHas(/Peer \S+: saiu/);
  seen = (await allSps(high)).length;
  await high.page.evaluate((sid) => window.tzViewer.setWish(sid, 'high', 0), highId);
  // A loaded machine can make its own loopback look lossy for a while, and loss holds a
  // viewer on the low track for 10 s or more: the wait allows for one hold.
  await high.until((s) => onlySender(s).width === 1280, 'the high track again', 60000).catch((e) => {
    const lines = sender.log().split('\n').filter((l) => /rede|perda|perfil|Trilha Alta/.test(l));
    throw new Error(`${e.message}; the sender's last lines on it: ${lines.slice(-8).join(' | ')}`);
  });
  await sender.logHas(/Trilha Alta: perfil H\.264 High \(todas as abas dela aceitam\)/);
  await newHighSps(high, seen, 'a High SPS of the high track again');
  const decoded = onlySender(await high.state()).framesDecoded;
  await high.until((s) => onlySender(s).framesDecoded >= decoded + 20, 'frames of the High stream', 20000);
});

test('the owner\'s kick and end reach the viewer', async (t) => {
  const scn = await scene(t);
  await kickThenEnd(scn);
  assert.match(scn.sender.log(), /Sala [A-Z2-9]{6} encerrada pelo dono/);
  assert.equal((await scn.sender.exited).code, 0);
});

test('the test controls\' close and kick end the transmission with their messages', async (t) => {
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
