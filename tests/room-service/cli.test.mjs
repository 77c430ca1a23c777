// Starting the room service by hand: modes, configuration file, environment, the
// startup line, and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ENTRY, startRoomServiceProcess, startTestService } from '../../room-service/harness.js';

async function iceOf(svc) {
  const room = await svc.createRoom();
  const res = await fetch(`${svc.url}/api/ice?code=${room.code}`);
  return (await res.json()).iceServers;
}

function tempDir() { return fs.mkdtempSync(path.join(os.tmpdir(), 'tz-room-cli-')); }

test('ICE servers come from URLs on the command line, a JSON file, or the environment with credentials', async () => {
  let svc = await startTestService({ args: ['--ice', 'stun:198.18.0.2:3478', '--ice', 'stun:198.18.0.2:3479'] });
  try {
    assert.deepEqual(await iceOf(svc), [{ urls: 'stun:198.18.0.2:3478' }, { urls: 'stun:198.18.0.2:3479' }]);
  } finally { await svc.stop(); }

  const dir = tempDir();
  const file = path.join(dir, 'ice.json');
  const list = [{ urls: ['turn:198.18.0.2:3478?transport=udp', 'turn:198.18.0.2:3478?transport=tcp'], username: 'a', credential: 'b' }];
  fs.writeFileSync(file, JSON.stringify({ iceServers: list }));
  svc = await startTestService({ args: ['--ice', file] });
  try { assert.deepEqual(await iceOf(svc), list); } finally { await svc.stop(); fs.rmSync(dir, { recursive: true }); }

  svc = await startTestService({ ice: list, env: { ROOM_SERVICE_HOST: '127.0.0.1' } });
  try { assert.deepEqual(await iceOf(svc), list); } finally { await svc.stop(); }
});

test('the startup line is JSON with the address; no secret is printed or passed as an argument', async () => {
  const dir = tempDir();
  const hash = spawnSync(process.execPath, [ENTRY, 'hash-password'], { input: 'senha-do-painel\n', encoding: 'utf8' });
  assert.equal(hash.status, 0, hash.stderr);
  assert.match(hash.stdout, /^scrypt\$16384\$8\$1\$/);
  const config = {
    siteVersion: '0.7.0', turn: { urls: ['turn:198.18.0.2:3478?transport=udp'], secret: 'segredo-compartilhado-do-turn' },
    admin: { passwordHash: hash.stdout.trim() },
  };
  const svc = await startTestService({ config });
  try {
    const [first] = svc.events();
    assert.equal(first.event, 'listening');
    assert.equal(first.mode, 'test');
    assert.match(svc.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(svc.port > 0 && svc.port !== 8787);
    assert.deepEqual(await (await fetch(`${svc.url}/version.json`)).json(), { version: '0.7.0' });
    await svc.createRoom('segredo1');
    const cmdline = fs.readFileSync(`/proc/${svc.child.pid}/cmdline`, 'utf8');
    const printed = svc.lines.join('\n') + svc.stderr();
    for (const secret of [svc.testToken, 'segredo-compartilhado-do-turn', 'segredo1', 'senha-do-painel']) {
      assert.ok(!cmdline.includes(secret), 'argv');
      assert.ok(!printed.includes(secret), 'output');
    }
  } finally { await svc.stop(); fs.rmSync(dir, { recursive: true }); }
  // Production mode is the default, without test controls.
  const prod = await startRoomServiceProcess({ mode: 'production' });
  try {
    assert.equal(prod.events()[0].mode, 'production');
    assert.equal(prod.controlsUrl, '');
  } finally { await prod.stop(); }
});

test('bad options, bad configuration and a busy port stop it with a message', async () => {
  const dir = tempDir();
  const write = (name, value) => { const f = path.join(dir, name); fs.writeFileSync(f, typeof value === 'string' ? value : JSON.stringify(value)); return f; };
  const cases = [
    [['--bogus', '1'], 2, /opção desconhecida/],
    [['--port', 'abc'], 2, /port/],
    [['--mode', 'dev'], 2, /production ou test/],
    [['--ice', '/nonexistent/ice.json'], 2, /não foi possível ler/],
    [['--ice', 'turn:198.18.0.2:3478,user,secret'], 2, /linha de comando/],
    [['--config', write('bad.json', '{')], 2, /JSON inválido/],
    [['--config', write('unknown.json', { nope: 1 })], 2, /desconhecida/],
    [['--config', write('hash.json', { admin: { passwordHash: 'plain' } })], 2, /scrypt/],
    [['--config', write('turn.json', { turn: { urls: ['turn:x'], secret: 'short' } })], 2, /16 caracteres/],
    [['--config', write('proxy.json', { trustedProxies: ['nope'] })], 2, /proxy/],
  ];
  for (const [args, status, message] of cases) {
    const r = spawnSync(process.execPath, [ENTRY, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, status, args.join(' '));
    assert.match(r.stderr, message, args.join(' '));
    assert.equal(r.stdout, '');
  }
  const svc = await startTestService();
  try {
    const r = spawnSync(process.execPath, [ENTRY, '--port', String(svc.port)], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /EADDRINUSE/);
  } finally { await svc.stop(); fs.rmSync(dir, { recursive: true }); }
});

test('--create-limit answers 429 past that many rooms per hour from one address', async () => {
  const svc = await startTestService({ args: ['--create-limit', '2'] });
  try {
    const create = () => fetch(`${svc.url}/api/rooms`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    assert.equal((await create()).status, 201);
    assert.equal((await create()).status, 201);
    const refused = await create();
    assert.equal(refused.status, 429);
    assert.ok((await refused.json()).error);
  } finally { await svc.stop(); }
});
