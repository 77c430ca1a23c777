// Small pieces of the HTTP side: answers, bodies, request targets and origins.
export class HttpError extends Error {
  constructor(status, text, headers = {}) { super(text); this.status = status; this.headers = headers; }
}

export function sendJson(res, status, body, headers = {}) {
  const t = JSON.stringify(body);
  const h = {
    'Content-Type': 'application/json; charset=utf-8',
    'Content-Length': Buffer.byteLength(t),
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  };
  if (status === 413 || status === 503) h.Connection = 'close';
  res.writeHead(status, h);
  res.end(t);
}

export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(new HttpError(413, 'pedido grande demais'));
      return;
    }
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        // Answer now and throw the rest away; the connection closes after the answer.
        req.removeAllListeners('data');
        req.resume();
        reject(new HttpError(413, 'pedido grande demais'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export async function readJsonObject(req, limit) {
  const t = await readBody(req, limit);
  if (t.trim() === '') return {};
  let value;
  try { value = JSON.parse(t); } catch { throw new HttpError(400, 'pedido inválido (JSON)'); }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, 'pedido inválido (esperado um objeto JSON)');
  }
  return value;
}

// "/path?query" split without URL parsing, which throws on targets like "//[".
export function splitTarget(target) {
  const t = typeof target === 'string' ? target : '';
  if (!t.startsWith('/') || t.length > 8192) return null;
  const q = t.indexOf('?');
  const pathname = q < 0 ? t : t.slice(0, q);
  const query = new URLSearchParams(q < 0 ? '' : t.slice(q + 1));
  return { pathname, query };
}

// A browser's request from a page of another site is refused; requests without Origin
// (the app, scripts) are not browsers' and pass.
export function originAllowed(req, config) {
  const origin = req.headers.origin;
  if (origin === undefined) return true;
  if (typeof origin !== 'string' || origin === 'null') return false;
  if (config.allowedOrigins.includes(origin)) return true;
  if (config.publicUrl && origin === new URL(config.publicUrl).origin) return true;
  let host;
  try { host = new URL(origin).host; } catch { return false; }
  return typeof req.headers.host === 'string' && host === req.headers.host;
}

export function isJson(req) {
  const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  return type === 'application/json';
}
