// The inspector's views of one record: headers as tables, bodies as text, JSON, an image or
// hex, WebSocket messages, a curl command, the replay editor. Recorded bytes only ever become
// text nodes (textContent), attribute values of our own elements, or blob: URLs of images.

/** An element with `props` set as properties and `children` appended (strings as text). */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) node[key] = value;
  for (const child of children) node.append(child instanceof Node ? child : String(child));
  return node;
}

/** The bytes of a Base64 text. */
export function decodeB64(b64) {
  const text = atob(b64 || '');
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/** The Base64 text of `bytes`. */
export function encodeB64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

/** The value of the first header named `name` (any case), or "". */
export function headerValue(headers, name) {
  const found = (headers || []).find(([key]) => key.toLowerCase() === name);
  return found ? found[1] : '';
}

/** "1.2 KiB" and the like. */
export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / 1024 / 1024).toFixed(1)} MiB`;
}

/** A duration in milliseconds, or "…" while in flight. */
export function formatMs(ms) {
  if (ms === null || ms === undefined) return '…';
  return ms < 1000 ? `${ms.toFixed(1)} ms` : `${(ms / 1000).toFixed(2)} s`;
}

/** Fills `table` with one row per [name, value]. */
export function renderHeaders(table, headers) {
  table.replaceChildren(...(headers || []).map(([name, value]) =>
    el('tr', {}, el('td', {}, name), el('td', {}, value))));
}

// The text of `bytes` when they are UTF-8 (a sequence cut at the end is left out), else null.
function utf8(bytes, cut) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: cut });
  } catch {
    return null;
  }
}

function hexDump(bytes) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  ${ascii}`);
  }
  return lines.join('\n');
}

function indentedJson(text, type) {
  if (!type.includes('json') && !/^\s*[[{]/.test(text)) return null;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return null;
  }
}

const imageUrls = new Map();  // per box: the blob: URL shown in it, let go when replaced

/** Shows a body in `box`: its size, a note when cut, then the body as an image, indented
 *  JSON, UTF-8 text or hex. */
export function renderBody(box, b64, size, truncated, headers) {
  if (imageUrls.has(box)) URL.revokeObjectURL(imageUrls.get(box));
  imageUrls.delete(box);
  const bytes = decodeB64(b64);
  const note = truncated
    ? `${formatBytes(size)}, cut at 64 KiB: the first ${formatBytes(bytes.length)} are shown`
    : formatBytes(size);
  box.replaceChildren(el('p', { className: 'note' }, note));
  if (bytes.length === 0) return;
  const type = headerValue(headers, 'content-type').toLowerCase().split(';')[0].trim();
  if (type.startsWith('image/') && !truncated) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    imageUrls.set(box, url);
    box.append(el('img', { src: url, alt: 'The recorded image' }));
    return;
  }
  const text = utf8(bytes, truncated);
  if (text === null) {
    box.append(el('pre', { className: 'hex' }, hexDump(bytes)));
  } else {
    box.append(el('pre', {}, indentedJson(text, type) ?? text));
  }
}

/** One WebSocket message as a list item. */
export function messageItem(message) {
  const bytes = decodeB64(message.data_b64);
  const cut = message.size > bytes.length;
  const text = message.binary ? null : utf8(bytes, cut);
  const shown = text === null ? hexDump(bytes) : text;
  const time = new Date(message.at).toLocaleTimeString();
  const size = cut ? `${formatBytes(message.size)}, first 4 KiB` : formatBytes(message.size);
  return el('li', { className: message.direction }, `${time} (${size})\n`, shown);
}

// A shell word for `text`, in single quotes.
function quoted(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// Fields that curl sets itself from its own command line.
const curlSets = new Set(['host', 'content-length', 'connection', 'transfer-encoding']);

/** A curl command that sends the recorded request again to the tunnel's public URL. */
export function curlCommand(detail) {
  const host = headerValue(detail.request_headers, 'host');
  const url = detail.target.startsWith('/') ? `${location.protocol}//${host}${detail.target}` : detail.target;
  const words = ['curl', '-X', quoted(detail.method), quoted(url)];
  for (const [name, value] of detail.request_headers) {
    if (!curlSets.has(name.toLowerCase())) words.push('-H', quoted(`${name}: ${value}`));
  }
  const bytes = decodeB64(detail.request_body_b64);
  if (bytes.length > 0) {
    const text = utf8(bytes, false);
    if (text === null) return `${words.join(' ')} --data-binary @body.bin  # the body is binary`;
    words.push('--data-binary', quoted(text));
  }
  const command = words.join(' ');
  return detail.request_truncated ? `${command}  # the body was cut at 64 KiB` : command;
}

/** Puts a recorded request into the replay editor's fields. */
export function fillEditor(fields, detail) {
  fields.method.value = detail.method;
  fields.target.value = detail.target;
  fields.headers.value = detail.request_headers.map(([n, v]) => `${n}: ${v}`).join('\n');
  const text = utf8(decodeB64(detail.request_body_b64), detail.request_truncated);
  fields.body.value = text ?? '';
  fields.body.disabled = text === null;  // a binary body is replayed as recorded
}

/** The replay's JSON body from the editor's fields. */
export function readEditor(fields) {
  const headers = fields.headers.value.split('\n').filter((line) => line.trim() !== '').map((line) => {
    const colon = line.indexOf(':');
    return colon < 0 ? [line.trim(), ''] : [line.slice(0, colon).trim(), line.slice(colon + 1).trim()];
  });
  const edits = { method: fields.method.value.trim(), target: fields.target.value.trim(), headers };
  if (!fields.body.disabled) edits.body_b64 = encodeB64(new TextEncoder().encode(fields.body.value));
  return edits;
}
