// The room service's companions for tests: a Redis and an nginx of their own on free
// loopback ports, in temporary folders, stopped by their stop().
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export async function freePort(host = '127.0.0.1') {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, host, resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function waitForPort(port, host, child, what) {
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`${what} exited ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, host, () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${host}:${port}`);
}

function stopper(child, dir) {
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
    fs.rmSync(dir, { recursive: true, force: true });
  };
}

// Redis without persistence, with a password (as the deployment has one).
export async function startRedis({ host = '127.0.0.1' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-redis-'));
  const port = await freePort(host);
  const password = 'redis-test-password-1234';
  fs.writeFileSync(path.join(dir, 'redis.conf'), [
    `bind ${host}`, `port ${port}`, 'save ""', 'appendonly no', `dir ${dir}`, `requirepass ${password}`, 'loglevel warning',
  ].join('\n') + '\n', { mode: 0o600 });
  const child = spawn('redis-server', [path.join(dir, 'redis.conf')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  try { await waitForPort(port, host, child, 'redis-server'); } catch (e) { e.message += `: ${output}`; throw e; }
  return { port, url: `redis://:${password}@${host}:${port}`, stop: stopper(child, dir), output: () => output };
}

// A self-signed CA and a certificate for `names` (DNS or IP) signed by it.
export function makeCertificate(dir, names = ['127.0.0.1']) {
  const run = (args) => {
    const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`openssl ${args[0]}: ${r.stderr}`);
  };
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Tavik Zeraro test CA', '-keyout', 'ca.key', '-out', 'ca.pem']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', `/CN=${names[0]}`,
    '-keyout', 'server.key', '-out', 'server.csr']);
  const san = names.map((n) => (net.isIP(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'ext.cnf', '-out', 'server.pem']);
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

// nginx in front of `upstreams` (["127.0.0.1:PORT", ...]) with the deployment's site
// settings: TLS when `tls` ({cert, key}), WebSocket upgrades, the client's address in
// X-Forwarded-For, an access log without query strings.
export async function startNginx({ upstreams, host = '127.0.0.1', tls = null }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-nginx-'));
  const port = await freePort(host);
  for (const d of ['client', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) fs.mkdirSync(path.join(dir, d));
  const user = process.getuid?.() === 0 ? 'user root;\n' : '';
  const conf = `${user}daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 4096; }
http {
  client_body_temp_path ${dir}/client;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../deploy/nginx/room-service-common.conf')};
  upstream room_service {
    ${upstreams.map((u) => `server ${u} max_fails=0;`).join('\n    ')}
  }
  access_log ${dir}/access.log room_service;
  server {
    listen ${host}:${port}${tls ? ' ssl' : ''};
    ${tls ? `ssl_certificate ${tls.cert};\n    ssl_certificate_key ${tls.key};` : ''}
    include ${path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../../deploy/nginx/room-service-locations.conf')};
  }
}
`;
  fs.writeFileSync(path.join(dir, 'nginx.conf'), conf);
  const child = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  try { await waitForPort(port, host, child, 'nginx'); } catch (e) { e.message += `: ${output} ${fs.existsSync(path.join(dir, 'error.log')) ? fs.readFileSync(path.join(dir, 'error.log'), 'utf8') : ''}`; throw e; }
  return {
    port,
    url: `${tls ? 'https' : 'http'}://${host}:${port}`,
    accessLog: () => (fs.existsSync(path.join(dir, 'access.log')) ? fs.readFileSync(path.join(dir, 'access.log'), 'utf8') : ''),
    stop: stopper(child, dir),
  };
}
