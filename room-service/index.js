#!/usr/bin/env node
// The room service. Production mode by default; `--mode test` adds the test controls
// on a loopback port of their own. Every event is one JSON line on stdout; the first is
//   {"event":"listening","url":"http://HOST:PORT","mode":"...",...}
import { startRoomService } from './lib/server.js';
import { parseConfig, ConfigError, USAGE } from './lib/config.js';
import { hashPassword } from './lib/secrets.js';
import { makeLogger } from './lib/log.js';

// The panel's password from the keyboard (not echoed) or from a pipe.
async function readPassword() {
  if (!process.stdin.isTTY) {
    let input = '';
    process.stdin.setEncoding('utf8');
    for await (const chunk of process.stdin) input += chunk;
    return input.replace(/\r?\n$/, '');
  }
  process.stderr.write('Senha do painel: ');
  process.stdin.setRawMode(true);
  process.stdin.setEncoding('utf8');
  let password = '';
  for await (const chunk of process.stdin) {
    for (const ch of chunk) {
      if (ch === '\r' || ch === '\n') {
        process.stdin.setRawMode(false);
        process.stderr.write('\n');
        return password;
      }
      if (ch === '\u0003') { process.stdin.setRawMode(false); process.stderr.write('\n'); process.exit(130); }
      if (ch === '\u007f' || ch === '\b') password = [...password].slice(0, -1).join('');
      else password += ch;
    }
  }
  return password;
}

if (process.argv[2] === 'hash-password') {
  // The password never goes on the command line.
  const password = await readPassword();
  if ([...password].length < 8) {
    process.stderr.write('room-service: a senha do painel precisa ter pelo menos 8 caracteres\n');
    process.exit(2);
  }
  process.stdout.write(`${await hashPassword(password)}\n`);
  process.exit(0);
}

let config;
try {
  config = parseConfig(process.argv.slice(2), process.env);
} catch (err) {
  if (!(err instanceof ConfigError)) throw err;
  process.stderr.write(`room-service: ${err.message}\n${USAGE}\n`);
  process.exit(2);
}
if (config.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}

const log = makeLogger({ instance: config.instance });
let service;
try {
  service = await startRoomService(config, { log });
} catch (err) {
  process.stderr.write(`room-service: não foi possível começar em ${config.host}:${config.port} (${err.code ?? err.message})\n`);
  process.exit(1);
}
log('listening', {
  url: service.url, mode: config.mode, store: config.redis ? 'redis' : 'memory',
  ...(service.controlsUrl ? { controls: service.controlsUrl } : {}),
});

let stopping = false;
async function stop(signal) {
  if (stopping) return;
  stopping = true;
  log('service.stopping', { signal });
  try { await service.close(); } finally { process.exit(0); }
}
process.on('SIGINT', () => stop('SIGINT'));
process.on('SIGTERM', () => stop('SIGTERM'));
