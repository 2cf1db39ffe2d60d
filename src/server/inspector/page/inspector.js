// The inspector's page: login, the live list of a tunnel's exchanges and WebSockets, the
// detail of one, replays, and the operator's list of tunnels. It speaks only to the API under
// ./api/ and shows every recorded byte as text (see detail.js).
import {
  curlCommand, el, fillEditor, formatBytes, formatMs, messageItem, readEditor, renderBody,
  renderHeaders,
} from './detail.js';

const $ = (id) => document.getElementById(id);

const state = {
  who: null,          // {tunnel, admin} of the session
  tunnel: '',         // the tunnel shown; the operator's choice, else the session's
  rows: new Map(),    // exchange id -> its row in the list
  sockets: new Map(), // WebSocket id -> its row
  events: null,       // the EventSource of the tunnel shown
  paused: false,
  held: [],           // events that came while paused
  open: null,         // {kind: 'exchange' | 'socket', id} shown on the right
};

// The API's query for the tunnel shown: the operator names it, an owner has only one.
function query(extra = {}) {
  const params = new URLSearchParams(extra);
  if (state.who && state.who.admin) params.set('tunnel', state.tunnel);
  const text = params.toString();
  return text ? `?${text}` : '';
}

async function api(path, options = {}) {
  const response = await fetch(`api/${path}`, { credentials: 'same-origin', ...options });
  const body = response.status === 204 ? {} : await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || `The server answered ${response.status}.`);
  return body;
}

function show(section) {
  for (const id of ['login', 'admin', 'inspector']) $(id).hidden = id !== section;
  $('logout').hidden = section === 'login';
  $('back').hidden = !(section === 'inspector' && state.who && state.who.admin);
}

// --- Login and the session -----------------------------------------------------------------

async function start() {
  try {
    state.who = await api('session');
  } catch {
    show('login');
    return;
  }
  if (state.who.admin) {
    $('who').textContent = 'Operator';
    await showTunnels();
  } else {
    openTunnel(state.who.tunnel);
  }
}

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  $('login-error').textContent = '';
  const response = await fetch('login', {
    method: 'POST',
    credentials: 'same-origin',
    body: new URLSearchParams({ token: $('token').value }),
  });
  $('token').value = '';
  if (!response.ok) {
    const body = await response.json().catch(() => ({}));
    $('login-error').textContent = body.error || `The server answered ${response.status}.`;
    return;
  }
  await start();
});

$('logout').addEventListener('click', async () => {
  await fetch('logout', { method: 'POST', credentials: 'same-origin' });
  closeStream();
  state.who = null;
  $('who').textContent = '';
  show('login');
});

$('back').addEventListener('click', () => {
  closeStream();
  showTunnels();
});

// --- The operator's tunnels ----------------------------------------------------------------

async function showTunnels() {
  const { tunnels } = await api('tunnels');
  $('tunnels').replaceChildren(...tunnels.map((t) => {
    const inspect = el('button', { type: 'button' }, 'Inspect');
    inspect.addEventListener('click', () => openTunnel(t.name));
    const close = el('button', { type: 'button' }, 'Close');
    close.addEventListener('click', async () => {
      await api(`tunnels/${encodeURIComponent(t.name)}`, { method: 'DELETE' });
      showTunnels();
    });
    return el('tr', {}, el('td', {}, t.name), el('td', {}, new Date(t.connected_since).toLocaleString()),
      el('td', {}, t.client_address), el('td', {}, t.requests), el('td', {}, formatBytes(t.bytes_in)),
      el('td', {}, formatBytes(t.bytes_out)), el('td', {}, t.in_flight), el('td', {}, t.websockets),
      el('td', {}, inspect, ' ', close));
  }));
  show('admin');
}

// --- The list of a tunnel ------------------------------------------------------------------

async function openTunnel(name) {
  state.tunnel = name;
  $('who').textContent = `Tunnel ${name}`;
  show('inspector');
  await reload();
  closeStream();
  state.events = new EventSource(`api/events${query()}`);
  for (const kind of ['exchange', 'websocket', 'message', 'lagged']) {
    state.events.addEventListener(kind, (event) => arrived(kind, event.data));
  }
}

function closeStream() {
  if (state.events) state.events.close();
  state.events = null;
}

// Reads both lists afresh: at the start and after the stream lagged.
async function reload() {
  const [{ exchanges }, { websockets }] = await Promise.all([
    api(`exchanges${query({ limit: 200 })}`), api(`websockets${query({ limit: 200 })}`)]);
  state.rows.clear();
  state.sockets.clear();
  $('exchanges').tBodies[0].replaceChildren();
  $('websockets').tBodies[0].replaceChildren();
  for (const exchange of exchanges.reverse()) upsertExchange(exchange);
  for (const socket of websockets.reverse()) upsertSocket(socket);
}

function arrived(kind, data) {
  if (state.paused && kind !== 'message') {
    state.held.push([kind, data]);
    $('paused-count').textContent = `${state.held.length} new`;
    return;
  }
  if (kind === 'lagged') {
    reload();
    return;
  }
  const item = JSON.parse(data);
  if (kind === 'exchange') upsertExchange(item);
  if (kind === 'websocket') upsertSocket(item);
  if (kind === 'message' && state.open && state.open.kind === 'socket' && state.open.id === item.websocket) {
    $('messages').append(messageItem(item));
  }
}

