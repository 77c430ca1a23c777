// Helpers for tests that need a room service: start it as a child process on a free
// port (test mode, with its controls, unless asked otherwise), drive the test
// controls, and talk signaling with plain clients.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

export { WebSocket };

export const ENTRY = path.join(path.dirname(fileURLToPath(import.meta.url)), 'index.js');

// mode: 'test' or 'production'; config: an object written to a configuration file;
// ice: ICE servers handed over through the environment (they may hold credentials).
export async function startRoomServiceProcess({ mode = 'test', args = [], env = {}, config, ice, timeoutMs = 10000 } = {}) {
  const token = crypto.randomBytes(32).toString('base64url');
  const argv = [ENTRY, '--mode', mode, '--port', '0'];
  let dir = null;
  if (config) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-room-service-'));
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config), { mode: 0o600 });
    argv.push('--config', path.join(dir, 'config.json'));
  }
  argv.push(...args);
  const childEnv = { ...process.env, ROOM_SERVICE_TEST_TOKEN: token, ...env };
  if (ice) childEnv.ROOM_SERVICE_ICE = JSON.stringify(ice);
  const child = spawn(process.execPath, argv, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  const lines = [];
  child.stderr.on('data', (d) => { stderr += d; });
  let partial = '';
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the room service did not start: ${stderr}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      partial += d;
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        lines.push(line);
        let event = null;
        try { event = JSON.parse(line); } catch { /* not ours */ }
        if (event?.event === 'listening') { clearTimeout(timer); resolve(event); }
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the room service exited ${code}: ${stderr}`)); });
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const url = first.url;
  const service = {
    url,
    wsUrl: url.replace(/^http/, 'ws'),
    port: Number(new URL(url).port),
    controlsUrl: first.controls ?? '',
    testToken: token,
    child,
    exited,
    lines,
    events: () => lines.map((l) => { try { return JSON.parse(l); } catch { return null; } }).filter(Boolean),
    stderr: () => stderr,
    // A test control (test mode): GET without a body, POST with one.
    async admin(action, body) {
      const res = await fetch(`${service.controlsUrl}/control/${action}`, {
        method: body === undefined ? 'GET' : 'POST',
        headers: { 'X-Test-Token': token, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const json = await res.json();
      if (!res.ok) throw new Error(`control ${action}: HTTP ${res.status} ${json.error}`);
      return json;
    },
    async room(code) { return service.admin(`rooms/${code}`); },
    async createRoom(password, headers = {}) {
      const res = await fetch(`${url}/api/rooms`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify(password === undefined ? {} : { password }),
      });
      if (res.status !== 201) throw new Error(`create room: HTTP ${res.status}`);
      return res.json();
    },
    // SIGTERM: the service drains (sockets closed with 1001) and exits.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
  return service;
}

export function startTestService(options = {}) {
  return startRoomServiceProcess({ ...options, mode: 'test' });
}

// A signaling participant that queues what it receives.
export class TestClient {
  static async connect(wsUrl, code, { token, expectOpen = true, headers, localAddress } = {}) {
    const c = new TestClient();
    let target = `${wsUrl}/ws?code=${encodeURIComponent(code)}`;
    if (token) target += `&token=${encodeURIComponent(token)}`;
    c.ws = new WebSocket(target, { headers, localAddress });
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
