#!/usr/bin/env node
// Local room service for development and tests. The first line on stdout is
//   devroom listening http://HOST:PORT admin-token=TOKEN
// so a test can start it on port 0 and learn where it is.
import { startDevroom } from './lib/server.js';
import { parseConfig, ConfigError, USAGE } from './lib/config.js';

let opts;
try {
  opts = parseConfig(process.argv.slice(2), process.env);
} catch (err) {
  if (!(err instanceof ConfigError)) throw err;
  process.stderr.write(`devroom: ${err.message}\n${USAGE}\n`);
  process.exit(2);
}
if (opts.help) {
  process.stdout.write(`${USAGE}\n`);
  process.exit(0);
}

let service;
try {
  service = await startDevroom(opts);
} catch (err) {
  process.stderr.write(`devroom: não foi possível escutar em ${opts.host}:${opts.port} (${err.code ?? err.message})\n`);
  process.exit(1);
}
process.stdout.write(`devroom listening ${service.url} admin-token=${service.adminToken}\n`);

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await service.close();
  process.exit(0);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
