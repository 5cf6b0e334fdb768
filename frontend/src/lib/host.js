// The page's only way to the desktop host: commands, events, the window and the two dialogs.
//
// The host's two message handlers, `tolva` for IPC commands ({cmd, args}) and `tolvaShell` for
// window and dialog operations ({op, ...}), live in a script world of the host's own that exists
// only in the top frame of the app's own page. The page reaches them through DOM events: a
// cancelable "tolva:request" whose detail is JSON text {id, handler, message} (the bridge cancels
// it, which tells us it is there), answered by a "tolva:reply" {id, ok, text or error}. A result
// arrives as JSON text and is parsed here, so its objects keep the key order the back end wrote.
//
// Events arrive through window.__TOLVA_DISPATCH__(name, payloadText[, data]), which the host calls
// with the payload as compact JSON text once the page has told it "page_ready"; a terminal's
// output comes as `data`, a text apart from the JSON, which the payload takes as its last key
// "data" (neither escaped by the host nor parsed here: it runs to megabytes a second). A listener
// may return a promise: the host then counts the event as taken once it settles, and a
// terminal's output waits until then (see views/cockpit/terminal/feed.js). Tests swap the
// transport.
//
// End-to-end tests (the window started with TOLVA_AUTOMATION=1) can script the native dialogs:
// `automation.queue('confirm', [true, false])` or `automation.queue('open_folder', ['/path',
// null])` appends answers that the next prompts take instead of showing, and
// `automation.prompts()` resolves with every prompt shown so far as [{dialog, message, title}].

const listeners = new Map(); // event name -> Set of callbacks
// Per event name: how many arrived and the last payload, whether or not anyone listened. Lets
// end-to-end tests see events the page received before they attached.
const seen = {};

let nextRequest = 0;
const waiting = new Map(); // request id -> {resolve, reject}

function onReply(event) {
  let reply;
  try {
    reply = JSON.parse(event.detail);
  } catch {
    return;
  }
  const entry = waiting.get(reply?.id);
  if (!entry) return;
  waiting.delete(reply.id);
  if (!reply.ok) {
    entry.reject(new Error(String(reply.error ?? 'unknown error')));
    return;
  }
  try {
    entry.resolve(typeof reply.text === 'string' ? JSON.parse(reply.text) : null);
  } catch (err) {
    entry.reject(new Error(`Malformed answer of the host: ${err}`));
  }
}

if (typeof document !== 'undefined') document.addEventListener('tolva:reply', onReply);

function post(handler, message) {
  const doc = globalThis.document;
  return new Promise((resolve, reject) => {
    nextRequest += 1;
    const id = nextRequest;
    waiting.set(id, { resolve, reject });
    const request = new CustomEvent('tolva:request', {
      detail: JSON.stringify({ id, handler, message }),
      cancelable: true,
    });
    const bridged = doc ? !doc.dispatchEvent(request) : false;
    if (!bridged) {
      waiting.delete(id);
      reject(new Error('Not running inside the Tolva desktop window'));
    }
  });
}

// The transport of the real window. A rejection carries the host's error text as its reason.
export const webkitTransport = {
  invoke: (cmd, args) => post('tolva', { cmd, args }),
  shell: (op, params) => post('tolvaShell', { op, ...params }),
};

let transport = webkitTransport;

// Replaces the transport (tests use a mock with the same two functions); returns the old one.
export function setTransport(next) {
  const previous = transport;
  transport = next;
  return previous;
}

// Calls a command by name with its camelCase argument keys; resolves with the result value, or
// rejects with the command's error text.
export async function invoke(cmd, args = {}) {
  try {
    return await transport.invoke(cmd, args ?? {});
  } catch (err) {
    throw errorText(err);
  }
}

// Subscribes to an event; returns the function that removes the subscription.
export function listen(event, callback) {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = (payload) => callback({ event, payload });
  set.add(entry);
  return () => {
    set.delete(entry);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

// Delivers one event to every listener of its name. The payload comes as JSON text, its "data"
// as a text apart when `data` is one. Returns a promise when a listener returned one, settled
// once all such have settled.
export function dispatch(event, payloadText, data) {
  let payload;
  try {
    payload = typeof payloadText === 'string' ? JSON.parse(payloadText) : payloadText;
  } catch (err) {
    console.error(`Malformed payload of event ${event}:`, err);
    return;
  }
  if (typeof data === 'string' && payload !== null && typeof payload === 'object') payload.data = data;
  seen[event] = { count: (seen[event]?.count ?? 0) + 1, last: payload };
  const set = listeners.get(event);
  if (!set) return undefined;
  const waits = [];
  for (const entry of [...set]) {
    try {
      const result = entry(payload);
      if (typeof result?.then === 'function') waits.push(result);
    } catch (err) {
      console.error(`Listener of ${event} failed:`, err);
    }
  }
  return waits.length ? Promise.allSettled(waits).then(() => undefined) : undefined;
}

async function shell(op, params = {}) {
  try {
    return await transport.shell(op, params);
  } catch (err) {
    throw errorText(err);
  }
}

export const startDragging = () => shell('start_dragging');
export const toggleMaximize = () => shell('toggle_maximize');

// The native folder picker: resolves with the chosen folder's path, or null when cancelled.
/** @param {{ title?: string }} [options] */
export async function openFolder({ title } = {}) {
  const path = await shell('open_folder', { title: title ?? null });
  return path ?? null;
}

// The native yes/no prompt of kind warning: resolves true for yes.
/**
 * @param {unknown} message
 * @param {{ title?: string }} [options]
 */
export async function confirm(message, { title } = {}) {
  return (await shell('confirm', { message: String(message), title: title ?? null })) === true;
}

// The system clipboard's text, or with `primary` the X primary selection's (what was selected
// last, which a middle click pastes): the web view reaches neither selection as X has it.
/** @param {{ primary?: boolean }} [options] */
export async function readClipboard({ primary = false } = {}) {
  const text = await shell('clipboard_read', { primary });
  return typeof text === 'string' ? text : '';
}

/**
 * @param {unknown} text
 * @param {{ primary?: boolean }} [options]
 */
export const writeClipboard = (text, { primary = false } = {}) =>
  shell('clipboard_write', { text: String(text), primary });

// Opens an http or https link in the user's browser; anything else is refused by the host.
export const openUrl = (url) => shell('open_url', { url: String(url) });

// Scripted answers of the native dialogs; the host offers these only under TOLVA_AUTOMATION=1.
export const automation = {
  queue: (dialog, answers) => shell('automation_queue', { dialog, answers }),
  prompts: () => shell('automation_prompts'),
};

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

if (typeof window !== 'undefined') {
  window.__TOLVA_DISPATCH__ = dispatch;
  window.__TOLVA__ = { invoke, listen, seen, automation };
  // The host holds events until the dispatcher is here. Its first ones arrive in a later task,
  // so the views that this module's importers mount meanwhile are listening by then.
  webkitTransport.shell('page_ready').catch(() => {});
}
