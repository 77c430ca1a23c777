#!/usr/bin/env node
// The room service. Production mode by default; `--mode test` adds the test controls
// on a loopback port of their own. Every event is one JSON line on stdout; the first is
//   {"event":"listening","url":"http://HOST:PORT","mode":"...",...}
import { startRoomService } from './lib/server.js';
import { parseConfig, ConfigError, USAGE } from './lib/config.js';
import { hashPassword } from './lib/secrets.js';
import { makeLogger } from './lib/log.js';

if (process.argv[2] === 'hash-password') {
  // The password comes on standard input, never on the command line.
  let input = '';
  process.stdin.setEncoding('utf8');
  for await (const chunk of process.stdin) input += chunk;
  const password = input.replace(/\r?\n$/, '');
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
