// Helpers for tests that need a room service: start devroom as a child process on a
// free port, drive its test controls, and talk signaling with plain clients.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

export { WebSocket };

const ENTRY = path.join(path.dirname(fileURLToPath(import.meta.url)), 'index.js');
export const STARTUP_LINE = /^devroom listening (http:\/\/\S+) admin-token=(\S+)$/;

export async function startDevroomProcess({ args = [], env = {}, timeoutMs = 10000 } = {}) {
  const child = spawn(process.execPath, [ENTRY, '--port', '0', ...args], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const first = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`devroom did not start: ${stderr}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); resolve(out.slice(0, nl)); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`devroom exited ${code}: ${stderr}`)); });
  });
  const m = STARTUP_LINE.exec(first);
  if (!m) { child.kill(); throw new Error(`unexpected startup line: ${first}`); }
  const url = m[1];
  const adminToken = m[2];
  const service = {
    url,
    wsUrl: url.replace(/^http/, 'ws'),
    port: Number(new URL(url).port),
    adminToken,
    child,
    stderr: () => stderr,
    async admin(action, body) {
      const res = await fetch(`${url}/admin/api/${action}`, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { 'X-Admin-Token': adminToken, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const json = await res.json();
      if (!res.ok) throw new Error(`admin ${action}: HTTP ${res.status} ${json.error}`);
      return json;
    },
    async room(code) { return service.admin(`rooms/${code}`); },
    async createRoom(password) {
      const res = await fetch(`${url}/api/rooms`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(password === undefined ? {} : { password }),
      });
      if (res.status !== 201) throw new Error(`create room: HTTP ${res.status}`);
      return res.json();
    },
    stop() {
      if (child.exitCode !== null) return Promise.resolve();
      return new Promise((resolve) => {
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      });
    },
  };
  return service;
}

// A signaling participant that queues what it receives.
export class TestClient {
  static async connect(wsUrl, code, { token, expectOpen = true } = {}) {
    const c = new TestClient();
    let target = `${wsUrl}/ws?code=${encodeURIComponent(code)}`;
    if (token) target += `&token=${encodeURIComponent(token)}`;
    c.ws = new WebSocket(target);
    c.ws.on('message', (data) => {
      const text = data.toString('utf8');
      let msg;
      try { msg = JSON.parse(text); } catch { msg = { t: '<invalid>', text }; }
      msg.raw = text;
      c.queue.push(msg);
      c.wake();
    });
    c.closed = new Promise((resolve) => c.ws.on('close', (code, reason) => {
      c.closeInfo = { code, reason: reason.toString() };
      c.wake();
      resolve(c.closeInfo);
    }));
    c.ws.on('error', (err) => { c.error = err; c.wake(); });
    if (expectOpen) {
      await new Promise((resolve, reject) => {
        c.ws.once('open', resolve);
        c.ws.once('error', reject);
        c.ws.once('unexpected-response', (req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
      });
    }
    return c;
  }

  constructor() {
    this.queue = [];
    this.waiters = [];
    this.closeInfo = null;
  }

  wake() { for (const w of this.waiters.splice(0)) w(); }

  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }

  // Resolves with the next message of type t (for which `where` holds, when given),
  // skipping others unless strict; rejects after the time-out.
  async next(t, { timeoutMs = 5000, strict = false, where = () => true } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = this.queue.findIndex((m) => m.t === t && where(m));
      if (i >= 0 && (!strict || i === 0)) return this.queue.splice(i, 1)[0];
      if (strict && this.queue.length > 0) {
        throw new Error(`expected ${t}, got ${this.queue[0].raw}`);
      }
      const left = deadline - Date.now();
      if (left <= 0 || (this.closeInfo && i < 0)) {
        throw new Error(`no ${t} message (queue: ${this.queue.map((m) => m.t).join(',')}; closed: ${JSON.stringify(this.closeInfo)})`);
      }
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
  }

  // Waits a little and returns what arrived meanwhile (empties the queue).
  async drain(ms = 200) {
    await new Promise((r) => setTimeout(r, ms));
    return this.queue.splice(0);
  }

  async hello(fields) {
    this.send({ t: 'hello', v: 2, ...fields });
    const welcome = await this.next('welcome');
    this.id = welcome.id;
    return welcome;
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}
