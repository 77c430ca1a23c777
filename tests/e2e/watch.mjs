// Watches a room in headless Chromium and prints, every second, what the viewer page
// decodes from each sender. Used by `scripts/run.sh --viewer`; stops on SIGINT/SIGTERM.
//   node tests/e2e/watch.mjs ROOM_LINK [NAME]
import { launchChromium } from '../browser/chromium.mjs';

const link = process.argv[2];
const name = process.argv[3] ?? 'Espectador';
if (!link) {
  console.error('uso: node tests/e2e/watch.mjs LINK_DA_SALA [NOME]');
  process.exit(2);
}

const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await browser.close().catch(() => {});
  process.exit(0);
}
process.on('SIGINT', stop);
process.on('SIGTERM', stop);

const page = await browser.context.newPage();
await page.goto(`${link}&name=${encodeURIComponent(name)}`);
let lastEnd = '';
for (;;) {
  await new Promise((r) => setTimeout(r, 1000));
  if (stopping) break;
  let s;
  try {
    s = await page.evaluate(() => window.tzViewer?.refresh?.() ?? null);
  } catch {
    continue;
  }
  if (!s) continue;
  if (s.end && s.end.text !== lastEnd) {
    lastEnd = s.end.text;
    console.log(`[espectador] fim: ${s.end.text}`);
  }
  const senders = Object.entries(s.senders ?? {}).filter(([, x]) => !x.gone);
  if (!senders.length) {
    console.log(`[espectador] ${s.phase}: ninguém transmitindo`);
    continue;
  }
  for (const [, x] of senders) {
    const size = x.width ? `${x.width}x${x.height}` : '-';
    console.log(`[espectador] ${x.name}: ${x.framesDecoded ?? 0} quadros, ${size}, ${x.codec ?? '-'}, ${x.connectionState ?? '-'}`);
  }
}
