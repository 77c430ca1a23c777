// A TURN relay (Debian's coturn) of our own on the private namespace's address, with
// one long-term user, for tests that run inside scripts/netns-run.sh.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';

export const TURN_HOST = '198.18.0.1';
export const TURN_USER = 'tz';
export const TURN_PASSWORD = 'relaysecret';

export async function startTurnServer() {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, TURN_HOST, resolve));
  const port = socket.address().port;
  socket.close();
  const child = spawn('turnserver', [
    '-n', `--listening-ip=${TURN_HOST}`, `--relay-ip=${TURN_HOST}`, `--listening-port=${port}`,
    '--min-port=40000', '--max-port=40999', '--lt-cred-mech', `--user=${TURN_USER}:${TURN_PASSWORD}`,
    '--realm=tz.test', '--no-tls', '--no-dtls', '--no-cli', '--no-tcp', '--log-file=stdout', '--simple-log',
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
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
  return {
    port,
    // What our side is given (libs/rtc reads credentials from the URL) and what a browser is given.
    senderUrl: `turn:${TURN_USER}:${TURN_PASSWORD}@${TURN_HOST}:${port}`,
    browserServer: { urls: `turn:${TURN_HOST}:${port}?transport=udp`, username: TURN_USER, credential: TURN_PASSWORD },
    stop: () => child.kill('SIGTERM'),
  };
}
