// Configuration: the mode's defaults, then a JSON file, then the environment, then the
// command line. Secrets (TURN secret, admin password hash, Redis password, test token)
// come only from the file or the environment, never from the command line.
import fs from 'node:fs';
import { makeProxyList } from './addresses.js';
import { parsePasswordHash } from './secrets.js';

export const USAGE = `Uso: node room-service [opções]
       node room-service hash-password      (lê a senha da entrada padrão, escreve o hash)
  --mode production|test    modo (ROOM_SERVICE_MODE; padrão production). O modo test tem os
                            controles de teste num endereço próprio de loopback.
  --config ARQUIVO          configuração em JSON (ROOM_SERVICE_CONFIG)
  --host ENDEREÇO           endereço de escuta (ROOM_SERVICE_HOST; padrão 127.0.0.1)
  --port PORTA              porta, 0 para uma livre (ROOM_SERVICE_PORT; padrão 8787)
  --ice VALOR               servidor ICE sem credenciais, repetível: URL stun:/turn: ou um
                            arquivo JSON (credenciais só no arquivo ou em ROOM_SERVICE_ICE)
  --site-version VERSÃO     versão em /version.json (padrão 0.6.2)
  --room-ttl SEGUNDOS       duração de uma sala (padrão 86400)
  --max-wrong-passwords N   senhas erradas antes do bloqueio de 15 minutos (padrão 5)
  --create-limit N          salas por hora por endereço, 0 sem limite
  --help                    esta ajuda`;

export class ConfigError extends Error {}

const BASE = {
  mode: 'production',
  host: '127.0.0.1',
  port: 8787,
  instance: '',
  siteVersion: '0.6.2',
  publicUrl: '',
  allowedOrigins: [],
  // Pages of these origins may join as apps ("exe"); other browser pages only watch.
  appOrigins: [],
  trustedProxies: [],
  roomTtlSeconds: 24 * 3600,
  emptyRoomSeconds: 600,
  maxRooms: 10000,
  maxWrongPasswords: 5,
  lockoutSeconds: 15 * 60,
  createPerHour: 10,
  lookupMisses: 20,
  lookupWindowSeconds: 600,
  requestsPerMinute: 240,
  kickBanSeconds: 15 * 60,
  maxConnections: 20000,
  connectionsPerAddress: 64,
  pendingPerAddress: 16,
  maxPending: 4096,
  messagesPerSecond: 100,
  messageBurst: 400,
  bytesPerSecond: 2 * 1024 * 1024,
  bytesBurst: 8 * 1024 * 1024,
  maxBufferedBytes: 1024 * 1024,
  helloSeconds: 10,
  headersSeconds: 10,
  requestSeconds: 15,
  keepAliveSeconds: 5,
  heartbeatSeconds: 30,
  drainSeconds: 10,
  scryptConcurrency: 2,
  scryptQueue: 32,
  adminLogins: 5,
  adminSessionHours: 12,
  iceServers: [],
  turn: null, // { urls: [...], secret, ttlSeconds }
  redis: null, // { url, prefix }
  admin: { passwordHash: '' },
  stateFile: '',
  testToken: '',
};

// The suite drives everything from one loopback address, so the per-address limits of
// test mode are wide; the mechanisms are the same.
const TEST = {
  mode: 'test',
  createPerHour: 1000,
  lookupMisses: 200,
  requestsPerMinute: 100000,
  connectionsPerAddress: 4000,
  pendingPerAddress: 4000,
  maxPending: 8000,
};

const NUMBERS = {
  port: [0, 65535], roomTtlSeconds: [1, 20 * 86400], emptyRoomSeconds: [1, 20 * 86400], maxRooms: [1, 10000000],
  maxWrongPasswords: [1, 1000], lockoutSeconds: [1, 86400], createPerHour: [0, 10000000], lookupMisses: [1, 10000000],
  lookupWindowSeconds: [1, 86400], requestsPerMinute: [1, 100000000], kickBanSeconds: [0, 20 * 86400],
  maxConnections: [1, 10000000], connectionsPerAddress: [1, 10000000], pendingPerAddress: [1, 10000000],
  maxPending: [1, 10000000], messagesPerSecond: [1, 1000000], messageBurst: [1, 10000000],
  bytesPerSecond: [1024, 1 << 30], bytesBurst: [65536, 1 << 30], maxBufferedBytes: [65536, 1 << 30],
  helloSeconds: [0.1, 600], headersSeconds: [0.1, 600], requestSeconds: [0.1, 3600], keepAliveSeconds: [0.1, 600],
  heartbeatSeconds: [0.1, 3600], drainSeconds: [0, 600], scryptConcurrency: [1, 64], scryptQueue: [0, 100000],
  adminLogins: [1, 1000], adminSessionHours: [0.01, 24 * 30],
};

