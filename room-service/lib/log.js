// One JSON object per line on stdout, as journald keeps it. Callers pass fields that
// are safe to keep: never a token, key, password or query string.
export function makeLogger({ stream = process.stdout, instance = '' } = {}) {
  return function log(event, fields = {}) {
    const line = { time: new Date().toISOString(), event, ...(instance ? { instance } : {}), ...fields };
    stream.write(`${JSON.stringify(line)}\n`);
  };
}

// The path of a request target without its query, for logs.
export function pathOnly(target) {
  const text = String(target ?? '');
  const q = text.indexOf('?');
  return (q < 0 ? text : text.slice(0, q)).slice(0, 200);
}
