// Scenarios that every sender program must pass the same way (the Linux program and
// the Windows one under Wine), run on a scene from startScene.
import assert from 'node:assert/strict';
import { decoding, waitFor } from './harness.mjs';

// A room made with `--password <password>`: the viewer types it and decodes `frames`.
// Returns the room link.
export async function passwordRoomWatched({ sender, viewer }, { frames = 10, timeoutMs = 45000 } = {}) {
  const link = await sender.link();
  await sender.line(/^Estado: AO VIVO$/);
  assert.match(sender.log(), /Sala criada: [A-Z2-9]{6} \(com senha\)/);
  const v = await viewer(link);
  await v.page.waitForSelector('#password-input', { state: 'visible', timeout: 15000 });
  await v.page.fill('#password-input', 'senha boa');
  await v.page.click('#join-button');
  await v.until(decoding(frames), 'frames after unlocking', timeoutMs);
  return link;
}

// The owner kicks a first viewer, then ends the room under a second one: each viewer
// learns it from the service, and the sender says "Fim".
export async function kickThenEnd({ sender, viewer }, { timeoutMs = 45000 } = {}) {
  const link = await sender.link();
  const v1 = await viewer(link, { name: 'Um' });
  await v1.until(decoding(5), 'frames for viewer one', timeoutMs);
  const viewerId = await waitFor(async () => (await v1.state())?.myId, { what: 'viewer id' });
  sender.command(`expulsar ${viewerId}`);
  const kicked = await v1.until((s) => s.end, 'the kick at the viewer', 20000);
  assert.equal(kicked.end.t, 'kicked');
  assert.equal(kicked.end.by, 'owner');

  const v2 = await viewer(link, { name: 'Dois' });
  await v2.until(decoding(5), 'frames for viewer two', timeoutMs);
  sender.command('encerrar');
  const ended = await v2.until((s) => s.end, 'the end at the viewer', 20000);
  assert.equal(ended.end.t, 'closed');
  assert.equal(ended.end.by, 'owner');
  await sender.line(/^Fim$/);
}
