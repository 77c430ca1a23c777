// The viewer page: joins a room as "web", answers each sender's offer, shows one tile
// per sender and tells each sender which quality and sound it wants.
// Link: /#CODE&self=..&key=..&name=..  (name= joins at once, without the form)

const CODE_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
const PING_MS = 30000;
const STATS_MS = 1000;
const MAX_BACKOFF_MS = 8000;

const $ = (id) => document.getElementById(id);

function normalizeCode(text) {
  const upper = String(text ?? '').trim().toUpperCase();
  if (upper.length !== 6 || [...upper].some((ch) => !CODE_ALPHABET.includes(ch))) return null;
  return upper;
}

function parseFragment() {
  const parts = location.hash.replace(/^#/, '').split('&');
  const out = { code: '', self: '', key: '', name: '' };
  for (const [i, part] of parts.entries()) {
    const eq = part.indexOf('=');
    if (eq < 0) { if (i === 0) out.code = decodeURIComponent(part); continue; }
    const name = part.slice(0, eq);
    let value = part.slice(eq + 1);
    try { value = decodeURIComponent(value.replace(/\+/g, ' ')); } catch { /* kept as written */ }
    if (name in out && name !== 'code') out[name] = value;
  }
  return out;
}

const fragment = parseFragment();

// This tab's identity for the room service (kept across reloads of the tab, not shared
// with other tabs), so that a removal keeps this tab out rather than everyone here.
function tabId() {
  let id = sessionStorage.getItem('tz.viewer.tab');
  if (!id) {
    id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
    sessionStorage.setItem('tz.viewer.tab', id);
  }
  return id;
}
const view = {
  phase: 'join', // join, checking, connecting, in-room, reconnecting, ended
  code: normalizeCode(fragment.code) ?? '',
  self: fragment.self,
  key: fragment.key,
  name: fragment.name || localStorage.getItem('tz.viewer.name') || 'Visitante',
  myId: '',
  iceServers: [],
  end: null, // { t, by, text }
  ownSenders: new Set(),
  senders: new Map(), // id -> Sender
  enlarged: null,
  ws: null,
  backoff: 1000,
  pingTimer: 0,
  retryTimer: 0,
};

// ---------- screens ----------

function setStatus(text) { $('status').textContent = text; }

function showJoin({ error = '', password = false, editCode = false } = {}) {
  view.phase = 'join';
  $('message').hidden = true;
  $('stage').hidden = true;
  $('join').hidden = false;
  $('join-title').textContent = view.code ? `Assistir à sala ${view.code}` : 'Assistir a uma sala';
  $('code-row').hidden = Boolean(view.code) && !editCode;
  $('code-input').value = view.code;
  $('name-input').value = view.name;
  $('password-row').hidden = !password;
  $('join-error').textContent = error;
  $('join-button').disabled = false;
  setStatus('');
  const focus = password ? $('password-input') : ($('code-row').hidden ? $('name-input') : $('code-input'));
  focus.focus();
}

function showMessage(text, button = 'Entrar de novo') {
  $('join').hidden = true;
  $('stage').hidden = true;
  $('message').hidden = false;
  $('message-text').textContent = text;
  $('message-button').textContent = button;
  $('message-button').hidden = !button;
}

function showStage() {
  $('join').hidden = true;
  $('message').hidden = true;
  $('stage').hidden = false;
}

$('room-label').textContent = view.code ? `Sala ${view.code}` : '';

// ---------- joining ----------

async function requestJson(url, init) {
  const res = await fetch(url, init);
  let body = {};
  try { body = await res.json(); } catch { /* not JSON */ }
  return { status: res.status, body: body && typeof body === 'object' ? body : {} };
}

async function join(password) {
  view.phase = 'checking';
  $('join-button').disabled = true;
  $('join-error').textContent = '';
  setStatus('Entrando…');
  try {
    if (password) {
      const r = await requestJson('/api/rooms/unlock', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: view.code, password }),
      });
      if (r.status === 401) return showJoin({ error: 'Senha errada.', password: true });
      if (r.status === 429) return showJoin({ error: 'Muitas senhas erradas; tente de novo daqui a 15 minutos.', password: true });
      if (r.status === 404) return showJoin({ error: 'Sala não encontrada (código errado ou sala já encerrada).', editCode: true });
      if (r.status !== 200) return showJoin({ error: `O servidor respondeu HTTP ${r.status}.`, password: true });
      view.key = typeof r.body.key === 'string' ? r.body.key : '';
    }
    const headers = view.key ? { 'X-Room-Key': view.key } : {};
    const r = await requestJson(`/api/ice?code=${view.code}`, { headers });
    if (r.status === 401) {
      view.key = '';
      return showJoin({ error: password ? 'Senha errada.' : 'Esta sala tem senha.', password: true });
    }
    if (r.status === 404) return showJoin({ error: 'Sala não encontrada (código errado ou sala já encerrada).', editCode: true });
    if (r.status !== 200) return showJoin({ error: `O servidor respondeu HTTP ${r.status}. Tente de novo em instantes.` });
    view.iceServers = Array.isArray(r.body.iceServers) ? r.body.iceServers : [];
  } catch {
    return showJoin({ error: 'Sem conexão com o servidor.' });
  }
  view.end = null;
  view.backoff = 1000;
  showStage();
  connect();
}

