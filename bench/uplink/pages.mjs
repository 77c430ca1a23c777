// Code that runs inside Chromium pages of the uplink runs (each function is handed to
// page.evaluate or addInitScript, so it must stand alone).

// The reference sender: Chromium's own WebRTC sender (libwebrtc with its congestion
// control and pacer) publishing a canvas into the room, speaking the sender's side of
// the room's signaling as our program does. The canvas shows our test pattern (colour
// bars, a moving block, the frame-number band) at the same size and rate, drawn at
// origin + n / fps, so that the same reader gives its glass-to-glass time; with `detail`
// the same changing detail under the bars.
export async function publishCanvas({ wsUrl, code, width, height, fps, codec, detail }) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  document.body.appendChild(canvas);
  const ctx = canvas.getContext('2d');

  const bits = 32;
  const cellWidth = Math.floor(width / bits);
  const rowHeight = Math.max(8, Math.floor(height / 24));
  const bandLeft = Math.floor((width - cellWidth * bits) / 2);
  const bandEnd = Math.min(height, 2 * rowHeight);
  const barsEnd = bandEnd + Math.floor(((height - bandEnd) * 3) / 4);
  let block = Math.max(8, Math.floor((barsEnd - bandEnd) / 3));
  block = Math.min(block, width, barsEnd - bandEnd);
  const blockY = bandEnd + Math.floor((barsEnd - bandEnd - block) / 2);
  const bars = ['#ffffff', '#ffff00', '#00ffff', '#00ff00', '#ff00ff', '#ff0000', '#0000ff'];
  const ramp = ctx.createLinearGradient(0, 0, width - 1, 0);
  ramp.addColorStop(0, '#000');
  ramp.addColorStop(1, '#fff');
  const blockX = (frame) => {
    const travel = width - block;
    if (travel <= 0) return 0;
    const speed = Math.max(1, Math.floor(width / 120));
    const p = (frame * speed) % (2 * travel);
    return p < travel ? p : 2 * travel - p;
  };
  // The changing detail under the bars, as the program's drawTestPatternDetail.
  const CELL = 16, PERIOD = 16;
  const mix = (x) => {
    let h = x >>> 0;
    h ^= h >>> 15; h = Math.imul(h, 0x2C1B3C6D);
    h ^= h >>> 12; h = Math.imul(h, 0x297A2D39);
    h ^= h >>> 15;
    return h >>> 0;
  };
  const phase = (cx, cy) => mix(Math.imul(cx, 0x9E3779B1) ^ Math.imul(cy, 0x85EBCA77) ^ 0x5BD1E995) % PERIOD;
  const detailRows = height - barsEnd;
  const detailImage = detail ? ctx.createImageData(width, detailRows) : null;
  const drawCell = (cx, cy, frame) => {
    const epoch = Math.floor((frame + phase(cx, cy)) / PERIOD);
    const seed = mix(Math.imul(cx, 0x9E3779B1) ^ Math.imul(cy, 0x85EBCA77) ^ Math.imul(epoch, 0xC2B2AE3D));
    const d = detailImage.data;
    for (let y = cy * CELL; y < Math.min(detailRows, (cy + 1) * CELL); y++) {
      for (let x = cx * CELL; x < Math.min(width, (cx + 1) * CELL); x++) {
        const v = mix(seed ^ Math.imul(x, 0x27D4EB2F) ^ Math.imul(y + barsEnd, 0x165667B1)) & 0xff;
        const p = (y * width + x) * 4;
        d[p] = d[p + 1] = d[p + 2] = v;
        d[p + 3] = 255;
      }
    }
  };
  let detailFrame = null;
  const updateDetail = (frame) => {
    const cols = Math.ceil(width / CELL), rows = Math.ceil(detailRows / CELL);
    for (let cy = 0; cy < rows; cy++) {
      for (let cx = 0; cx < cols; cx++) {
        const ph = phase(cx, cy);
        if (detailFrame === null || Math.floor((detailFrame + ph) / PERIOD) !== Math.floor((frame + ph) / PERIOD)) drawCell(cx, cy, frame);
      }
    }
    detailFrame = frame;
  };
  const draw = (frame) => {
    ctx.fillStyle = '#808080';
    ctx.fillRect(0, 0, width, bandEnd);
    for (let i = 0; i < 7; i++) {
      const x0 = Math.ceil((i * width) / 7);
      const x1 = Math.ceil(((i + 1) * width) / 7);
      ctx.fillStyle = bars[i];
      ctx.fillRect(x0, bandEnd, x1 - x0, barsEnd - bandEnd);
    }
    if (detail) {
      updateDetail(frame);
      ctx.putImageData(detailImage, 0, barsEnd);
    } else {
      ctx.fillStyle = ramp;
      ctx.fillRect(0, barsEnd, width, height - barsEnd);
    }
    const bx = blockX(frame);
    const inner = Math.floor(block / 4);
    ctx.fillStyle = '#000';
    ctx.fillRect(bx, blockY, block, block);
    ctx.fillStyle = '#fff';
    ctx.fillRect(bx + inner, blockY + inner, block - 2 * inner, block - 2 * inner);
    for (let row = 0; row < 2; row++) {
      const value = row === 0 ? frame >>> 0 : ~frame >>> 0;
      for (let i = 0; i < bits; i++) {
        ctx.fillStyle = (value >>> (bits - 1 - i)) & 1 ? '#fff' : '#000';
        ctx.fillRect(bandLeft + i * cellWidth, row * rowHeight, cellWidth, Math.min(rowHeight, bandEnd - row * rowHeight));
      }
    }
  };
  const stream = canvas.captureStream(fps);
  const origin = performance.now() + 100;
  let next = 0;
  const tick = () => {
    const now = performance.now();
    const due = Math.floor(((now - origin) * fps) / 1000);
    if (due >= next) {
      draw(due);
      next = due + 1;
    }
    setTimeout(tick, Math.max(0, origin + (next * 1000) / fps - performance.now()));
  };
  draw(0);
  tick();
  window.__tzOrigin = performance.timeOrigin + origin;

  // publishStream, installed by the harness beforehand (a page function stands alone).
  await window.__tzPublishStream(stream, { wsUrl, code, codec });
}

