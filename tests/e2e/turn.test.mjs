// TURN with time-limited credentials: coturn with use-auth-secret, the room service
// handing out "EXPIRY:CODE" user names with their HMAC credential. A viewer limited to
// relayed candidates watches the sender through coturn with them; coturn refuses the
// same kind of credential once expired. Runs inside scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { launchChromium } from '../browser/chromium.mjs';
import { startTurnServerWithSecret } from '../browser/turn.mjs';
import { startSender, openViewer, onlySender } from './lib/harness.mjs';
import { startRoomServiceProcess } from '../../room-service/harness.js';

const SECRET = crypto.randomBytes(24).toString('base64url');
let browser;
let turn;
let svc;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
  turn = await startTurnServerWithSecret(SECRET);
  svc = await startRoomServiceProcess({ mode: 'production', config: { turn: { urls: [turn.url], secret: SECRET, ttlSeconds: 3600 } } });
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  turn?.stop();
});

// Gathers with relay candidates only; resolves with the candidate types and the errors.
async function gather(page, server) {
  return page.evaluate(async (ice) => {
    const pc = new RTCPeerConnection({ iceServers: [ice], iceTransportPolicy: 'relay' });
    const types = [];
    const errors = [];
    pc.onicecandidateerror = (e) => errors.push(e.errorCode);
    pc.createDataChannel('x');
    const done = new Promise((resolve) => {
      pc.onicecandidate = (e) => { if (e.candidate) types.push(e.candidate.type); else resolve(); };
      setTimeout(resolve, 8000);
    });
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    pc.close();
    return { types, errors };
  }, server);
}

test('a relay-only viewer decodes through coturn with the credentials of /api/ice', async () => {
  const sender = await startSender(svc);
  try {
    const link = await sender.link();
    const code = link.slice(link.indexOf('#') + 1);
    const ice = (await (await fetch(`${svc.url}/api/ice?code=${code}`)).json()).iceServers;
    assert.equal(ice.length, 1);
    const [expiry, forRoom] = ice[0].username.split(':');
    assert.equal(forRoom, code);
    const left = Number(expiry) * 1000 - Date.now();
    assert.ok(left > 3500 * 1000 && left <= 3600 * 1000, `credential valid for ${left} ms`);
    assert.equal(ice[0].credential, crypto.createHmac('sha1', SECRET).update(ice[0].username).digest('base64'));

    // Every RTCPeerConnection of the viewer page may use relayed candidates only.
    const relayOnly = () => {
      const Original = window.RTCPeerConnection;
      window.RTCPeerConnection = function (config) { return new Original({ ...config, iceTransportPolicy: 'relay' }); };
      window.RTCPeerConnection.prototype = Original.prototype;
    };
    const viewer = await openViewer(browser, link, { name: 'Pelo relay', init: [relayOnly] });
    try {
      const state = await viewer.until((s) => (onlySender(s)?.framesDecoded ?? 0) >= 10, 'frames through the relay', 45000);
      assert.match(onlySender(state).route, /^relay\//);
    } finally { await viewer.close(); }
  } finally { await sender.stop(); }
});

test('coturn refuses an expired credential and a forged one, and takes a fresh one', async () => {
  const page = await browser.context.newPage();
  try {
    const credential = (username, secret = SECRET) => crypto.createHmac('sha1', secret).update(username).digest('base64');
    const fresh = `${Math.floor(Date.now() / 1000) + 600}:ABCDEF`;
    const expired = `${Math.floor(Date.now() / 1000) - 60}:ABCDEF`;
    const ok = await gather(page, { urls: turn.url, username: fresh, credential: credential(fresh) });
    assert.ok(ok.types.includes('relay'), JSON.stringify(ok));
    for (const [username, cred] of [[expired, credential(expired)], [fresh, credential(fresh, 'outro-segredo')]]) {
      const refused = await gather(page, { urls: turn.url, username, credential: cred });
      assert.deepEqual(refused.types, [], username);
      assert.ok(refused.errors.includes(401), JSON.stringify(refused));
    }
  } finally { await page.close(); }
});
