// The client's address: the socket's peer, or, when that peer is a trusted proxy, the
// nearest address in X-Forwarded-For that is not a trusted proxy itself.
import net from 'node:net';

export function normalizeAddress(text) {
  let a = String(text ?? '').trim();
  if (a.startsWith('[') && a.endsWith(']')) a = a.slice(1, -1);
  if (/^::ffff:\d+\.\d+\.\d+\.\d+$/i.test(a)) a = a.slice(7);
  return a;
}

// "10.0.0.0/8", "::1", "127.0.0.1" -> a BlockList; throws on a bad entry.
export function makeProxyList(entries) {
  const list = new net.BlockList();
  for (const entry of entries ?? []) {
    const [addr, bits] = String(entry).split('/');
    const a = normalizeAddress(addr);
    const type = net.isIPv4(a) ? 'ipv4' : net.isIPv6(a) ? 'ipv6' : null;
    if (!type) throw new Error(`endereço de proxy inválido: ${entry}`);
    if (bits === undefined) list.addAddress(a, type);
    else {
      const prefix = Number(bits);
      if (!Number.isInteger(prefix) || prefix < 0 || prefix > (type === 'ipv4' ? 32 : 128)) {
        throw new Error(`prefixo inválido: ${entry}`);
      }
      list.addSubnet(a, prefix, type);
    }
  }
  return list;
}

function isTrusted(list, a) {
  if (net.isIPv4(a)) return list.check(a, 'ipv4');
  if (net.isIPv6(a)) return list.check(a, 'ipv6');
  return false;
}

export function clientAddress(req, proxies) {
  const peer = normalizeAddress(req.socket?.remoteAddress);
  if (!proxies || !isTrusted(proxies, peer)) return peer;
  const header = req.headers['x-forwarded-for'];
  if (typeof header !== 'string' || header === '') return peer;
  const hops = header.split(',').map(normalizeAddress);
  for (let i = hops.length - 1; i >= 0; i--) {
    const hop = hops[i];
    if (!net.isIP(hop)) return peer; // a garbled chain: the proxy is all we know
    if (!isTrusted(proxies, hop)) return hop;
  }
  return hops[0];
}

export function peerIsTrusted(socket, proxies) {
  return Boolean(proxies) && isTrusted(proxies, normalizeAddress(socket.remoteAddress));
}
