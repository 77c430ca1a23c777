// The Linux program's --help and --version: printed at once, exit 0, with no display,
// with a display that cannot be reached, and without touching the data folder.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sender = process.env.TZ_SENDER;
assert.ok(sender, 'TZ_SENDER names the program');

function run(args, display) {
  const home = mkdtempSync(join(tmpdir(), 'tz-cli-'));
  const env = { ...process.env, XDG_CONFIG_HOME: home, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (display !== undefined) env.DISPLAY = display;
  try {
    const r = spawnSync(sender, args, { env, encoding: 'utf8', timeout: 20000 });
    return { status: r.status, stdout: r.stdout, stderr: r.stderr, written: readdirSync(home) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

import { startXvfb } from '../e2e/lib/window.mjs';

// A reachable display too: the answer must come without a window opening there.
let xvfb;
before(async () => {
  xvfb = await startXvfb();
});
after(async () => {
  await xvfb?.stop();
});

const displays = [
  ['no display', () => undefined],
  ['an unreachable display', () => ':97'],
  ['a display', () => xvfb.display],
];

for (const [what, display] of displays) {
  test(`--help with ${what}: the options, one line each`, () => {
    const r = run(['--help'], display());
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.trimEnd().split('\n');
    assert.equal(lines[0], 'Uso: vazezizidar [opções]');
    for (const option of ['--server', '--site', '--name', '--join', '--password', '--capture', '--audio',
      '--autostart', '--test-loss', '--encoder', '--nvenc', '--headless', '--help', '--version']) {
      const mine = lines.filter((l) => l.startsWith(`  ${option} `));
      assert.equal(mine.length, 1, `${option}: ${r.stdout}`);
      assert.match(mine[0], /^ {2}--\S+( \S+)? +\S.*\S$/, 'the option, then what it does');
    }
    assert.equal(r.stderr, '');
    assert.deepEqual(r.written, [], 'nothing written to the data folder');
  });

  test(`--version with ${what}: the version`, () => {
    const r = run(['--version'], display());
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, 'Tavik Zeraro 0.6.2\n');
    assert.deepEqual(r.written, []);
  });
}

test('--help wins over the other options and starts nothing', () => {
  const r = run(['--autostart', '--headless', '--help', '--server', 'http://127.0.0.1:1'], undefined);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /^Uso: vazezizidar/);
  assert.doesNotMatch(r.stdout, /Estado:|Link da sala/);
});