$('join-form').addEventListener('submit', (e) => {
  e.preventDefault();
  if (view.phase !== 'join') return;
  if (!$('code-row').hidden) {
    const code = normalizeCode($('code-input').value);
    if (!code) { $('join-error').textContent = 'Código inválido: são 6 letras e números.'; return; }
    if (code !== view.code) view.key = ''; // the link's key was for another room
    view.code = code;
    $('room-label').textContent = `Sala ${code}`;
    // The address bar then holds the room link, to reload or share.
    history.replaceState(null, '', `#${code}`);
  }
  view.name = $('name-input').value.trim() || 'Visitante';
  localStorage.setItem('tz.viewer.name', view.name);
  const password = $('password-row').hidden ? '' : $('password-input').value;
  if (!$('password-row').hidden && [...password].length < 4) {
    $('join-error').textContent = 'Digite a senha da sala.';
    return;
  }
  $('password-input').value = '';
  join(password);
});

$('message-button').addEventListener('click', () => {
  view.end = null;
  showJoin();
});

// ---------- signaling ----------

function send(obj) {
  if (view.ws && view.ws.readyState === WebSocket.OPEN) view.ws.send(JSON.stringify(obj));
}

function connect() {
  clearTimeout(view.retryTimer);
  view.phase = view.phase === 'reconnecting' ? 'reconnecting' : 'connecting';
  setStatus(view.phase === 'reconnecting' ? 'Conexão perdida; reconectando…' : 'Conectando…');
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/ws?code=${view.code}`);
  view.ws = ws;
  ws.onopen = () => {
    const hello = { t: 'hello', v: 2, kind: 'web', name: view.name, tab: tabId() };
    if (view.self) hello.self = view.self;
    if (view.key) hello.key = view.key;
    ws.send(JSON.stringify(hello));
    clearInterval(view.pingTimer);
    view.pingTimer = setInterval(() => send({ t: 'ping' }), PING_MS);
  };
  ws.onmessage = (e) => {
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (!msg || typeof msg !== 'object' || view.ws !== ws) return;
    // JSON.parse reads 2.0 as 2; the protocol wants the integer 2 as written.
    if (msg.t === 'welcome' && !/"v"\s*:\s*2(?![.\deE])/.test(e.data)) msg.v = String(msg.v);
    try { onMessage(msg); } catch (err) { console.error('viewer:', err); }
  };
  ws.onclose = (e) => {
    if (view.ws !== ws) return;
    clearInterval(view.pingTimer);
    view.ws = null;
    dropAllSenders();
    if (view.end || view.phase === 'join') return;
    view.phase = 'reconnecting';
    if (e.code === 1001) {
      // The service is restarting and another instance takes over: back at once,
      // spread a little so every viewer does not arrive in the same instant.
      setStatus('Reconectando…');
      view.retryTimer = setTimeout(connect, 100 + Math.random() * 300);
      return;
    }
    setStatus(`Conexão perdida; nova tentativa em ${Math.round(view.backoff / 1000)} s…`);
    view.retryTimer = setTimeout(connect, view.backoff);
    view.backoff = Math.min(view.backoff * 2, MAX_BACKOFF_MS);
  };
}

const END_TEXTS = {
  closed: (by) => (by === 'admin' ? 'O administrador encerrou a sala.' : 'A sala foi encerrada.'),
  kicked: (by) => (by === 'admin' ? 'O administrador removeu você da sala.' : 'O dono da sala removeu você.'),
  full: () => 'A sala está cheia.',
  locked: () => 'A sala pediu a senha.',
  version: () => 'Esta página usa outra versão do protocolo da sala. Recarregue a página.',
};

function endRoom(t, by) {
  const text = END_TEXTS[t](by);
  view.end = { t, by: typeof by === 'string' ? by : '', text };
  view.phase = 'ended';
  const ws = view.ws;
  view.ws = null;
  clearInterval(view.pingTimer);
  dropAllSenders();
  if (ws) ws.close(1000);
  setStatus('');
  if (t === 'locked') {
    view.key = '';
    showJoin({ error: `${text} Digite a senha para entrar de novo.`, password: true });
    view.phase = 'join';
    return;
  }
  // A closed room or a removal is final for this tab.
  showMessage(text, t === 'closed' || t === 'kicked' ? '' : 'Entrar de novo');
}

function onMessage(msg) {
  switch (msg.t) {
    case 'welcome':
      if (msg.v !== 2 || !Number.isInteger(msg.v)) { endRoom('version'); return; }
      view.myId = String(msg.id ?? '');
      view.phase = 'in-room';
      view.backoff = 1000;
      setStatus(`Na sala como ${view.name}`);
      break;
    case 'pub': if (typeof msg.id === 'string' && msg.id) addSender(msg.id, msg.name, msg.own === true); break;
    case 'unpub': removeSender(msg.id, 'unpub'); break;
    case 'offer': onOffer(msg); break;
    case 'cand': onCandidate(msg); break;
    case 'aud': {
      const s = view.senders.get(msg.from);
      if (s) { s.soundOffered = msg.on === true; updateTile(s); sendWish(s); }
      break;
    }
    case 'closed': case 'kicked': case 'full': case 'locked':
      endRoom(msg.t, msg.by);
      break;
    default: break; // pong and anything new
  }
}

// ---------- senders ----------

class Sender {
  constructor(id, name) {
    this.id = id;
    this.name = name;
    this.pc = null;
    this.chain = Promise.resolve();
    this.stream = new MediaStream();
    this.offers = 0;
    this.soundOffered = false;
    this.soundOn = false;
    this.forcedWish = null; // { q, h } from the test hook
    this.lastSentWish = null;
    this.stats = emptyStats();
    this.gone = null;
    this.tile = makeTile(this);
  }
}

function emptyStats() {
  return {
    connectionState: 'new', iceConnectionState: 'new', framesDecoded: 0, framesReceived: 0, codec: '',
    width: 0, height: 0, audioPackets: 0, audioSamples: 0, route: '',
  };
}

function addSender(id, name, own) {
  if (id === view.myId) return;
  if (own) {
    view.ownSenders.add(id);
    $('own-note').hidden = false;
    return;
  }
  let s = view.senders.get(id);
  if (s && !s.gone) { s.name = String(name ?? ''); updateTile(s); return; }
  s = new Sender(id, typeof name === 'string' && name ? name : 'Sem nome');
  view.senders.set(id, s);
  $('grid').append(s.tile.root);
  layout();
}

function removeSender(id, reason) {
  if (view.ownSenders.delete(id)) { $('own-note').hidden = view.ownSenders.size === 0; return; }
  const s = view.senders.get(id);
  if (!s || s.gone) return;
  s.gone = reason;
  closePeer(s);
  s.tile.root.remove();
  if (view.enlarged === id) view.enlarged = null;
  layout();
}

function dropAllSenders() {
  for (const id of [...view.senders.keys()]) removeSender(id, 'disconnected');
  view.ownSenders.clear();
  $('own-note').hidden = true;
}

function liveSenders() { return [...view.senders.values()].filter((s) => !s.gone); }

function closePeer(s) {
  if (!s.pc) return;
  s.pc.ontrack = s.pc.onicecandidate = s.pc.onconnectionstatechange = s.pc.oniceconnectionstatechange = null;
  s.pc.close();
  s.pc = null;
  for (const track of s.stream.getTracks()) s.stream.removeTrack(track);
}

function onOffer(msg) {
  const s = view.senders.get(msg.from);
  if (!s || s.gone || typeof msg.sdp !== 'string') return;
  // A new offer from the same sender (it reconnected) replaces the old connection.
  closePeer(s);
  s.offers += 1;
  s.stats = emptyStats();
  s.lastSentWish = null;
  const pc = new RTCPeerConnection({ iceServers: view.iceServers });
  s.pc = pc;
  pc.ontrack = (e) => {
    s.stream.addTrack(e.track);
    if (s.tile.video.srcObject !== s.stream) s.tile.video.srcObject = s.stream;
    s.tile.video.play().catch(() => {});
  };
  // Our candidates go out only after the answer, so the sender never gets one first.
  const pending = [];
  let answered = false;
  const sendCandidate = (c) => send({ t: 'cand', to: s.id, cand: c.candidate, mid: c.sdpMid ?? '0' });
  pc.onicecandidate = (e) => {
    if (!e.candidate || !e.candidate.candidate) return;
    if (answered) sendCandidate(e.candidate); else pending.push(e.candidate);
  };
  pc.onconnectionstatechange = () => { s.stats.connectionState = pc.connectionState; updateTile(s); };
  pc.oniceconnectionstatechange = () => { s.stats.iceConnectionState = pc.iceConnectionState; };
  s.chain = s.chain.then(async () => {
    await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    if (s.pc !== pc) return;
    send({ t: 'answer', to: s.id, sdp: pc.localDescription.sdp });
    answered = true;
    for (const c of pending.splice(0)) sendCandidate(c);
    sendWish(s);
  }).catch((err) => {
    console.error('viewer: offer', err);
    s.stats.connectionState = 'failed';
    s.stats.error = String(err?.message ?? err);
    updateTile(s);
  });
}

function onCandidate(msg) {
  const s = view.senders.get(msg.from);
  if (!s || !s.pc || typeof msg.cand !== 'string' || !msg.cand) return;
  const pc = s.pc;
  const candidate = msg.cand.replace(/^a=/, '');
  const mid = typeof msg.mid === 'string' && msg.mid ? msg.mid : '0';
  // Queued behind the offer, so the remote description is set first. All media share
  // one transport, so a mid the offer does not know ("0") falls back to the first m-line.
  s.chain = s.chain.then(async () => {
    if (s.pc !== pc) return;
    try {
      await pc.addIceCandidate({ candidate, sdpMid: mid });
    } catch {
      await pc.addIceCandidate({ candidate, sdpMLineIndex: 0 });
    }
  }).catch((err) => console.warn('viewer: candidate', err));
}

// ---------- tiles and wishes ----------

function makeTile(s) {
  const root = document.createElement('div');
  root.className = 'tile';
  root.dataset.sender = s.id;
  const video = document.createElement('video');
  video.autoplay = true;
  video.playsInline = true;
  video.muted = true;
  const waiting = document.createElement('div');
  waiting.className = 'waiting';
  waiting.textContent = 'Conectando…';
  const label = document.createElement('div');
  label.className = 'label';
  const dot = document.createElement('span');
  dot.className = 'dot';
  const name = document.createElement('span');
  name.className = 'name';
  name.textContent = s.name;
  label.append(dot, name);
  const sound = document.createElement('button');
  sound.type = 'button';
  sound.className = 'sound';
  sound.hidden = true;
  sound.textContent = 'Ouvir';
  sound.addEventListener('click', (e) => { e.stopPropagation(); setSound(s.id, !s.soundOn); });
  root.append(video, waiting, label, sound);
  root.addEventListener('click', () => {
    view.enlarged = view.enlarged === s.id ? null : s.id;
    layout();
  });
  root.addEventListener('dblclick', () => {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else root.requestFullscreen?.().catch(() => {});
  });
  video.addEventListener('resize', () => updateTile(s));
  video.addEventListener('playing', () => updateTile(s));
  return { root, video, waiting, name, sound };
}

function updateTile(s) {
  const t = s.tile;
  t.name.textContent = s.name;
  t.root.title = s.name;
  const state = s.stats.connectionState;
  const hasPicture = t.video.videoWidth > 0;
  t.root.classList.toggle('live', state === 'connected' && hasPicture);
  t.root.classList.toggle('failed', state === 'failed');
  t.waiting.hidden = hasPicture;
  t.waiting.textContent = state === 'failed' ? 'Não foi possível conectar a esta tela.'
    : (state === 'connected' ? 'Aguardando a imagem…' : 'Conectando…');
  t.sound.hidden = !s.soundOffered;
  t.sound.classList.toggle('on', s.soundOn);
  t.sound.textContent = s.soundOn ? 'Som ligado' : 'Ouvir';
  t.video.muted = !s.soundOn;
}

function layout() {
  const senders = liveSenders();
  const grid = $('grid');
  const enlarged = senders.find((s) => s.id === view.enlarged) ?? null;
  const shown = enlarged ? [enlarged] : senders;
  for (const s of senders) s.tile.root.hidden = enlarged !== null && s !== enlarged;
  grid.classList.toggle('enlarged', enlarged !== null);
  $('empty').hidden = senders.length > 0;
  fitTiles(shown.length);
  for (const s of senders) sendWish(s);
}

// The column count that gives the largest 16:9 tiles in the free area.
function fitTiles(n) {
  const grid = $('grid');
  if (n === 0) return;
  const gap = 10;
  const width = grid.clientWidth;
  const height = grid.clientHeight;
  let best = { cols: 1, w: 0, h: 0 };
  for (let cols = 1; cols <= n; cols++) {
    const rows = Math.ceil(n / cols);
    const w = Math.min((width - gap * (cols - 1)) / cols, ((height - gap * (rows - 1)) / rows) * 16 / 9);
    if (w > best.w) best = { cols, w, h: w * 9 / 16 };
  }
  const rows = Math.ceil(n / best.cols);
  grid.style.gridTemplateColumns = `repeat(${best.cols}, ${Math.floor(best.w)}px)`;
  grid.style.gridTemplateRows = `repeat(${rows}, ${Math.floor(best.h)}px)`;
}

// "high" alone or enlarged, "low" with the tile's height in a grid, "off" when not seen.
function wishFor(s) {
  if (s.forcedWish) return { ...s.forcedWish, a: s.soundOn };
  const senders = liveSenders();
  const height = Math.max(0, Math.min(4320, Math.round(s.tile.root.clientHeight * (window.devicePixelRatio || 1))));
  if (document.visibilityState === 'hidden' || s.tile.root.hidden) return { q: 'off', h: 0, a: s.soundOn };
  if (senders.length === 1 || view.enlarged === s.id) return { q: 'high', h: height, a: s.soundOn };
  return { q: 'low', h: height, a: s.soundOn };
}

function sendWish(s) {
  if (!s.pc || s.gone) return;
  const w = wishFor(s);
  const last = s.lastSentWish;
  if (last && last.q === w.q && last.h === w.h && last.a === w.a) return;
  s.lastSentWish = w;
  send({ t: 'q', to: s.id, q: w.q, h: w.h, a: w.a });
}

function setSound(id, on) {
  const s = view.senders.get(id);
  if (!s || s.gone) return false;
  s.soundOn = Boolean(on);
  updateTile(s);
  if (s.soundOn) s.tile.video.play().catch(() => {});
  sendWish(s);
  return true;
}

let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(layout, 200);
});
document.addEventListener('visibilitychange', () => { for (const s of liveSenders()) sendWish(s); });
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && view.enlarged) { view.enlarged = null; layout(); }
});

// ---------- statistics ----------

async function refreshStats(s) {
  const pc = s.pc;
  if (!pc) return;
  const report = await pc.getStats();
  const st = s.stats;
  st.connectionState = pc.connectionState;
  st.iceConnectionState = pc.iceConnectionState;
  let pair = null;
  report.forEach((r) => {
    if (r.type === 'inbound-rtp' && r.kind === 'video') {
      st.framesDecoded = r.framesDecoded ?? 0;
      st.framesReceived = r.framesReceived ?? 0;
      st.width = r.frameWidth ?? 0;
      st.height = r.frameHeight ?? 0;
      const codec = r.codecId ? report.get(r.codecId) : null;
      st.codec = codec?.mimeType ?? '';
    } else if (r.type === 'inbound-rtp' && r.kind === 'audio') {
      st.audioPackets = r.packetsReceived ?? 0;
      st.audioSamples = r.totalSamplesReceived ?? 0;
    } else if (r.type === 'transport' && r.selectedCandidatePairId) {
      pair = report.get(r.selectedCandidatePairId);
    }
  });
  if (pair) {
    const local = report.get(pair.localCandidateId);
    const remote = report.get(pair.remoteCandidateId);
    st.route = `${local?.candidateType ?? '?'}/${remote?.candidateType ?? '?'}`;
  }
}

async function refreshAll() {
  await Promise.all(liveSenders().map((s) => refreshStats(s).catch(() => {})));
  for (const s of liveSenders()) updateTile(s);
}

setInterval(refreshAll, STATS_MS);

// ---------- test hooks ----------

function snapshot() {
  const senders = {};
  for (const s of view.senders.values()) {
    senders[s.id] = {
      id: s.id, name: s.name, gone: s.gone, offers: s.offers, soundOffered: s.soundOffered, soundOn: s.soundOn,
      wish: s.lastSentWish ? { ...s.lastSentWish } : null, ...s.stats,
    };
  }
  return {
    phase: view.phase, code: view.code, myId: view.myId, name: view.name,
    end: view.end ? { ...view.end } : null, enlarged: view.enlarged, ownSenders: [...view.ownSenders], senders,
  };
}

window.tzViewer = {
  state: snapshot,
  async refresh() { await refreshAll(); return snapshot(); },
  setWish(id, q, h = 0) {
    const s = view.senders.get(id);
    if (!s || !['high', 'low', 'off'].includes(q)) return false;
    s.forcedWish = { q, h: Math.max(0, Math.round(Number(h) || 0)) };
    sendWish(s);
    return true;
  },
  clearWish(id) {
    const s = view.senders.get(id);
    if (!s) return false;
    s.forcedWish = null;
    sendWish(s);
    return true;
  },
  setSound,
  enlarge(id) { view.enlarged = id ?? null; layout(); },
};

// ---------- start ----------

if (fragment.code && !view.code) {
  showJoin({ error: 'Código inválido: são 6 letras e números.', editCode: true });
} else if (view.code && fragment.name) {
  showStage();
  join('');
} else {
  showJoin();
}
