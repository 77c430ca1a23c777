// The rooms panel: signs in with the panel's password (the session is an HttpOnly
// cookie the page never sees), lists the rooms every 5 s, ends a room or removes
// someone from it.
const $ = (id) => document.getElementById(id);

async function call(path, body) {
  const res = await fetch(path, {
    method: body ? 'POST' : 'GET',
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
    credentials: 'same-origin',
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok) {
    const err = new Error(json.error ?? `HTTP ${res.status}`);
    err.status = res.status;
    throw err;
  }
  return json;
}

function cell(text) { const td = document.createElement('td'); td.textContent = text; return td; }

function button(text, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', () => onClick().then(load).catch(showError));
  return b;
}

function showError(e) {
  if (e.status === 401) { signedOut(); return; }
  $('error').textContent = e.message;
}

function signedOut() {
  $('login').hidden = false;
  $('logout').hidden = true;
  $('rooms').replaceChildren();
  $('password').focus();
}

function render(rooms) {
  const box = $('rooms');
  box.replaceChildren();
  if (rooms.length === 0) {
    const p = document.createElement('p');
    p.className = 'note';
    p.textContent = 'Nenhuma sala aberta.';
    box.append(p);
  }
  for (const room of rooms) {
    const div = document.createElement('div');
    div.className = 'room';
    div.dataset.code = room.code;
    const h = document.createElement('h2');
    h.textContent = room.code;
    const info = document.createElement('span');
    info.textContent = `${room.locked ? 'com senha · ' : ''}${room.participants.length} conectado(s) · até ${new Date(room.expiresAt).toLocaleString('pt-BR')}`;
    h.append(info, button('Encerrar', () => call('/admin/api/end', { code: room.code })));
    const table = document.createElement('table');
    const head = document.createElement('tr');
    for (const t of ['Nome', 'Tipo', 'Transmite', 'Dono', '']) {
      const th = document.createElement('th');
      th.textContent = t;
      head.append(th);
    }
    table.append(head);
    for (const p of room.participants) {
      const tr = document.createElement('tr');
      tr.dataset.id = p.id;
      const td = document.createElement('td');
      td.append(button('Remover', () => call('/admin/api/remove', { code: room.code, id: p.id })));
      tr.append(cell(p.name), cell(p.kind === 'exe' ? 'app' : 'navegador'), cell(p.publisher ? 'sim' : ''), cell(p.owner ? 'sim' : ''), td);
      table.append(tr);
    }
    div.append(h, table);
    box.append(div);
  }
}

async function load() {
  try {
    const data = await call('/admin/api/rooms');
    $('login').hidden = true;
    $('logout').hidden = false;
    $('error').textContent = '';
    render(data.rooms);
  } catch (e) {
    showError(e);
  }
}

$('login').addEventListener('submit', async (e) => {
  e.preventDefault();
  const password = $('password').value;
  $('password').value = '';
  try {
    await call('/admin/login', { password });
    await load();
  } catch (err) {
    $('error').textContent = err.status === 401 ? 'Senha errada.' : err.message;
  }
});

$('logout').addEventListener('click', () => { call('/admin/logout', {}).catch(() => {}).then(signedOut); });

load();
setInterval(() => { if ($('login').hidden) load(); }, 5000);
