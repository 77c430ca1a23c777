// The room service as it is hosted: two instances sharing rooms through Redis, each
// behind nginx with TLS (a CA made for the run, which the sender trusts through
// SSL_CERT_FILE). The sender reaches one instance, its viewers the other; each
// instance in turn stops gracefully and the transmission goes on through the other.
// Prints how long after each stop every viewer decoded again. Runs inside
// scripts/netns-run.sh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from '../browser/chromium.mjs';
import { startSender, openViewer, waitFor } from './lib/harness.mjs';
import { startRoomServiceProcess } from '../../room-service/harness.js';
import { startRedis, startNginx, makeCertificate } from '../room-service/lib/stack.mjs';

let browser;
before(async () => {
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required', '--ignore-certificate-errors']);
});
after(async () => { await browser?.close(); });

test('a graceful restart of either instance moves its clients to the other and the viewers decode again', async (t) => {
  const stops = [];
  t.after(async () => { for (const stop of stops.reverse()) await stop().catch(() => {}); });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-instances-'));
  stops.push(async () => fs.rmSync(dir, { recursive: true, force: true }));
  const certs = makeCertificate(dir, ['127.0.0.1']);
  const redis = await startRedis();
  stops.push(redis.stop);
  const config = (name) => ({ instance: name, redis: { url: redis.url }, trustedProxies: ['127.0.0.1'] });
  const start = async (name, port) => {
    const svc = await startRoomServiceProcess({ mode: 'production', config: { ...config(name), ...(port ? { port } : {}) }, args: port ? ['--port', String(port)] : [] });
    stops.push(() => svc.stop());
    return svc;
  };
  let a = await start('a');
  let b = await start('b');
  const [portA, portB] = [a.port, b.port];
  // The sender's door leads to A first, the viewers' to B first; each falls back to the other.
  const doorA = await startNginx({ upstreams: [`127.0.0.1:${portA}`, `127.0.0.1:${portB} backup`], tls: certs });
  stops.push(doorA.stop);
  const doorB = await startNginx({ upstreams: [`127.0.0.1:${portB}`, `127.0.0.1:${portA} backup`], tls: certs });
  stops.push(doorB.stop);

  const sender = await startSender({ url: doorA.url }, { env: { SSL_CERT_FILE: certs.ca } });
  stops.push(() => sender.stop());
  const link = await sender.link();
  assert.ok(link.startsWith(`${doorA.url}/#`), link);
  const code = link.slice(link.indexOf('#') + 1);
  const viewers = [];
  for (const name of ['Um', 'Dois']) {
    const v = await openViewer(browser, `${doorB.url}/#${code}`, { name });
    stops.push(() => v.close());
    viewers.push(v);
  }
  // The screen a viewer shows now (senders that left stay in its list, marked gone).
  const live = async (v) => Object.values((await v.state())?.senders ?? {}).find((x) => !x.gone) ?? null;
  // Resolves when every viewer decodes a connection newer than the one in `since`.
  const decodingAgain = async (since) => Promise.all(viewers.map((v) => waitFor(async () => {
    const x = await live(v);
    const old = since.get(v);
    return x && x.framesDecoded >= 5 && (!old || x.id !== old.id || x.offers > old.offers);
  }, { timeoutMs: 30000, intervalMs: 100, what: 'frames again' }).then(() => Date.now(), async (e) => {
    e.message += `\nviewer: ${JSON.stringify(await v.state())}\nsender log:\n${sender.log().split('\n').slice(-30).join('\n')}`;
    throw e;
  })));
  const offers = async () => new Map(await Promise.all(viewers.map(async (v) => [v, await live(v)])));
  await decodingAgain(new Map());
  const joinedOn = (svc) => svc.events().filter((e) => e.event === 'participant.joined' && e.code === code).map((e) => e.kind);
  assert.deepEqual(joinedOn(a), ['exe']);
  assert.deepEqual(joinedOn(b).sort(), ['web', 'web']);

  // A stops: the sender goes to B through its reconnect path.
  let before = await offers();
  let t0 = Date.now();
  await a.stop();
  let times = await decodingAgain(before);
  console.log(`instance A stopped: the viewers decoded again after ${times.map((x) => ((x - t0) / 1000).toFixed(1)).join(' s and ')} s`);
  assert.equal(joinedOn(b).filter((k) => k === 'exe').length, 1);

  // A comes back, then B stops: the viewer pages reconnect to A, and so does the sender.
  a = await start('a2', portA);
  before = await offers();
  t0 = Date.now();
  await b.stop();
  times = await decodingAgain(before);
  console.log(`instance B stopped: the viewers decoded again after ${times.map((x) => ((x - t0) / 1000).toFixed(1)).join(' s and ')} s`);
  assert.deepEqual(joinedOn(a).sort(), ['exe', 'web', 'web']);
  assert.match(sender.log(), /Sinalização: reconectado/);
  for (const v of viewers) assert.equal((await v.state()).end, null);
});
