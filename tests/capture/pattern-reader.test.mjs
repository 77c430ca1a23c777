// The JavaScript reader agrees with the program's drawing, at full size and in a
// 320x240 tile.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { readTestPatternCounter } from './pattern-reader.mjs';

const dump = process.env.TZ_PATTERN_DUMP;

function drawn(width, height, frame) {
  const dir = mkdtempSync(join(tmpdir(), 'tz-pattern-'));
  try {
    const file = join(dir, 'frame.bgra');
    execFileSync(dump, [String(width), String(height), String(frame), file]);
    return readFileSync(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Area average, as a browser shrinks a video into a tile.
function shrink(src, sw, sh, dw, dh) {
  const out = new Uint8ClampedArray(dw * dh * 4);
  for (let y = 0; y < dh; y++) {
    for (let x = 0; x < dw; x++) {
      const x0 = Math.floor((x * sw) / dw), x1 = Math.max(x0 + 1, Math.floor(((x + 1) * sw) / dw));
      const y0 = Math.floor((y * sh) / dh), y1 = Math.max(y0 + 1, Math.floor(((y + 1) * sh) / dh));
      for (let c = 0; c < 4; c++) {
        let sum = 0;
        for (let sy = y0; sy < y1; sy++) for (let sx = x0; sx < x1; sx++) sum += src[(sy * sw + sx) * 4 + c];
        out[(y * dw + x) * 4 + c] = sum / ((x1 - x0) * (y1 - y0));
      }
    }
  }
  return out;
}

test('reads what the program draws', { skip: !dump && 'TZ_PATTERN_DUMP not set' }, () => {
  for (const frame of [0, 1, 2147483648, 2779096485, 4294967295]) {
    for (const [w, h] of [[1280, 720], [640, 360], [320, 240]]) {
      assert.equal(readTestPatternCounter(drawn(w, h, frame), w, h), frame, `${w}x${h} frame ${frame}`);
    }
    const tile = shrink(drawn(1280, 720, frame), 1280, 720, 320, 240);
    assert.equal(readTestPatternCounter(tile, 320, 240), frame, `tile frame ${frame}`);
  }
});

test('other pictures hold no number', () => {
  assert.equal(readTestPatternCounter(new Uint8ClampedArray(320 * 240 * 4), 320, 240), null);
  assert.equal(readTestPatternCounter(new Uint8ClampedArray(320 * 240 * 4).fill(128), 320, 240), null);
  assert.equal(readTestPatternCounter(new Uint8ClampedArray(32 * 24 * 4), 32, 24), null);
});