// Speaks the sender's side of the room's signaling for `stream` (as our program does):
// one peer connection per viewer, `codec` preferred when given (the browser's own order
// otherwise), and the sender's statistics as window.__tzSenderStats.
export async function publishStream(stream, { wsUrl, code, codec }) {
  const peers = new Map();
  const ws = new WebSocket(`${wsUrl}/ws?code=${code}`);
  const send = (m) => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(m));
  const close = (id) => {
    const pc = peers.get(id);
    if (pc) pc.close();
    peers.delete(id);
  };
  ws.onopen = () => {
    send({ t: 'hello', v: 2, kind: 'exe', name: 'Chromium' });
    setInterval(() => send({ t: 'ping' }), 30000);
  };
  window.__tzLive = false;
  ws.onmessage = async (e) => {
    const msg = JSON.parse(e.data);
    if (msg.t === 'welcome') send({ t: 'publish' });
    else if (msg.t === 'pub' && msg.own !== false) window.__tzLive = true;
    else if (msg.t === 'joined') {
      close(msg.id);
      const pc = new RTCPeerConnection();
      peers.set(msg.id, pc);
      const [track] = stream.getVideoTracks();
      const tr = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
      const caps = RTCRtpSender.getCapabilities('video');
      const preferred = codec ? caps.codecs.filter((c) => c.mimeType.toLowerCase() === `video/${codec}`) : [];
      if (preferred.length) tr.setCodecPreferences([...preferred, ...caps.codecs.filter((c) => !preferred.includes(c))]);
      pc.onicecandidate = (ev) => {
        if (ev.candidate && ev.candidate.candidate) send({ t: 'cand', to: msg.id, cand: ev.candidate.candidate, mid: ev.candidate.sdpMid ?? '0' });
      };
      await pc.setLocalDescription(await pc.createOffer());
      send({ t: 'offer', to: msg.id, sdp: pc.localDescription.sdp });
      send({ t: 'aud', to: msg.id, on: false });
    } else if (msg.t === 'answer') {
      const pc = peers.get(msg.from);
      if (pc) await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp }).catch((err) => console.warn(err));
    } else if (msg.t === 'cand') {
      const pc = peers.get(msg.from);
      if (pc) await pc.addIceCandidate({ candidate: msg.cand.replace(/^a=/, ''), sdpMid: msg.mid }).catch(() => {});
    } else if (msg.t === 'left') close(msg.id);
  };
  // What the sender's own statistics say it sends (size, rate, its estimate).
  window.__tzSenderStats = async () => {
    const out = [];
    for (const pc of peers.values()) {
      const report = await pc.getStats();
      report.forEach((r) => {
        if (r.type === 'outbound-rtp' && r.kind === 'video') {
          out.push({ width: r.frameWidth, height: r.frameHeight, fps: r.framesPerSecond, bytes: r.bytesSent,
            limitation: r.qualityLimitationReason, encoder: r.encoderImplementation });
        }
        if (r.type === 'candidate-pair' && r.nominated && r.availableOutgoingBitrate) {
          out.push({ estimateKbps: r.availableOutgoingBitrate / 1000 });
        }
      });
    }
    return out;
  };
}

