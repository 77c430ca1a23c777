// The room service turned hostile: the room service's test controls sends the running sender
// malformed and adversarial messages while a viewer watches. The sender must keep
// sending to that viewer, keep answering new ones, and log short lines only.
// ICE needs candidates, so this runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium } from '../browser/chromium.mjs';
import { startTestService } from '../../room-service/harness.js';
import { startSender, openViewer, onlySender, sleep } from './lib/harness.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
});

// The longest log line the sender may write, its time stamp included.
const MAX_LINE = 2048 + 64;

function hostileMessages(viewerId) {
  const huge = 'A'.repeat(40000);
  // Ids that make the sender answer (an offer to a new viewer) stay small enough for the
  // answer to fit the service's 65,536-byte limit.
  const bigId = 'B'.repeat(30000);
  const deepArray = '['.repeat(32000) + ']'.repeat(32000);
  const deepObject = `{"t":"q","from":"${viewerId}","x":${'{"a":'.repeat(10000)}1${'}'.repeat(10000)}}`;
  const garbageSdp = 'v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 abc 97\r\na=rtpmap:96 H264/90000\r\n' + 'a=lixo\r\n'.repeat(2000);
  const j = (o) => JSON.stringify(o);
  return [
    // Not JSON, or JSON that is not an object.
    'isto não é JSON', '{', ' ', '\u0000\u0001\u0002', 'null', '[1,2,3]', '"welcome"', '12345',
    // Wrong field types.
    j({ t: 'joined', id: 5, name: [] }),
    j({ t: 'answer', from: ['v'], sdp: {} }),
    j({ t: 'cand', from: viewerId, cand: 7, mid: null }),
    j({ t: 'q', from: viewerId, q: 3, h: '360', a: 'sim' }),
    j({ t: 7 }),
    j({ t: 'welcome', id: true, v: '2' }),
    j({ t: 'pub', id: { id: 'x' } }),
    // Unknown types.
    j({ t: 'explode', id: 'x' }),
    j({ t: 'offer', from: viewerId, sdp: 'v=0' }),
    j({ t: 'ping' }),
    // Huge identifiers.
    j({ t: 'joined', id: bigId, name: bigId }),
    j({ t: 'answer', from: huge, sdp: garbageSdp }),
    j({ t: 'cand', from: huge, cand: 'A'.repeat(20000), mid: 'A'.repeat(2000) }),
    j({ t: 'q', from: huge, q: 'low', h: 360, a: true }),
    j({ t: 'left', id: bigId }),
    j({ t: 'left', id: huge }),
    // Deep nesting within the limit.
    deepArray,
    deepObject,
    // Answers and candidates for viewers that do not exist, or with garbage.
    j({ t: 'answer', from: 'ninguem', sdp: 'm=video 9 UDP/TLS/RTP/SAVPF 96\r\n' }),
    j({ t: 'cand', from: 'ninguem', cand: 'candidate:1 1 udp 1 198.18.0.9 9 typ host', mid: '0' }),
    j({ t: 'cand', from: viewerId, cand: `candidate:lixo ${'C'.repeat(5000)}`, mid: 'video' }),
    j({ t: 'joined', id: 'intruso', name: 'Intruso' }),
    j({ t: 'answer', from: 'intruso', sdp: garbageSdp }),
    j({ t: 'answer', from: 'intruso', sdp: huge }),
    j({ t: 'left', id: 'intruso' }),
  ];
}

test('malformed and adversarial service messages leave the running viewer watching', async (t) => {
  const svc = await startTestService();
  const sender = await startSender(svc);
  const viewers = [];
  t.after(async () => {
    for (const v of viewers) await v.close().catch(() => {});
    await sender.stop();
    await svc.stop();
  });

  const link = await sender.link();
  const code = link.split('#')[1];
  await sender.line(/^Estado: AO VIVO$/);
  const v = await openViewer(browser, link, { name: 'Ana' });
  viewers.push(v);
  const watching = onlySender(await v.until((st) => onlySender(st)?.framesDecoded >= 10, 'frames before', 45000));

  const room = await svc.room(code);
  const me = room.participants.find((p) => p.kind === 'exe');
  const ana = room.participants.find((p) => p.kind === 'web');
  for (const text of hostileMessages(ana.id)) {
    // Within the size the WebSocket takes, so that none of them simply ends the connection.
    assert.ok(Buffer.byteLength(text) <= 65536, `a message of ${Buffer.byteLength(text)} bytes`);
    await svc.admin('send', { id: me.id, text });
  }

  // The sender is still there, still sending to Ana, and still takes new viewers.
  await sleep(2000);
  assert.equal(sender.child.exitCode, null, `the sender exited: ${sender.stderr().slice(-2000)}`);
  const mid = onlySender(await v.state());
  const later = await v.until((st) => onlySender(st)?.framesDecoded >= mid.framesDecoded + 30, 'frames after', 30000);
  assert.equal(onlySender(later).id, watching.id, 'the same connection keeps delivering');
  assert.equal(onlySender(later).connectionState, 'connected');

  const bia = await openViewer(browser, link, { name: 'Bia' });
  viewers.push(bia);
  await bia.until((st) => onlySender(st)?.framesDecoded >= 5, 'a new viewer after the barrage', 45000);

  // Short log lines: no message copied whole, no forged line.
  const log = sender.log();
  const lines = log.split('\n');
  const longest = lines.reduce((a, l) => Math.max(a, Buffer.byteLength(l)), 0);
  assert.ok(longest <= MAX_LINE, `a log line of ${longest} bytes`);
  assert.ok(!log.includes('A'.repeat(2100)) && !log.includes('B'.repeat(2100)), 'a huge id copied whole');
  assert.ok(!log.includes('a=lixo\r\na=lixo'), 'the garbage answer copied whole');
  assert.match(log, /Peer B+… \(30000 bytes\) \(B+… \(30000 bytes\)\): entrou, criando oferta/);
  assert.match(log, /Peer intruso: resposta do navegador: .{0,1200}$/m);
  assert.match(log, /Peer intruso: (resposta recusada|o navegador recusou)/);
  assert.match(log, new RegExp(`Peer ${ana.id}: candidato ignorado \\(candidate:lixo C+… \\(5015 bytes\\)\\)`));
  for (const l of sender.lines) assert.ok(Buffer.byteLength(l) <= MAX_LINE, 'a long standard output line');
});
