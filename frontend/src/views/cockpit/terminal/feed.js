// Output on its way into the emulator. The emulator parses what it is given in one go and drops
// input once more than 50 MB wait unparsed, so a flood is handed over a slice at a time: the next
// slice goes only when the emulator reports the last one parsed. Nothing is dropped or reordered;
// what waits here is at most the output the emulator has not caught up with.
//
// room() tells the sender when to go on: while more than HIGH units wait it gives a promise that
// settles once the emulator has caught up to LOW, which the host waits for before it reads more
// of the terminal. So a flood waits in the terminal, not in the page.

export const SLICE = 32 * 1024;
export const HIGH = 4 * 1024 * 1024;
export const LOW = 2 * 1024 * 1024;

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// `write(text, done)` hands text to the emulator and calls `done` once it is parsed. Returns
// push(text), which queues output in order, room() (see above), and close(), after which nothing
// more is written.
export function createFeed(write, slice = SLICE) {
  const queue = [];
  let first = 0; // index of the oldest queued text
  let offset = 0; // how much of it was already written
  let waiting = 0; // units queued and not yet written
  let busy = false;
  let closed = false;
  let roomWaiters = [];

  function settleRoom() {
    const settled = roomWaiters;
    roomWaiters = [];
    for (const resolve of settled) resolve();
  }

  // Up to `slice` UTF-16 units from the queue, never splitting a surrogate pair.
  function take() {
    let out = '';
    while (first < queue.length && out.length < slice) {
      const text = queue[first];
      const room = slice - out.length;
      if (text.length - offset <= room) {
        out += offset ? text.slice(offset) : text;
        queue[first++] = undefined;
        offset = 0;
        continue;
      }
      let end = offset + room;
      if (isHighSurrogate(text.charCodeAt(end - 1))) end -= 1;
      if (end === offset) {
        if (out) break;
        end = offset + 2;
      }
      out += text.slice(offset, end);
      offset = end;
    }
    waiting -= out.length;
    if (first === queue.length) {
      queue.length = 0;
      first = 0;
    } else if (first > 1024) {
      queue.splice(0, first);
      first = 0;
    }
    return out;
  }

  // A `done` called from within `write` loops here instead of nesting a call per slice.
  let writing = false;
  let parsed = false;

  function pump() {
    while (!closed) {
      const out = take();
      if (!out) break;
      busy = true;
      writing = true;
      parsed = false;
      if (roomWaiters.length && waiting <= LOW) settleRoom();
      write(out, done);
      writing = false;
      if (!parsed) return;
    }
    busy = false;
  }

  function done() {
    if (writing) parsed = true;
    else pump();
  }

  return {
    push(text) {
      if (closed || typeof text !== 'string' || !text) return;
      queue.push(text);
      waiting += text.length;
      if (!busy) pump();
    },
    // Undefined while there is room; else a promise that settles once there is, or on close.
    room() {
      if (closed || waiting <= HIGH) return undefined;
      return new Promise((resolve) => roomWaiters.push(resolve));
    },
    close() {
      closed = true;
      queue.length = 0;
      first = 0;
      offset = 0;
      waiting = 0;
      settleRoom();
    },
  };
}
