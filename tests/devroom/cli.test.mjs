// Starting devroom by hand: flags, environment, startup line and refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevroomProcess } from '../../tools/devroom/harness.js';

const ENTRY = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../tools/devroom/index.js');

async function iceOf(svc) {
  const room = await svc.createRoom();
  const res = await fetch(`${svc.url}/api/ice?code=${room.code}`);
  return (await res.json()).iceServers;
}

test('ICE servers come from repeated URLs with credentials, from a JSON file, or from the environment', async () => {
  let svc = await startDevroomProcess({
    args: ['--ice', 'stun:198.18.0.2:3478', '--ice', 'turn:198.18.0.2:3478?transport=udp,user,pa,ss'],
  });
  try {
    assert.deepEqual(await iceOf(svc), [
      { urls: 'stun:198.18.0.2:3478' },
      { urls: 'turn:198.18.0.2:3478?transport=udp', username: 'user', credential: 'pa,ss' },
    ]);
  } finally { await svc.stop(); }

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devroom-'));
  const file = path.join(dir, 'ice.json');
  const list = [{ urls: ['turn:198.18.0.2:3478?transport=udp', 'turn:198.18.0.2:3478?transport=tcp'], username: 'a', credential: 'b' }];
  fs.writeFileSync(file, JSON.stringify({ iceServers: list }));
  svc = await startDevroomProcess({ args: ['--ice', file] });
  try { assert.deepEqual(await iceOf(svc), list); } finally { await svc.stop(); fs.rmSync(dir, { recursive: true }); }

  svc = await startDevroomProcess({ env: { DEVROOM_ICE: 'stun:198.18.0.2:1 stun:198.18.0.2:2', DEVROOM_SITE_VERSION: '0.7.0' } });
  try {
    assert.deepEqual((await iceOf(svc)).map((s) => s.urls), ['stun:198.18.0.2:1', 'stun:198.18.0.2:2']);
    assert.deepEqual(await (await fetch(`${svc.url}/version.json`)).json(), { version: '0.7.0' });
  } finally { await svc.stop(); }
});

test('the admin token can be chosen and is printed on the startup line', async () => {
  const svc = await startDevroomProcess({ env: { DEVROOM_ADMIN_TOKEN: 'token-de-teste-1' } });
  try {
    assert.equal(svc.adminToken, 'token-de-teste-1');
    assert.match(svc.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.ok(svc.port > 0 && svc.port !== 8787);
    assert.ok(Array.isArray((await svc.admin('rooms')).rooms));
  } finally { await svc.stop(); }
  // A random token differs between starts.
  const a = await startDevroomProcess();
  const b = await startDevroomProcess();
  try { assert.notEqual(a.adminToken, b.adminToken); } finally { await a.stop(); await b.stop(); }
});

test('bad options and a busy port stop it with a message', async () => {
  const cases = [
    [['--bogus'], 2, /opção desconhecida/],
    [['--port', 'abc'], 2, /--port/],
    [['--ice', '/nonexistent/ice.json'], 2, /não foi possível ler/],
    [['--ice', '[{"url":"stun:x"}]'], 2, /urls/],
    [['--admin-token', 'curto'], 2, /8 caracteres/],
  ];
  for (const [args, status, message] of cases) {
    const r = spawnSync(process.execPath, [ENTRY, ...args], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, status, args.join(' '));
    assert.match(r.stderr, message);
    assert.equal(r.stdout, '');
  }
  const svc = await startDevroomProcess();
  try {
    const r = spawnSync(process.execPath, [ENTRY, '--port', String(svc.port)], { encoding: 'utf8', timeout: 10000 });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /EADDRINUSE/);
  } finally { await svc.stop(); }
});

test('--create-limit answers 429 past that many rooms per hour from one address', async () => {
  const svc = await startDevroomProcess({ args: ['--create-limit', '2'] });
  try {
    const create = () => fetch(`${svc.url}/api/rooms`, { method: 'POST', body: '{}' });
    assert.equal((await create()).status, 201);
    assert.equal((await create()).status, 201);
    const refused = await create();
    assert.equal(refused.status, 429);
    assert.ok((await refused.json()).error);
  } finally { await svc.stop(); }
});