// Adds an exchange's row at the top of the list, or updates it in place.
function upsertExchange(x) {
  const status = x.status === null ? '…' : String(x.status);
  const target = el('td', { className: 'path' }, x.target);
  if (x.replay_of !== null) target.append(el('span', { className: 'replay' }, ` replay of #${x.replay_of}`));
  const row = el('tr', {}, el('td', {}, x.method), target,
    el('td', { className: x.status ? `status-${String(x.status)[0]}` : '' }, status),
    el('td', {}, formatBytes(x.response_bytes)), el('td', {}, formatMs(x.duration_ms)));
  row.dataset.id = x.id;
  row.dataset.method = x.method;
  row.dataset.status = x.status === null ? '-' : String(x.status)[0];
  row.dataset.target = x.target;
  row.addEventListener('click', () => openExchange(x.id));
  const old = state.rows.get(x.id);
  if (old) {
    if (old.classList.contains('selected')) row.classList.add('selected');
    old.replaceWith(row);
  } else {
    $('exchanges').tBodies[0].prepend(row);
  }
  state.rows.set(x.id, row);
  filterRow(row);
  if (old && state.open && state.open.kind === 'exchange' && state.open.id === x.id) openExchange(x.id);
}

function upsertSocket(s) {
  const stateText = s.closed === null ? 'open' : `closed by ${s.closed_by}`;
  const row = el('tr', {}, el('td', { className: 'path' }, s.target),
    el('td', {}, new Date(s.opened).toLocaleTimeString()), el('td', {}, stateText), el('td', {}, s.message_count));
  row.addEventListener('click', () => openSocket(s.id));
  const old = state.sockets.get(s.id);
  if (old) old.replaceWith(row); else $('websockets').tBodies[0].prepend(row);
  state.sockets.set(s.id, row);
}

// --- Filters and pause ---------------------------------------------------------------------

function filterRow(row) {
  const method = $('filter-method').value;
  const status = $('filter-status').value;
  const text = $('filter-path').value;
  row.hidden = (method !== '' && row.dataset.method !== method) ||
    (status !== '' && row.dataset.status !== status) ||
    (text !== '' && !row.dataset.target.includes(text));
}

for (const id of ['filter-method', 'filter-status', 'filter-path']) {
  $(id).addEventListener('input', () => state.rows.forEach(filterRow));
}

$('pause').addEventListener('click', () => {
  state.paused = !state.paused;
  $('pause').setAttribute('aria-pressed', String(state.paused));
  $('pause').textContent = state.paused ? 'Resume' : 'Pause';
  if (!state.paused) {
    const held = state.held;
    state.held = [];
    $('paused-count').textContent = '';
    for (const [kind, data] of held) arrived(kind, data);
  }
});

// --- One exchange --------------------------------------------------------------------------

let shown = null;  // the detail of the exchange on the right

async function openExchange(id) {
  state.open = { kind: 'exchange', id };
  for (const row of state.rows.values()) row.classList.toggle('selected', row.dataset.id === String(id));
  const detail = await api(`exchanges/${id}${query()}`);
  if (!state.open || state.open.id !== id) return;
  shown = detail;
  $('socket').hidden = true;
  $('detail').hidden = false;
  $('editor').hidden = true;
  $('curl-text').hidden = true;
  $('detail-error').textContent = '';
  $('detail-title').textContent = `#${detail.id} ${detail.method} ${detail.target}`;
  const status = detail.status === null ? 'in flight' : `${detail.status} (${detail.outcome})`;
  const reason = detail.reason ? ` ${detail.reason}` : '';
  const replay = detail.replay_of === null ? '' : `, a replay of #${detail.replay_of}`;
  $('detail-summary').textContent =
    `${status}${reason} from ${detail.visitor} at ${new Date(detail.started).toLocaleString()}, ` +
    `${formatMs(detail.duration_ms)}${replay}`;
  renderHeaders($('request-headers'), detail.request_headers);
  renderBody($('request-body'), detail.request_body_b64, detail.request_bytes, detail.request_truncated,
    detail.request_headers);
  renderHeaders($('response-headers'), detail.response_headers);
  renderBody($('response-body'), detail.response_body_b64, detail.response_bytes, detail.response_truncated,
    detail.response_headers);
}

async function replay(edits) {
  $('detail-error').textContent = '';
  try {
    const { id } = await api(`exchanges/${shown.id}/replay${query()}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: edits ? JSON.stringify(edits) : '',
    });
    await openExchange(id);
  } catch (error) {
    $('detail-error').textContent = error.message;
  }
}

const editorFields = () => ({
  method: $('edit-method'), target: $('edit-target'), headers: $('edit-headers'), body: $('edit-body'),
});

$('replay').addEventListener('click', () => replay(null));
$('edit').addEventListener('click', () => {
  fillEditor(editorFields(), shown);
  $('editor').hidden = false;
});
$('editor').addEventListener('submit', (event) => {
  event.preventDefault();
  replay(readEditor(editorFields()));
});
$('curl').addEventListener('click', async () => {
  const command = curlCommand(shown);
  $('curl-text').value = command;
  $('curl-text').hidden = false;
  $('curl-text').select();
  await navigator.clipboard?.writeText(command).catch(() => {});
});

// --- One WebSocket -------------------------------------------------------------------------

async function openSocket(id) {
  state.open = { kind: 'socket', id };
  const socket = await api(`websockets/${id}${query()}`);
  if (!state.open || state.open.id !== id) return;
  $('detail').hidden = true;
  $('socket').hidden = false;
  $('socket-title').textContent = `WebSocket #${socket.id} ${socket.target}`;
  const closed = socket.closed === null ? 'open' : `closed by ${socket.closed_by} at ${new Date(socket.closed).toLocaleString()}`;
  $('socket-summary').textContent =
    `From ${socket.visitor}, opened ${new Date(socket.opened).toLocaleString()}, ${closed}; ` +
    `${socket.message_count} messages, the last ${socket.messages.length} kept`;
  $('messages').replaceChildren(...socket.messages.map(messageItem));
}

start();
