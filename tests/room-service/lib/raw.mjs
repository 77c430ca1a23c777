// Raw sockets for the hostile cases: requests written byte by byte, and a WebSocket
// client that completes the handshake by hand and then may stop reading.
import fs from 'node:fs';
import net from 'node:net';
import crypto from 'node:crypto';

export function connectRaw(port, { localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', localAddress }, () => resolve(socket));
    socket.once('error', reject);
  });
}

// Resolves with what the server sent once it closed the socket, or null if it had not
// within `ms` while `trickle` kept writing.
export function closedWithin(socket, ms) {
  return new Promise((resolve) => {
    let got = '';
    socket.on('data', (d) => { got += d; });
    const timer = setTimeout(() => resolve(null), ms);
    socket.on('close', () => { clearTimeout(timer); resolve(got); });
    socket.on('error', () => {});
  });
}

// One masked client text frame.
export function textFrame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  let header;
  if (payload.length < 126) header = Buffer.from([0x81, 0x80 | payload.length]);
  else if (payload.length < 65536) { header = Buffer.alloc(4); header[0] = 0x81; header[1] = 0x80 | 126; header.writeUInt16BE(payload.length, 2); }
  else throw new Error('frame too large for this helper');
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([header, mask, masked]);
}

// A WebSocket upgrade written by hand; resolves with the socket after the 101 (and
// whatever else arrived with it).
export async function rawWebSocket(port, code, { localAddress } = {}) {
  const socket = await connectRaw(port, { localAddress });
  const key = crypto.randomBytes(16).toString('base64');
  socket.write(`GET /ws?code=${code} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
    + `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  await new Promise((resolve, reject) => {
    let got = '';
    const onData = (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) {
        socket.off('data', onData);
        if (got.startsWith('HTTP/1.1 101')) resolve(); else reject(new Error(got.split('\r\n')[0]));
      }
    };
    socket.on('data', onData);
  });
  return socket;
}

export function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
}
