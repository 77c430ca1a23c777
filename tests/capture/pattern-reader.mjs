// Reads the frame number out of a test-pattern picture, in the browser (canvas
// ImageData, RGBA) or in Node (any RGBA or BGRA bytes): the same rules as the
// program's readTestPatternCounter. The band at the top holds two rows of 32 cells,
// the number (most significant bit first, white = 1) and its inverse.

export function testPatternGeometry(width, height) {
  const cellWidth = Math.floor(width / 32);
  const rowHeight = Math.max(8, Math.floor(height / 24));
  const bandLeft = Math.floor((width - cellWidth * 32) / 2);
  return { cellWidth, rowHeight, bandLeft };
}

// `data`: bytes of 4 channels per pixel with the colour in the first three (RGBA or
// BGRA alike); `stride`: bytes per row. Returns the number, or null when the picture
// holds no pattern band.
export function readTestPatternCounter(data, width, height, stride = width * 4) {
  if (width < 64 || height < 48) return null;
  const g = testPatternGeometry(width, height);
  if (2 * g.rowHeight > height) return null;
  const hx = Math.floor(g.cellWidth / 4);
  const hy = Math.floor(g.rowHeight / 4);
  const rows = [0, 0];
  for (let row = 0; row < 2; row++) {
    const cy = row * g.rowHeight + Math.floor(g.rowHeight / 2);
    for (let i = 0; i < 32; i++) {
      const cx = g.bandLeft + i * g.cellWidth + Math.floor(g.cellWidth / 2);
      let sum = 0;
      let n = 0;
      for (let y = cy - hy; y <= cy + hy; y++) {
        for (let x = cx - hx; x <= cx + hx; x++) {
          const p = y * stride + x * 4;
          sum += data[p] + data[p + 1] + data[p + 2];
          n += 3;
        }
      }
      const level = Math.floor(sum / n);
      if (level > 80 && level < 176) return null; // neither black nor white
      rows[row] = ((rows[row] << 1) | (level >= 176 ? 1 : 0)) >>> 0;
    }
  }
  if (rows[1] !== (~rows[0] >>> 0)) return null;
  return rows[0];
}