function checkIceList(value, origin) {
  const list = Array.isArray(value) ? value : value?.iceServers;
  if (!Array.isArray(list)) throw new ConfigError(`${origin}: esperada uma lista de servidores ICE`);
  for (const entry of list) {
    if (entry === null || typeof entry !== 'object' || (typeof entry.urls !== 'string' && !Array.isArray(entry.urls))) {
      throw new ConfigError(`${origin}: cada servidor precisa de "urls"`);
    }
  }
  return list;
}

function readJsonFile(file, what) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch (err) {
    throw new ConfigError(`${what}: não foi possível ler ${file} (${err.code ?? err.message})`);
  }
  try { return JSON.parse(text); } catch (err) { throw new ConfigError(`${what} ${file}: JSON inválido (${err.message})`); }
}

const ICE_URL = /^(stun|stuns|turn|turns):/i;

// A command-line --ice value: a URL without credentials, or a JSON file.
export function parseIceFlag(value) {
  const text = value.trim();
  if (ICE_URL.test(text)) {
    if (text.includes(',') || /^turns?:[^?]*@/i.test(text)) {
      throw new ConfigError('--ice: credenciais não vão na linha de comando; use o arquivo de configuração ou ROOM_SERVICE_ICE');
    }
    return [{ urls: text }];
  }
  if (text.startsWith('[') || text.startsWith('{')) {
    throw new ConfigError('--ice: JSON só num arquivo ou em ROOM_SERVICE_ICE');
  }
  return checkIceList(readJsonFile(text, '--ice'), `--ice ${text}`);
}

function parseIceEnv(text) {
  const t = text.trim();
  if (ICE_URL.test(t)) return t.split(/\s+/).map((urls) => ({ urls }));
  let parsed;
  try { parsed = JSON.parse(t); } catch (err) { throw new ConfigError(`ROOM_SERVICE_ICE: JSON inválido (${err.message})`); }
  return checkIceList(parsed, 'ROOM_SERVICE_ICE');
}

function number(name, value) {
  const n = typeof value === 'number' ? value : (/^\d+(\.\d+)?$/.test(String(value)) ? Number(value) : NaN);
  const [min, max] = NUMBERS[name];
  if (!Number.isFinite(n)) throw new ConfigError(`${name}: esperado um número`);
  if (n < min || n > max) throw new ConfigError(`${name}: fora do intervalo ${min}..${max}`);
  return n;
}

function applyObject(opts, obj, origin) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) throw new ConfigError(`${origin}: esperado um objeto JSON`);
  for (const [key, value] of Object.entries(obj)) {
    if (!(key in BASE)) throw new ConfigError(`${origin}: chave desconhecida "${key}"`);
    if (key in NUMBERS) opts[key] = number(key, value);
    else if (key === 'iceServers') opts.iceServers = checkIceList(value, `${origin} iceServers`);
    else if (['allowedOrigins', 'appOrigins', 'trustedProxies'].includes(key)) {
      if (!Array.isArray(value) || value.some((v) => typeof v !== 'string')) throw new ConfigError(`${origin}: ${key} precisa ser uma lista de textos`);
      opts[key] = value;
    } else if (key === 'turn') {
      if (value !== null && (typeof value !== 'object' || !Array.isArray(value.urls) || typeof value.secret !== 'string')) {
        throw new ConfigError(`${origin}: turn precisa de "urls" (lista) e "secret"`);
      }
      opts.turn = value && { ttlSeconds: 24 * 3600, ...value };
    } else if (key === 'redis') {
      if (value !== null && (typeof value !== 'object' || typeof value.url !== 'string')) throw new ConfigError(`${origin}: redis precisa de "url"`);
      opts.redis = value && { prefix: 'tz:', ...value };
    } else if (key === 'admin') {
      if (typeof value !== 'object' || value === null) throw new ConfigError(`${origin}: admin precisa ser um objeto`);
      opts.admin = { ...opts.admin, ...value };
    } else if (typeof value !== 'string') {
      throw new ConfigError(`${origin}: ${key} precisa ser um texto`);
    } else {
      opts[key] = value;
    }
  }
}

