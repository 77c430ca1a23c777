// Deterministic screens for the picture-quality runs: every frame is a function of its
// number alone, drawn with canvas 2D at 1280x720, so the page that shows them live and
// the page that renders the reference of any number off line paint the same pixels.
// A classic script (no module): scene.html loads it, the harness hands its text to
// pages that need `readMark`.
//
//   desktop  text in a few sizes that scrolls, a moving pointer, a window switch every 4 s
//   game     a camera that pans (slowly, then fast) and zooms over a textured world,
//            fast objects, particle bursts, a head-up display
//   noise    grey noise at four scales that keeps changing and drifts: the worst case
//
// Each frame carries its number in the top-left corner: 8 x 4 cells of 32 px, the
// 16-bit number (most significant bit first, white = 1) in the first two rows and its
// inverse in the last two. Cells that large survive heavy compression and a 4x smaller
// picture.
(function (root) {
  const WIDTH = 1280, HEIGHT = 720, FPS = 60;
  const MARK_CELL = 32, MARK_COLS = 8, MARK_ROWS = 4;
  const MARK_WIDTH = MARK_CELL * MARK_COLS, MARK_HEIGHT = MARK_CELL * MARK_ROWS;

  const mix = (x) => {
    let h = x >>> 0;
    h ^= h >>> 16; h = Math.imul(h, 0x7feb352d);
    h ^= h >>> 15; h = Math.imul(h, 0x846ca68b);
    h ^= h >>> 16;
    return h >>> 0;
  };
  const hash3 = (a, b, c) => mix(Math.imul(a, 0x9E3779B1) ^ Math.imul(b, 0x85EBCA77) ^ Math.imul(c, 0xC2B2AE3D));
  // A small seeded generator for the assets built once.
  const rng = (seed) => {
    let s = seed >>> 0;
    return () => {
      s = (s + 0x6D2B79F5) >>> 0;
      return mix(s) / 4294967296;
    };
  };

  function drawMark(ctx, n) {
    const v = n & 0xffff;
    for (let row = 0; row < MARK_ROWS; row++) {
      const value = row < 2 ? v : (~v & 0xffff);
      const byte = (row % 2 === 0) ? value >>> 8 : value & 0xff;
      for (let col = 0; col < MARK_COLS; col++) {
        ctx.fillStyle = (byte >>> (MARK_COLS - 1 - col)) & 1 ? '#fff' : '#000';
        ctx.fillRect(col * MARK_CELL, row * MARK_CELL, MARK_CELL, MARK_CELL);
      }
    }
  }

  // The number in a picture of any size (RGBA bytes, `stride` bytes a row), or null
  // when the mark cannot be read (the two copies disagree, or a cell is neither dark
  // nor light).
  function readMark(data, width, height, stride) {
    stride = stride || width * 4;
    const sx = width / WIDTH, sy = height / HEIGHT;
    const rows = [];
    for (let row = 0; row < MARK_ROWS; row++) {
      let byte = 0;
      for (let col = 0; col < MARK_COLS; col++) {
        const cx = Math.floor((col + 0.5) * MARK_CELL * sx), cy = Math.floor((row + 0.5) * MARK_CELL * sy);
        const r = Math.max(0, Math.floor(MARK_CELL * Math.min(sx, sy) / 5));
        let sum = 0, count = 0;
        for (let y = cy - r; y <= cy + r; y++) {
          for (let x = cx - r; x <= cx + r; x++) {
            const p = y * stride + x * 4;
            sum += data[p] + data[p + 1] + data[p + 2];
            count += 3;
          }
        }
        const level = sum / count;
        if (level > 96 && level < 160) return null;
        byte = (byte << 1) | (level >= 160 ? 1 : 0);
      }
      rows.push(byte);
    }
    const v = (rows[0] << 8) | rows[1];
    const inv = (rows[2] << 8) | rows[3];
    return ((~inv) & 0xffff) === v ? v : null;
  }
  // The full frame number from a read 16-bit mark and a number known to be near it.
  const unwrapMark = (mark, near) => mark + 65536 * Math.round((near - mark) / 65536);

  // ---------------------------------------------------------------- desktop
  const WORDS = ('the of and to in is that for it as with was on be by this are from at or an have not they which ' +
    'frame stream viewer track encoder packet rate screen window picture bitrate latency buffer queue browser ' +
    'const return function value number width height size false true null async await import export class').split(' ');
  const CODE = ['const', 'let', 'if', 'for', 'return', 'function', 'await', 'new', 'else', 'while'];

  function makeDesktop() {
    const r = rng(37);
    const word = () => WORDS[Math.floor(r() * WORDS.length)];
    const sentence = (n) => Array.from({ length: n }, word).join(' ');
    const canvas = (w, h) => {
      const c = document.createElement('canvas');
      c.width = w; c.height = h;
      return c;
    };
    // The editor's whole file, drawn once: line numbers, keywords in colour, 13 px mono.
    const editorLines = 400, lineH = 18;
    const editor = canvas(760, editorLines * lineH);
    {
      const g = editor.getContext('2d');
      g.fillStyle = '#1e1e1e'; g.fillRect(0, 0, editor.width, editor.height);
      g.font = '13px monospace';
      g.textBaseline = 'top';
      for (let i = 0; i < editorLines; i++) {
        g.fillStyle = '#858585';
        g.fillText(String(i + 1).padStart(4), 6, i * lineH + 2);
        let x = 52 + 16 * Math.floor(r() * 4);
        const parts = 2 + Math.floor(r() * 7);
        for (let p = 0; p < parts; p++) {
          const k = r() < 0.3;
          const t = k ? CODE[Math.floor(r() * CODE.length)] : r() < 0.2 ? `"${word()}"` : word();
          g.fillStyle = k ? '#569cd6' : t[0] === '"' ? '#ce9178' : '#d4d4d4';
          g.fillText(t, x, i * lineH + 2);
          x += g.measureText(`${t} `).width;
        }
      }
    }
    // The browser's page: a heading, paragraphs at 15 px, a picture-like block, notes at 11 px.
    const page = canvas(820, 3000);
    {
      const g = page.getContext('2d');
      g.fillStyle = '#ffffff'; g.fillRect(0, 0, page.width, page.height);
      g.textBaseline = 'top';
      let y = 20;
      while (y < page.height - 200) {
        g.fillStyle = '#202124'; g.font = 'bold 30px sans-serif';
        g.fillText(sentence(4), 30, y); y += 48;
        g.font = '15px serif';
        for (let l = 0; l < 6; l++) { g.fillText(sentence(12), 30, y); y += 22; }
        const grad = g.createLinearGradient(30, y, 430, y + 120);
        grad.addColorStop(0, `hsl(${Math.floor(r() * 360)},60%,55%)`);
        grad.addColorStop(1, `hsl(${Math.floor(r() * 360)},60%,35%)`);
        g.fillStyle = grad; g.fillRect(30, y + 10, 400, 120);
        g.fillStyle = '#5f6368'; g.font = '11px sans-serif';
        for (let l = 0; l < 8; l++) g.fillText(sentence(7), 450, y + 12 + l * 15);
        y += 150;
        g.fillStyle = '#202124'; g.font = '15px serif';
        for (let l = 0; l < 4; l++) { g.fillText(sentence(12), 30, y); y += 22; }
        y += 20;
      }
    }
    // The slide: a title at 44 px and bullets at 26 px, on a coloured band.
    const slide = canvas(700, 440);
    {
      const g = slide.getContext('2d');
      g.fillStyle = '#fafafa'; g.fillRect(0, 0, 700, 440);
      g.fillStyle = '#3949ab'; g.fillRect(0, 0, 700, 90);
      g.fillStyle = '#fff'; g.font = 'bold 44px sans-serif'; g.textBaseline = 'top';
      g.fillText('Quarterly ' + word(), 30, 20);
      g.fillStyle = '#333'; g.font = '26px sans-serif';
      for (let i = 0; i < 6; i++) g.fillText('\u2022 ' + sentence(4), 40, 120 + i * 50);
    }
    const wallpaper = canvas(WIDTH, HEIGHT);
    {
      const g = wallpaper.getContext('2d');
      const grad = g.createLinearGradient(0, 0, WIDTH, HEIGHT);
      grad.addColorStop(0, '#0f3057'); grad.addColorStop(1, '#00587a');
      g.fillStyle = grad; g.fillRect(0, 0, WIDTH, HEIGHT);
    }
    const windows = [
      { x: 300, y: 40, w: 760, h: 560, title: 'editor.js - Code', body: (g, n, x, y, w, h) => {
        // 2 s of smooth scrolling (3 px a frame), then 2 s still.
        const period = 240, moving = 120;
        const k = Math.floor(n / period), t = n % period;
        const off = (k * moving + Math.min(t, moving)) * 3 % (editor.height - h);
        g.drawImage(editor, 0, off, w, h, x, y, w, h);
      } },
      { x: 120, y: 80, w: 820, h: 560, title: 'Notícias - Navegador', body: (g, n, x, y, w, h) => {
        // A wheel step of 66 px every 45 frames.
        const off = (Math.floor(n / 45) * 66) % (page.height - h);
        g.drawImage(page, 0, off, w, h, x, y, w, h);
      } },
      { x: 420, y: 150, w: 700, h: 440, title: 'Apresentação', body: (g, n, x, y, w, h) => {
        g.drawImage(slide, 0, 0, w, h, x, y, w, h);
      } },
    ];
    const drawWindow = (g, win, n, front) => {
      g.fillStyle = 'rgba(0,0,0,0.35)'; g.fillRect(win.x + 6, win.y + 6, win.w, win.h + 30);
      g.fillStyle = front ? '#dcdcdc' : '#a9a9a9'; g.fillRect(win.x, win.y, win.w, 30);
      g.fillStyle = '#222'; g.font = '14px sans-serif'; g.textBaseline = 'middle';
      g.fillText(win.title, win.x + 12, win.y + 15);
      for (let i = 0; i < 3; i++) {
        g.fillStyle = ['#ff5f57', '#febc2e', '#28c840'][i];
        g.beginPath(); g.arc(win.x + win.w - 20 - i * 22, win.y + 15, 6, 0, 2 * Math.PI); g.fill();
      }
      win.body(g, n, win.x, win.y + 30, win.w, win.h);
    };
    return (g, n) => {
      g.drawImage(wallpaper, 0, 0);
      // The front window changes every 4 s.
      const front = Math.floor(n / 240) % windows.length;
      for (let i = 1; i <= windows.length; i++) drawWindow(g, windows[(front + i) % windows.length], n, i === windows.length);
      // The task bar with a clock that ticks every second.
      g.fillStyle = '#202020'; g.fillRect(0, HEIGHT - 36, WIDTH, 36);
      g.fillStyle = '#fff'; g.font = '14px sans-serif'; g.textBaseline = 'middle';
      const s = Math.floor(n / FPS);
      g.fillText(`${String(10 + Math.floor(s / 3600) % 12).padStart(2, '0')}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`, WIDTH - 80, HEIGHT - 18);
      for (let i = 0; i < windows.length; i++) {
        g.fillStyle = i === front ? '#3d6fd1' : '#444'; g.fillRect(300 + i * 130, HEIGHT - 32, 120, 28);
        g.fillStyle = '#fff'; g.fillText(windows[i].title.slice(0, 14), 308 + i * 130, HEIGHT - 18);
      }
      // The pointer on a slow loop.
      const px = 640 + 420 * Math.sin(n / 97), py = 360 + 230 * Math.sin(n / 61 + 1);
      g.fillStyle = '#fff'; g.strokeStyle = '#000'; g.lineWidth = 1.5;
      g.beginPath(); g.moveTo(px, py); g.lineTo(px, py + 22); g.lineTo(px + 6, py + 17); g.lineTo(px + 11, py + 26);
      g.lineTo(px + 14, py + 24); g.lineTo(px + 10, py + 15); g.lineTo(px + 17, py + 15); g.closePath();
      g.fill(); g.stroke();
    };
  }

  // ---------------------------------------------------------------- game
  function makeGame() {
    const r = rng(53);
    const W = 3072, H = 2048;
    const world = document.createElement('canvas');
    world.width = W; world.height = H;
    {
      // Terrain from value noise of three octaves: water, sand, grass, rock; then roads and trees.
      const g = world.getContext('2d');
      const img = g.createImageData(W, H);
      const grid = (cell, seed) => (x, y) => {
        const gx = x / cell, gy = y / cell, x0 = Math.floor(gx), y0 = Math.floor(gy), fx = gx - x0, fy = gy - y0;
        const v = (a, b) => hash3(a, b, seed) / 4294967296;
        const sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
        const top = v(x0, y0) + (v(x0 + 1, y0) - v(x0, y0)) * sx;
        const bottom = v(x0, y0 + 1) + (v(x0 + 1, y0 + 1) - v(x0, y0 + 1)) * sx;
        return top + (bottom - top) * sy;
      };
      const o1 = grid(256, 1), o2 = grid(64, 2), o3 = grid(16, 3);
      const d = img.data;
      for (let y = 0; y < H; y++) {
        for (let x = 0; x < W; x++) {
          const h = 0.6 * o1(x, y) + 0.3 * o2(x, y) + 0.1 * o3(x, y);
          const grain = (hash3(x, y, 9) & 31) - 16;
          let R, G, B;
          if (h < 0.38) { R = 30; G = 80 + 120 * h; B = 160 + 120 * h; }
          else if (h < 0.42) { R = 200; G = 185; B = 130; }
          else if (h < 0.68) { R = 60 + 60 * h; G = 120 + 60 * h; B = 40; }
          else { R = 120 + 80 * h; G = 115 + 80 * h; B = 110 + 80 * h; }
          const p = (y * W + x) * 4;
          d[p] = R + grain; d[p + 1] = G + grain; d[p + 2] = B + grain; d[p + 3] = 255;
        }
      }
      g.putImageData(img, 0, 0);
      g.strokeStyle = '#555'; g.lineWidth = 28;
      for (let i = 0; i < 6; i++) {
        g.beginPath();
        g.moveTo(r() * W, 0);
        g.bezierCurveTo(r() * W, r() * H, r() * W, r() * H, r() * W, H);
        g.stroke();
      }
      for (let i = 0; i < 900; i++) {
        const x = r() * W, y = r() * H, s = 6 + r() * 14;
        g.fillStyle = `hsl(${100 + r() * 40},50%,${18 + r() * 15}%)`;
        g.beginPath(); g.arc(x, y, s, 0, 2 * Math.PI); g.fill();
        g.fillStyle = 'rgba(255,255,255,0.15)';
        g.beginPath(); g.arc(x - s / 3, y - s / 3, s / 3, 0, 2 * Math.PI); g.fill();
      }
    }
    const objects = Array.from({ length: 40 }, () => ({
      x: r() * W, y: r() * H, vx: (r() - 0.5) * 30, vy: (r() - 0.5) * 30, size: 14 + r() * 22, hue: Math.floor(r() * 360),
    }));
    // The camera: a slow pan for 3 s, a fast whip for 1 s, and so on; the zoom breathes.
    const camera = (n) => {
      const seg = Math.floor(n / 240), t = (n % 240) / 240;
      const fast = t > 0.75;
      const a = (hash3(seg, 0, 7) / 4294967296) * 2 * Math.PI;
      const speed = 2.5;
      let dist = Math.min(t, 0.75) * 240 * speed;
      if (fast) dist += (t - 0.75) * 240 * 26;
      // Where this segment starts: the sum of the segments before, kept in the world.
      let x = W / 2, y = H / 2;
      for (let i = 0; i < seg; i++) {
        const ai = (hash3(i, 0, 7) / 4294967296) * 2 * Math.PI;
        const d = 180 * speed + 60 * 26;
        x += Math.cos(ai) * d; y += Math.sin(ai) * d;
      }
      x += Math.cos(a) * dist; y += Math.sin(a) * dist;
      const wrap = (v, m) => ((v % m) + m) % m;
      return { x: wrap(x, W), y: wrap(y, H), zoom: 1.25 + 0.35 * Math.sin(n / 150) };
    };
    const wrapped = (g, x, y, fn) => {
      // Draw something at world (x, y) and its copies across the world's edges.
      for (const ox of [-W, 0, W]) for (const oy of [-H, 0, H]) fn(x + ox, y + oy);
    };
    return (g, n) => {
      const cam = camera(n);
      const vw = WIDTH / cam.zoom, vh = HEIGHT / cam.zoom;
      const left = cam.x - vw / 2, top = cam.y - vh / 2;
      g.imageSmoothingEnabled = true;
      // The world, wrapping: up to four pieces.
      const sx = ((left % W) + W) % W, sy = ((top % H) + H) % H;
      const w1 = Math.min(vw, W - sx), h1 = Math.min(vh, H - sy);
      const piece = (srcX, srcY, sw, sh, dx, dy) => {
        if (sw > 0 && sh > 0) g.drawImage(world, srcX, srcY, sw, sh, dx * cam.zoom, dy * cam.zoom, sw * cam.zoom, sh * cam.zoom);
      };
      piece(sx, sy, w1, h1, 0, 0);
      piece(0, sy, vw - w1, h1, w1, 0);
      piece(sx, 0, w1, vh - h1, 0, h1);
      piece(0, 0, vw - w1, vh - h1, w1, h1);
      g.save();
      g.scale(cam.zoom, cam.zoom);
      g.translate(-left, -top);
      // Fast objects with a trail.
      for (const o of objects) {
        const x = ((o.x + o.vx * n) % W + W) % W, y = ((o.y + o.vy * n) % H + H) % H;
        wrapped(g, x, y, (X, Y) => {
          if (X < left - 60 || X > left + vw + 60 || Y < top - 60 || Y > top + vh + 60) return;
          g.fillStyle = `hsla(${o.hue},80%,55%,0.35)`;
          g.fillRect(X - o.vx * 2, Y - o.vy * 2, o.size, o.size);
          g.fillStyle = `hsl(${o.hue},85%,50%)`;
          g.fillRect(X, Y, o.size, o.size);
          g.fillStyle = '#111';
          g.fillRect(X + o.size * 0.25, Y + o.size * 0.25, o.size * 0.5, o.size * 0.5);
        });
      }
      // Particle bursts: one every 30 frames near the camera, each living 90 frames.
      for (let b = Math.max(0, Math.floor(n / 30) - 2); b <= Math.floor(n / 30); b++) {
        const age = n - b * 30;
        if (age < 0 || age >= 90) continue;
        const bc = camera(b * 30);
        const bx = bc.x + ((hash3(b, 1, 11) / 4294967296) - 0.5) * 700;
        const by = bc.y + ((hash3(b, 2, 11) / 4294967296) - 0.5) * 400;
        for (let p = 0; p < 160; p++) {
          const ang = (hash3(b, p, 12) / 4294967296) * 2 * Math.PI;
          const sp = 1 + (hash3(b, p, 13) / 4294967296) * 9;
          const x = bx + Math.cos(ang) * sp * age, y = by + Math.sin(ang) * sp * age + 0.04 * age * age;
          const life = 1 - age / 90;
          g.fillStyle = `rgba(255,${Math.floor(120 + 135 * life)},${Math.floor(40 * life)},${life.toFixed(3)})`;
          wrapped(g, x, y, (X, Y) => g.fillRect(X, Y, 3 + 3 * life, 3 + 3 * life));
        }
      }
      g.restore();
      // The head-up display: health, a score that counts, a mini map.
      g.fillStyle = 'rgba(0,0,0,0.5)'; g.fillRect(20, HEIGHT - 60, 300, 40);
      g.fillStyle = '#e53935'; g.fillRect(26, HEIGHT - 54, 288 * (0.5 + 0.5 * Math.sin(n / 80)) , 28);
      g.fillStyle = '#fff'; g.font = 'bold 28px sans-serif'; g.textBaseline = 'top';
      g.fillText(`SCORE ${String(n * 17).padStart(7, '0')}`, WIDTH - 300, 20);
      g.fillStyle = 'rgba(0,0,0,0.6)'; g.fillRect(WIDTH - 200, HEIGHT - 140, 180, 120);
      g.drawImage(world, 0, 0, W, H, WIDTH - 196, HEIGHT - 136, 172, 112);
      g.strokeStyle = '#fff'; g.lineWidth = 2;
      g.strokeRect(WIDTH - 196 + (left / W) * 172, HEIGHT - 136 + (top / H) * 112, (vw / W) * 172, (vh / H) * 112);
    };
  }

  // ---------------------------------------------------------------- noise
  function makeNoise() {
    // Four scales of blocky grey noise (cells of 80, 20, 5 and 2 px), each cell renewed
    // every 20, 6, 2 and 1 frames (at its own phase), summed; the field drifts 3 px a
    // frame to the right and 1 down.
    const octaves = [
      { cell: 80, period: 20, amp: 110 }, { cell: 20, period: 6, amp: 70 },
      { cell: 5, period: 2, amp: 45 }, { cell: 2, period: 1, amp: 30 },
    ].map((o, i) => {
      const cols = Math.ceil(WIDTH / o.cell) + 1, rows = Math.ceil(HEIGHT / o.cell) + 1;
      const c = document.createElement('canvas');
      c.width = cols; c.height = rows;
      const g = c.getContext('2d');
      return { ...o, i, cols, rows, c, g, img: g.createImageData(cols, rows) };
    });
    return (g, n) => {
      g.globalCompositeOperation = 'source-over';
      g.fillStyle = '#000'; g.fillRect(0, 0, WIDTH, HEIGHT);
      g.globalCompositeOperation = 'lighter';
      g.imageSmoothingEnabled = false;
      const dx = 3 * n, dy = n;
      for (const o of octaves) {
        const c0 = Math.floor(dx / o.cell), r0 = Math.floor(dy / o.cell);
        const d = o.img.data;
        for (let y = 0; y < o.rows; y++) {
          for (let x = 0; x < o.cols; x++) {
            const cx = x + c0, cy = y + r0;
            const phase = hash3(cx, cy, o.i + 100) % o.period;
            const epoch = Math.floor((n + phase) / o.period);
            const v = Math.floor(((hash3(cx, cy, epoch * 8 + o.i) >>> 8) / 16777216) * o.amp);
            const p = (y * o.cols + x) * 4;
            d[p] = d[p + 1] = d[p + 2] = v; d[p + 3] = 255;
          }
        }
        o.g.putImageData(o.img, 0, 0);
        g.drawImage(o.c, -(dx % o.cell), -(dy % o.cell), o.cols * o.cell, o.rows * o.cell);
      }
      g.globalCompositeOperation = 'source-over';
    };
  }

  // Luma of RGBA bytes (BT.709 weights, full range): the same for the references and for
  // what the viewer shows.
  function luma(rgba) {
    const out = new Uint8Array(rgba.length / 4);
    for (let i = 0, p = 0; i < out.length; i++, p += 4) {
      out[i] = Math.round(0.2126 * rgba[p] + 0.7152 * rgba[p + 1] + 0.0722 * rgba[p + 2]);
    }
    return out;
  }

  const makers = { desktop: makeDesktop, game: makeGame, noise: makeNoise };
  // The scene's painter: (ctx, n) paints frame n, the mark included.
  function makeScene(name) {
    const make = makers[name];
    if (!make) throw new Error(`unknown scene ${name}`);
    const paint = make();
    return (ctx, n) => {
      ctx.save();
      paint(ctx, n);
      ctx.restore();
      drawMark(ctx, n);
    };
  }

  root.tzScenes = { WIDTH, HEIGHT, FPS, MARK_WIDTH, MARK_HEIGHT, names: Object.keys(makers), makeScene, drawMark, readMark, unwrapMark, luma };
})(typeof window !== 'undefined' ? window : globalThis);