// Installed in a viewer page before its own script: keeps every peer connection, and
// reads the test pattern's frame number from presented frames (one in `every`), noting
// when each was shown.
export function instrumentViewer(every) {
  window.__tzPcs = [];
  const Base = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Base {
    constructor(...args) {
      super(...args);
      window.__tzPcs.push(this);
    }
  };
  window.__tzShown = [];
  window.__tzReadFrames = (src) => {
    // eslint-disable-next-line no-new-func
    const read = new Function(`${src}; return readTestPatternCounter;`)();
    const canvas = document.createElement('canvas');
    let count = 0;
    let watched = null;
    const step = (video) => (now, meta) => {
      if (video !== watched) return;
      if (count++ % every === 0 && video.videoWidth && video.videoHeight) {
        const w = video.videoWidth;
        const h = video.videoHeight;
        const band = 2 * Math.max(8, Math.floor(h / 24));
        if (canvas.width !== w) canvas.width = w;
        if (canvas.height !== band) canvas.height = band;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(video, 0, 0, w, band, 0, 0, w, band);
        const wall = performance.timeOrigin + performance.now();
        // The band alone is drawn, but the reader needs the picture's height for its rows.
        const n = read(ctx.getImageData(0, 0, w, band).data, w, Math.max(h, 48), w * 4);
        if (n !== null) window.__tzShown.push({ n, wall, h });
      }
      video.requestVideoFrameCallback(step(video));
    };
    // The tile's video element can be replaced when the sender offers again.
    setInterval(() => {
      const video = document.querySelector('video');
      if (video && video !== watched) {
        watched = video;
        video.requestVideoFrameCallback(step(video));
      }
    }, 250);
  };
  window.__tzSample = async () => {
    const out = { t: Date.now(), pcs: [] };
    for (const pc of window.__tzPcs) {
      const r = { state: pc.connectionState };
      const report = await pc.getStats().catch(() => null);
      report?.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          Object.assign(r, {
            framesDecoded: s.framesDecoded ?? 0, freezeCount: s.freezeCount ?? 0,
            freezeSeconds: s.totalFreezesDuration ?? 0, bytes: s.bytesReceived ?? 0,
            lost: s.packetsLost ?? 0, packets: s.packetsReceived ?? 0, nacks: s.nackCount ?? 0,
            jbDelay: s.jitterBufferDelay ?? 0, jbEmitted: s.jitterBufferEmittedCount ?? 0,
            width: s.frameWidth ?? 0, height: s.frameHeight ?? 0,
          });
        }
      });
      out.pcs.push(r);
    }
    const shown = window.__tzShown;
    window.__tzShown = [];
    out.shown = shown;
    out.recorded = window.__tzRecorded ? window.__tzRecorded.shown.splice(0) : [];
    return out;
  };
}

// Chromium's own screen share: the display this browser runs on, at the scene's size and
// rate, with the content hint of the scene ("detail" or "motion"), through
// publishStream (installed beforehand).
export async function publishDisplay({ wsUrl, code, width, height, fps, codec, hint }) {
  const stream = await navigator.mediaDevices.getDisplayMedia({ video: { width, height, frameRate: fps }, audio: false });
  const [track] = stream.getVideoTracks();
  track.contentHint = hint;
  window.__tzShareSettings = track.getSettings();
  await window.__tzPublishStream(stream, { wsUrl, code, codec });
}

