// A TURN relay (Debian's coturn) of our own on the private namespace's address, with
// one long-term user, for tests that run inside scripts/netns-run.sh.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';

export const TURN_HOST = '198.18.0.1';
export const TURN_USER = 'tz';
export const TURN_PASSWORD = 'relaysecret';

// A UDP port free on the relay's address just now.
async function freePort() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, TURN_HOST, resolve));
  const port = socket.address().port;
  socket.close();
  return port;
}

// Waits (5 s at most) until coturn says it listens; returns what it has written so far and
// goes on collecting.
async function untilListening(child) {
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(), 5000);
    const onData = (data) => {
      output += data;
      if (/UDP listener opened|Total General servers/i.test(output)) { clearTimeout(timer); resolve(); }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('turnserver exited ' + code + ': ' + output)); });
  });
  return () => output;
}

export async function startTurnServer() {
  const port = await freePort();
  const child = spawn('turnserver', [
    '-n', `--listening-ip=${TURN_HOST}`, `--relay-ip=${TURN_HOST}`, `--listening-port=${port}`,
    '--min-port=40000', '--max-port=40999', '--lt-cred-mech', `--user=${TURN_USER}:${TURN_PASSWORD}`,
    '--realm=tz.test', '--no-tls', '--no-dtls', '--no-cli', '--no-tcp', '--log-file=stdout', '--simple-log',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  await untilListening(child);
  return {
    port,
    // What our side is given (libs/rtc reads credentials from the URL) and what a browser is given.
    senderUrl: `turn:${TURN_USER}:${TURN_PASSWORD}@${TURN_HOST}:${port}`,
    browserServer: { urls: `turn:${TURN_HOST}:${port}?transport=udp`, username: TURN_USER, credential: TURN_PASSWORD },
    stop: () => child.kill('SIGTERM'),
  };
}

// The same relay with coturn's time-limited credentials (use-auth-secret), configured
// from a file as the deployment does, so that the secret is in no command line.
export async function startTurnServerWithSecret(secret) {
  const fs = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-turn-'));
  const conf = path.join(dir, 'turnserver.conf');
  fs.writeFileSync(conf, [
    `listening-ip=${TURN_HOST}`, `relay-ip=${TURN_HOST}`, `listening-port=${port}`, 'min-port=41000', 'max-port=41999',
    'use-auth-secret', `static-auth-secret=${secret}`, 'realm=tz.test', 'fingerprint', 'no-tls', 'no-dtls', 'no-cli', 'no-tcp',
    'log-file=stdout', 'simple-log', 'verbose',
  ].join('\n') + '\n', { mode: 0o600 });
  const child = spawn('turnserver', ['-c', conf], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = await untilListening(child);
  return {
    port,
    url: `turn:${TURN_HOST}:${port}?transport=udp`,
    output,
    stop: () => { child.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); },
  };
}
