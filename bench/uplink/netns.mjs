// Network namespaces for the uplink runs, made inside the private namespace of
// scripts/netns-run.sh (the "room side": the room service and the viewers). Each extra namespace
// is held open by a sleeping process; programs enter it with nsenter, and it goes away
// with its last process. A veth pair joins it to the room side; shaping is a token
// bucket (tc tbf) on one end's egress.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

// A namespace joined to this one by a veth pair: here `outer` with `hereAddr`, there
// `inner` with `thereAddr` (both /24) and a default route back through here.
export function makeNamespace({ outer, inner, hereAddr, thereAddr }) {
  if (process.env.TZ_IN_NETNS !== '1') throw new Error('run me through scripts/netns-run.sh');
  const holder = spawn('unshare', ['-n', '--', 'sleep', 'infinity'], { stdio: 'ignore' });
  // The holder's namespace exists once unshare has exec'd sleep.
  for (let i = 0; i < 200; i++) {
    try {
      if (fs.readlinkSync(`/proc/${holder.pid}/exe`).endsWith('sleep')) break;
    } catch {}
    execFileSync('sleep', ['0.01']);
  }
  const pid = String(holder.pid);
  const inside = (cmd, args) => run('nsenter', ['-t', pid, '-n', '--', cmd, ...args]);
  run('ip', ['link', 'add', outer, 'type', 'veth', 'peer', 'name', inner, 'netns', pid]);
  run('ip', ['addr', 'add', `${hereAddr}/24`, 'dev', outer]);
  run('ip', ['link', 'set', outer, 'up']);
  inside('ip', ['link', 'set', 'lo', 'up']);
  inside('ip', ['addr', 'add', `${thereAddr}/24`, 'dev', inner]);
  inside('ip', ['link', 'set', inner, 'up']);
  inside('ip', ['route', 'add', 'default', 'via', hereAddr]);

  // A program started through this file runs inside the namespace (nsenter execs it,
  // so its pid is the program's).
  const wrappers = [];
  const wrapper = (binary) => {
    const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tz-ns-')), path.basename(binary));
    fs.writeFileSync(file, `#!/bin/sh\nexec nsenter -t ${pid} -n -- ${binary} "$@"\n`, { mode: 0o755 });
    wrappers.push(path.dirname(file));
    return file;
  };

  // Rate in kbit/s; null removes the shaping. The bucket holds `bufferMs` of the rate
  // (tbf's latency) and lets a burst of `burstBytes` through at line rate.
  const shapeDev = (where, dev, kbps, { bufferMs, burstBytes }) => {
    if (kbps === null) {
      try { where('tc', ['qdisc', 'del', 'dev', dev, 'root']); } catch {}
      return;
    }
    where('tc', ['qdisc', 'replace', 'dev', dev, 'root', 'tbf', 'rate', `${Math.round(kbps)}kbit`,
      'burst', String(burstBytes), 'latency', `${bufferMs}ms`]);
  };
  const here = (cmd, args) => run(cmd, args);
  // A queue's counters go with it: what a replaced or removed bucket dropped is kept here.
  let droppedBefore = 0;
  const uplinkCounters = () => {
    try {
      const s = inside('tc', ['-s', 'qdisc', 'show', 'dev', inner]);
      const m = /Sent (\d+) bytes (\d+) pkt \(dropped (\d+), overlimits (\d+)/.exec(s);
      return m ? { bytes: Number(m[1]), packets: Number(m[2]), dropped: Number(m[3]) } : null;
    } catch {
      return null;
    }
  };
  return {
    pid,
    wrapper,
    inside,
    // What leaves the namespace towards the room side (its uplink).
    shapeUplink: (kbps, opts) => {
      droppedBefore += uplinkCounters()?.dropped ?? 0;
      shapeDev(inside, inner, kbps, opts);
    },
    // What enters the namespace from the room side (its downlink).
    shapeDownlink: (kbps, opts) => shapeDev(here, outer, kbps, opts),
    // Packets the uplink's buckets dropped so far, over every shaping of this namespace.
    uplinkDrops: () => droppedBefore + (uplinkCounters()?.dropped ?? 0),
    close() {
      holder.kill('SIGKILL');
      try { run('ip', ['link', 'del', outer]); } catch {}
      for (const d of wrappers) fs.rmSync(d, { recursive: true, force: true });
    },
  };
}

// Lets this namespace pass packets between its interfaces (a viewer in a namespace of
// its own reaches the sender's through here).
export function enableForwarding() {
  fs.writeFileSync('/proc/sys/net/ipv4/ip_forward', '1');
}
