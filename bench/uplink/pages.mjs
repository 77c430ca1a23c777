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
      const preferred = caps.codecs.filter((c) => c.mimeType.toLowerCase() === `video/${codec}`);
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
    return out;
  };
}
