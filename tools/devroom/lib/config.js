// Command line and environment. Flags win over the environment.
import fs from 'node:fs';
import { DEFAULTS } from './server.js';

export const USAGE = `Uso: node tools/devroom [opções]
  --host ENDEREÇO           endereço de escuta (DEVROOM_HOST; padrão 127.0.0.1)
  --port PORTA              porta, 0 para uma livre (DEVROOM_PORT; padrão 8787)
  --admin-token TOKEN       token dos controles de teste (DEVROOM_ADMIN_TOKEN; padrão: aleatório)
  --ice VALOR               servidores ICE, repetível (DEVROOM_ICE): um arquivo JSON, JSON em linha
                            (lista ou {"iceServers": [...]}) ou URL[,usuário,credencial]
  --site-version VERSÃO     versão em /version.json (DEVROOM_SITE_VERSION; padrão 0.6.2)
  --room-ttl SEGUNDOS       duração de uma sala (padrão 86400)
  --max-wrong-passwords N   senhas erradas antes do bloqueio de 15 minutos (padrão 5)
  --create-limit N          salas por hora por endereço, 0 sem limite (padrão 0)
  --help                    esta ajuda`;

export class ConfigError extends Error {}

function iceEntriesFromJson(value, origin) {
  const list = Array.isArray(value) ? value : value?.iceServers;
  if (!Array.isArray(list)) throw new ConfigError(`--ice ${origin}: esperada uma lista de servidores ICE`);
  for (const entry of list) {
    if (entry === null || typeof entry !== 'object' || (typeof entry.urls !== 'string' && !Array.isArray(entry.urls))) {
      throw new ConfigError(`--ice ${origin}: cada servidor precisa de "urls"`);
    }
  }
  return list;
}

// One --ice value: a JSON file, inline JSON, or URL[,username,credential].
export function parseIce(value) {
  const text = value.trim();
  if (text.startsWith('[') || text.startsWith('{')) {
    let parsed;
    try { parsed = JSON.parse(text); } catch (err) { throw new ConfigError(`--ice: JSON inválido (${err.message})`); }
    return iceEntriesFromJson(parsed, 'JSON');
  }
  if (/^(stun|stuns|turn|turns):/i.test(text)) {
    const [urls, username, ...rest] = text.split(',');
    const entry = { urls };
    if (username !== undefined) {
      entry.username = username;
      entry.credential = rest.join(',');
    }
    return [entry];
  }
  let content;
  try { content = fs.readFileSync(text, 'utf8'); } catch (err) {
    throw new ConfigError(`--ice: não foi possível ler ${text} (${err.code ?? err.message})`);
  }
  let parsed;
  try { parsed = JSON.parse(content); } catch (err) { throw new ConfigError(`--ice ${text}: JSON inválido (${err.message})`); }
  return iceEntriesFromJson(parsed, text);
}

function integer(name, text, min, max) {
  if (!/^\d+$/.test(String(text))) throw new ConfigError(`${name}: esperado um número inteiro`);
  const n = Number(text);
  if (n < min || n > max) throw new ConfigError(`${name}: fora do intervalo ${min}..${max}`);
  return n;
}

export function parseConfig(argv, env) {
  const opts = { ...DEFAULTS };
  let ice = null;
  if (env.DEVROOM_HOST) opts.host = env.DEVROOM_HOST;
  if (env.DEVROOM_PORT) opts.port = integer('DEVROOM_PORT', env.DEVROOM_PORT, 0, 65535);
  if (env.DEVROOM_ADMIN_TOKEN) opts.adminToken = env.DEVROOM_ADMIN_TOKEN;
  if (env.DEVROOM_SITE_VERSION) opts.siteVersion = env.DEVROOM_SITE_VERSION;
  if (env.DEVROOM_ICE) {
    const text = env.DEVROOM_ICE.trim();
    // Plain URLs may be listed separated by spaces; JSON and file names are one value.
    ice = /^(stun|stuns|turn|turns):/i.test(text) ? text.split(/\s+/).flatMap(parseIce) : parseIce(text);
  }
  let flagIce = null;
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) { value = arg.slice(eq + 1); arg = arg.slice(0, eq); }
    const next = () => {
      if (value !== undefined) return value;
      if (i + 1 >= argv.length) throw new ConfigError(`${arg}: falta o valor`);
      return argv[++i];
    };
    switch (arg) {
      case '--help': case '-h': opts.help = true; break;
      case '--host': opts.host = next(); break;
      case '--port': opts.port = integer('--port', next(), 0, 65535); break;
      case '--admin-token': opts.adminToken = next(); break;
      case '--ice': flagIce = [...(flagIce ?? []), ...parseIce(next())]; break;
      case '--site-version': opts.siteVersion = next(); break;
      case '--room-ttl': opts.roomTtlSeconds = integer('--room-ttl', next(), 1, 20 * 86400); break;
      case '--max-wrong-passwords': opts.maxWrongPasswords = integer('--max-wrong-passwords', next(), 1, 1000); break;
      case '--create-limit': opts.createLimitPerHour = integer('--create-limit', next(), 0, 1000000); break;
      default: throw new ConfigError(`opção desconhecida: ${arg}`);
    }
  }
  opts.iceServers = flagIce ?? ice ?? [];
  if (opts.adminToken !== undefined && opts.adminToken.length < 8) {
    throw new ConfigError('--admin-token: use pelo menos 8 caracteres');
  }
  return opts;
}
