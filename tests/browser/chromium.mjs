// Launches Debian's Chromium headless for the browser tests. Every launch gets a
// fresh profile folder, removed again by close().
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// `executablePath`: another launcher of the same browser (e.g. one that enters a
// network namespace first). `display`: windows on that X display instead of headless.
// `contextOptions`: more of playwright's options for the context (bypassCSP, ...).
export async function launchChromium(extraArgs = [], { executablePath = '/usr/bin/chromium', display, contextOptions = {} } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tz-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: !display,
    ...(display ? { viewport: null, env: { ...process.env, DISPLAY: display } } : {}),
    args: [...CHROMIUM_FLAGS.filter((f) => !display || f !== '--headless'), ...extraArgs],
    ...contextOptions,
  });
  const close = async () => {
    try { await context.close(); } finally { fs.rmSync(profile, { recursive: true, force: true }); }
  };
  return { context, close };
}
