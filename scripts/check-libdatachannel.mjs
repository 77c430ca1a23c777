#!/usr/bin/env node
// Compiles (syntax only) every translation unit of the Linux build that sees the
// WebRTC interface against libdatachannel 0.24's real public headers instead of
// libs/rtc's, with the build's own flags, so that the peer code and the tests that do
// not exercise libs/rtc itself keep building with TZ_USE_LIBDATACHANNEL on the Windows
// build. libs/rtc and the tests of its internals are left out.
//
//   node scripts/check-libdatachannel.mjs [BUILD_DIR]
//
// Skips itself (one line, exit 0) when ../shared/sdk/libdatachannel/include is absent.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const build = resolve(process.argv[2] ?? join(root, 'build'));
const sdk = resolve(process.env.TZ_SDK_DIR ?? join(root, '..', 'shared', 'sdk'));
const headers = join(sdk, 'libdatachannel', 'include');
if (!existsSync(join(headers, 'rtc', 'rtc.hpp'))) {
  console.log(`check-libdatachannel: skipped, ${headers} is absent`);
  process.exit(0);
}

const ours = join(root, 'libs', 'rtc', 'include');
const internals = join(root, 'libs', 'rtc', 'src');
const entries = JSON.parse(readFileSync(join(build, 'compile_commands.json'), 'utf8'));

// The objects whose recorded header dependencies include libs/rtc's headers (from
// ninja's deps log); an object without a record is checked to be safe.
const seesRtc = new Map();
try {
  const deps = execFileSync('ninja', ['-C', build, '-t', 'deps'], { maxBuffer: 1 << 28 }).toString();
  let current = null;
  for (const line of deps.split('\n')) {
    const m = /^(\S.*?): #deps/.exec(line);
    if (m) {
      current = resolve(build, m[1]);
      seesRtc.set(current, false);
    } else if (current && resolve(build, line.trim()).startsWith(ours + '/')) {
      seesRtc.set(current, true);
    }
  }
} catch {
  // no deps log: every candidate is checked
}

const jobs = [];
for (const e of entries) {
  const cmd = e.command;
  if (!cmd.includes(`-I${ours} `) || cmd.includes(internals) || e.file.startsWith(join(root, 'tests', 'rtc'))) continue;
  const out = / -o (\S+)/.exec(cmd);
  const object = out ? resolve(e.directory, out[1]) : null;
  if (object && seesRtc.get(object) === false) continue;
  const check = cmd
    .replace(`-I${ours} `, `-I${headers} `)
    .replace(/ -o \S+/, '')
    .replace(/ -c /, ' -fsyntax-only ');
  jobs.push({ file: e.file, dir: e.directory, check });
}

let failed = 0;
let next = 0;
async function worker() {
  while (next < jobs.length) {
    const job = jobs[next++];
    await new Promise((done) => {
      const p = spawn('sh', ['-c', job.check], { cwd: job.dir, stdio: ['ignore', 'inherit', 'inherit'] });
      p.on('close', (code) => {
        if (code !== 0) {
          ++failed;
          console.error(`check-libdatachannel: ${job.file.replace(root + '/', '')} failed`);
        }
        done();
      });
    });
  }
}
await Promise.all([worker(), worker()]);
if (failed) process.exit(1);
console.log(`check-libdatachannel: ${jobs.length} sources compile against libdatachannel's headers`);