// Installed in a viewer page (after instrumentViewer): what the viewer shows. Every
// presented frame of the tile's video is held as a VideoFrame (no copy); the scene's
// mark is read from its luma plane (`readMark` of the scenes' script `src`, on a grey
// copy of the corner) and noted with its display time and size. A frame that was on
// screen at a slot of the grid origin + k * slotMs is sent, as decoded (its own size,
// the luma of its displayed colours), to `url`; the frames on screen when the source
// showed one of the `strip` numbers are sent whole (RGBA). A frame whose centre barely
// differs from the one before (within a grey level) is "still".
export function recordShown({ src, origin, slotMs, url, strip, fps }) {
  const scenes = new Function(`${src}; return window.tzScenes;`)();
  const canvas = document.createElement('canvas');
  let prev = null;
  let prevCentre = null;
  let pending = 0;
  const state = { shown: [], misread: 0, sent: 0, skipped: 0, callbacks: 0, presented: 0 };
  let lastPresented = null;
  window.__tzRecorded = state;
  const nextSlot = (t) => origin + Math.ceil((t - origin) / slotMs) * slotMs;
  const post = (frame, kind, bytes) => {
    if (pending > 40) { state.skipped++; return; }
    pending++;
    state.sent++;
    const q = `kind=${kind}&m=${frame.m}&w=${frame.w}&h=${frame.h}&t=${frame.t.toFixed(1)}`;
    fetch(`${url}&${q}`, { method: 'POST', body: bytes }).catch(() => { state.skipped++; }).finally(() => { pending--; });
  };
  // The luma plane of a rectangle (even corners), as grey RGBA for readMark.
  const lumaRect = async (vf, x, y, w, h) => {
    const rect = { x, y, width: w, height: h };
    const size = vf.allocationSize({ rect });
    const buf = new Uint8Array(size);
    const layout = await vf.copyTo(buf, { rect });
    return { data: buf, offset: layout[0].offset, stride: layout[0].stride };
  };
  const send = (frame, until) => {
    const needSlot = nextSlot(frame.t) < until;
    const stripHit = strip.find((s) => frame.m <= s && s < frame.mNext);
    if (needSlot || stripHit !== undefined) {
      if (canvas.width !== frame.w || canvas.height !== frame.h) { canvas.width = frame.w; canvas.height = frame.h; }
      const g = canvas.getContext('2d', { willReadFrequently: true });
      g.drawImage(frame.vf, 0, 0, frame.w, frame.h);
      const rgba = g.getImageData(0, 0, frame.w, frame.h).data;
      if (needSlot) post(frame, 'y', scenes.luma(rgba));
      if (stripHit !== undefined) post(frame, 'rgba', rgba);
    }
    frame.vf.close();
  };
  window.__tzRecordFlush = () => {
    if (prev) { prev.mNext = Infinity; send(prev, performance.timeOrigin + performance.now()); }
    prev = null;
  };
  let watched = null;
  let busy = Promise.resolve();
  const step = (video) => (now, meta) => {
    if (video !== watched) return;
    video.requestVideoFrameCallback(step(video));
    state.callbacks++;
    if (lastPresented !== null) state.presented += meta.presentedFrames - lastPresented;
    lastPresented = meta.presentedFrames;
    const w = video.videoWidth, h = video.videoHeight;
    if (!w || !h) return;
    let vf;
    try { vf = new VideoFrame(video); } catch { return; }
    const t = performance.timeOrigin + (meta.expectedDisplayTime ?? now);
    // In order, one frame after the other.
    busy = busy.then(async () => {
      const even = (v) => Math.max(2, Math.min(v & ~1, v));
      const mw = Math.min(vf.codedWidth, even(Math.ceil((scenes.MARK_WIDTH * w) / scenes.WIDTH) + 4));
      const mh = Math.min(vf.codedHeight, even(Math.ceil((scenes.MARK_HEIGHT * h) / scenes.HEIGHT) + 4));
      const corner = await lumaRect(vf, 0, 0, mw, mh);
      const grey = new Uint8Array(mw * mh * 4);
      for (let y = 0; y < mh; y++) {
        for (let x = 0; x < mw; x++) {
          const v = corner.data[corner.offset + y * corner.stride + x];
          const p = (y * mw + x) * 4;
          grey[p] = grey[p + 1] = grey[p + 2] = v;
        }
      }
      const mark = scenes.readMark(grey, w, h, mw * 4);
      if (mark === null) { state.misread++; vf.close(); return; }
      const m = scenes.unwrapMark(mark, Math.floor(((t - origin) * fps) / 1000));
      if (prev && m <= prev.m) { vf.close(); return; }
      const cw = even(Math.floor(w / 4)), ch = even(Math.floor(h / 4));
      const centre = await lumaRect(vf, even(Math.floor((w - cw) / 2)), even(Math.floor((h - ch) / 2)), cw, ch);
      let diff = null;
      if (prevCentre && prevCentre.data.length === centre.data.length && prevCentre.stride === centre.stride) {
        let sum = 0, count = 0;
        for (let y = 0; y < ch; y += 2) {
          for (let x = 0; x < cw; x += 2) {
            const i = centre.offset + y * centre.stride + x;
            sum += Math.abs(centre.data[i] - prevCentre.data[i]);
            count++;
          }
        }
        diff = sum / count;
      }
      prevCentre = centre;
      if (prev) { prev.mNext = m; send(prev, t); }
      state.shown.push({ m, t, w, h, diff });
      prev = { m, t, w, h, vf };
    }).catch(() => { try { vf.close(); } catch {} });
  };
  setInterval(() => {
    const video = document.querySelector('video');
    if (video && video !== watched) {
      watched = video;
      video.requestVideoFrameCallback(step(video));
    }
  }, 250);
}
