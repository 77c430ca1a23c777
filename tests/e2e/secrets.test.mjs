// Secrets stay secret: a password room whose ICE servers include a TURN relay with
// credentials. The room password, the room key, the owner token and the TURN
// credential must appear neither in the sender's log, nor on its standard output or
// error, nor in its saved settings. A recording proxy in front of the room service learns
// the key and the token that it hands out. Runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { launchChromium } from '../browser/chromium.mjs';
import { startTurnServer, TURN_HOST, TURN_USER, TURN_PASSWORD } from '../browser/turn.mjs';
import { startTestService } from '../../room-service/harness.js';
import { startSender, openViewer, onlySender } from './lib/harness.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
});

// Forwards HTTP and WebSocket upgrades to the room service and keeps the bodies of the
// answers.
async function recordingProxy(target) {
  const answers = [];
  const upstream = new URL(target);
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const headers = { ...req.headers };
    // fetch sets its own Host, so the page's Origin would no longer match it.
    delete headers.host;
    delete headers.origin;
    const r = await fetch(`${target}${req.url}`, {
      method: req.method, headers, body: chunks.length ? Buffer.concat(chunks) : undefined,
    });
    const body = Buffer.from(await r.arrayBuffer());
    answers.push({ path: req.url, status: r.status, body: body.toString() });
    res.writeHead(r.status, { 'content-type': r.headers.get('content-type') ?? 'application/json' });
    res.end(body);
  });
  server.on('upgrade', (req, socket, head) => {
    const up = net.connect(Number(upstream.port), upstream.hostname, () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      up.write(lines.join('\r\n') + '\r\n\r\n');
      if (head.length) up.write(head);
      socket.pipe(up).pipe(socket);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    answers,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

test('no password, room key, owner token or TURN credential in the log, output or settings', async (t) => {
  const turn = await startTurnServer();
  const svc = await startTestService({
    ice: [{ urls: `turn:${TURN_HOST}:${turn.port}?transport=udp`, username: TURN_USER, credential: TURN_PASSWORD }],
  });
  const proxy = await recordingProxy(svc.url);
  const password = 'senha-do-teste-1234';
  const sender = await startSender({ url: proxy.url }, { args: ['--password', password] });
  let viewer;
  t.after(async () => {
    await viewer?.close().catch(() => {});
    await sender.stop();
    await proxy.stop();
    await svc.stop();
    turn.stop();
  });

  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  const created = proxy.answers.find((a) => a.path === '/api/rooms' && a.status === 201);
  assert.ok(created, 'the proxy saw the room being created');
  const { ownerToken, key, locked } = JSON.parse(created.body);
  assert.equal(locked, true);
  assert.match(key, /^[A-Za-z0-9_-]{43}$/);
  assert.ok(ownerToken.length >= 16);
  const ice = proxy.answers.find((a) => a.path.startsWith('/api/ice'));
  assert.match(ice.body, new RegExp(TURN_PASSWORD), 'the sender was given the TURN credential');

  viewer = await openViewer(browser, link, { name: 'Ana', key });
  await viewer.until((st) => onlySender(st)?.framesDecoded >= 10, 'frames in the password room', 45000);
  await sender.logHas(/Peer .*: conectado/);

  // Everything the sender wrote, read after it ended (the settings are saved by then).
  sender.child.kill('SIGTERM');
  await sender.exited;
  const settings = fs.readFileSync(path.join(sender.home, 'VazezIzidar', 'config.json'), 'utf8');
  const places = {
    log: sender.log(),
    'standard output': sender.lines.join('\n'),
    'standard error': sender.stderr(),
    'saved settings': settings,
  };
  assert.ok(places.log.includes('(com senha)'), 'the log is the one of this transmission');
  const secrets = { password, 'room key': key, 'owner token': ownerToken, 'TURN credential': TURN_PASSWORD };
  for (const [where, text] of Object.entries(places)) {
    for (const [what, secret] of Object.entries(secrets)) {
      assert.ok(!text.includes(secret), `the ${what} is in the ${where}`);
    }
  }
});