export function parseConfig(argv, env) {
  // The mode and the file first: they decide the defaults the rest overrides.
  let mode = env.ROOM_SERVICE_MODE || 'production';
  let file = env.ROOM_SERVICE_CONFIG || '';
  const flags = [];
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) { value = arg.slice(eq + 1); arg = arg.slice(0, eq); }
    if (arg === '--help' || arg === '-h') return { help: true };
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new ConfigError(`${arg}: falta o valor`);
      value = argv[++i];
    }
    if (arg === '--mode') mode = value;
    else if (arg === '--config') file = value;
    else flags.push([arg, value]);
  }
  if (mode !== 'production' && mode !== 'test') throw new ConfigError(`--mode: use production ou test (não "${mode}")`);
  const opts = structuredClone({ ...BASE, ...(mode === 'test' ? TEST : {}) });
  if (file) applyObject(opts, readJsonFile(file, '--config'), file);
  opts.mode = mode;

  if (env.ROOM_SERVICE_HOST) opts.host = env.ROOM_SERVICE_HOST;
  if (env.ROOM_SERVICE_PORT) opts.port = number('port', env.ROOM_SERVICE_PORT);
  if (env.ROOM_SERVICE_INSTANCE) opts.instance = env.ROOM_SERVICE_INSTANCE;
  if (env.ROOM_SERVICE_ICE) opts.iceServers = parseIceEnv(env.ROOM_SERVICE_ICE);
  if (env.ROOM_SERVICE_TRUSTED_PROXIES) opts.trustedProxies = env.ROOM_SERVICE_TRUSTED_PROXIES.split(',').map((s) => s.trim()).filter(Boolean);
  if (env.ROOM_SERVICE_REDIS_URL) opts.redis = { prefix: 'tz:', ...(opts.redis ?? {}), url: env.ROOM_SERVICE_REDIS_URL };
  if (env.ROOM_SERVICE_TURN_SECRET) {
    if (!opts.turn) throw new ConfigError('ROOM_SERVICE_TURN_SECRET sem "turn" (com "urls") na configuração');
    opts.turn.secret = env.ROOM_SERVICE_TURN_SECRET;
  }
  if (env.ROOM_SERVICE_ADMIN_PASSWORD_HASH) opts.admin.passwordHash = env.ROOM_SERVICE_ADMIN_PASSWORD_HASH;
  if (env.ROOM_SERVICE_TEST_TOKEN) opts.testToken = env.ROOM_SERVICE_TEST_TOKEN;

  let flagIce = null;
  for (const [arg, value] of flags) {
    switch (arg) {
      case '--host': opts.host = value; break;
      case '--port': opts.port = number('port', value); break;
      case '--ice': flagIce = [...(flagIce ?? []), ...parseIceFlag(value)]; break;
      case '--site-version': opts.siteVersion = value; break;
      case '--room-ttl': opts.roomTtlSeconds = number('roomTtlSeconds', value); break;
      case '--max-wrong-passwords': opts.maxWrongPasswords = number('maxWrongPasswords', value); break;
      case '--create-limit': opts.createPerHour = number('createPerHour', value); break;
      default: throw new ConfigError(`opção desconhecida: ${arg}`);
    }
  }
  if (flagIce) opts.iceServers = flagIce;

  try { opts.proxies = makeProxyList(opts.trustedProxies); } catch (err) { throw new ConfigError(`trustedProxies: ${err.message}`); }
  if (opts.admin.passwordHash && !parsePasswordHash(opts.admin.passwordHash)) {
    throw new ConfigError('admin.passwordHash: não é um hash scrypt (gere com: node room-service hash-password)');
  }
  if (opts.turn && opts.turn.secret.length < 16) throw new ConfigError('turn.secret: use pelo menos 16 caracteres');
  if (opts.testToken && opts.testToken.length < 32) throw new ConfigError('ROOM_SERVICE_TEST_TOKEN: use pelo menos 32 caracteres');
  if (opts.bytesBurst < 65536 * 2) opts.bytesBurst = 65536 * 2;
  return opts;
}
