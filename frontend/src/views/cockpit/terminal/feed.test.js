import { describe, expect, it } from 'vitest';
import { createFeed, HIGH, LOW, SLICE } from './feed.js';

// An emulator that parses one slice at a time and reports it parsed later (or at once).
function emulator({ sync = false } = {}) {
  const got = { slices: [], pending: null, overlapped: false };
  got.write = (text, done) => {
    if (got.pending) got.overlapped = true;
    got.slices.push(text);
    if (sync) done();
    else got.pending = done;
  };
  got.parse = () => {
    const done = got.pending;
    got.pending = null;
    done?.();
  };
  got.drain = () => {
    while (got.pending) got.parse();
  };
  return got;
}

// Deterministic text of `n` units with surrogate pairs and escape sequences mixed in.
function output(n, seed) {
  const pieces = ['x', 'line\r\n', '\u001b[31m', '😀', '\u{1f468}\u200d\u{1f469}', 'é'];
  let s = '';
  let r = seed;
  while (s.length < n) {
    r = (r * 1103515245 + 12345) % 2147483648;
    s += pieces[r % pieces.length];
  }
  return s;
}

describe('createFeed', () => {
  it('writes at once and waits for the emulator before the next slice', () => {
    const term = emulator();
    const feed = createFeed(term.write);
    feed.push('a');
    expect(term.slices).toEqual(['a']);
    feed.push('b');
    feed.push('c');
    expect(term.slices).toEqual(['a']);
    term.parse();
    expect(term.slices).toEqual(['a', 'bc']);
    term.parse();
    feed.push('d');
    expect(term.slices).toEqual(['a', 'bc', 'd']);
  });

  it.each([
    ['one flood', [SLICE * 40 + 7], false],
    ['many small chunks', Array.from({ length: 3000 }, (_, i) => 1 + (i % 97)), false],
    ['chunks around the slice size', [SLICE - 1, SLICE, SLICE + 1, 1, SLICE * 2 + 3], false],
    ['an emulator that reports at once', [SLICE * 5 + 11, 5, SLICE], true],
  ])('loses and reorders nothing: %s', (_name, sizes, sync) => {
    const term = emulator({ sync });
    const feed = createFeed(term.write);
    const chunks = sizes.map((n, i) => output(n, i + 1));
    chunks.forEach((chunk, i) => {
      feed.push(chunk);
      if (i % 3 === 0) term.parse();
    });
    term.drain();
    expect(term.overlapped).toBe(false);
    expect(term.slices.join('')).toBe(chunks.join(''));
    for (const slice of term.slices) {
      expect(slice.length).toBeGreaterThan(0);
      expect(slice.length).toBeLessThanOrEqual(SLICE);
      const last = slice.charCodeAt(slice.length - 1);
      expect(last >= 0xd800 && last <= 0xdbff).toBe(false);
    }
  });

  it('keeps a surrogate pair whole when the slice would split it', () => {
    const term = emulator();
    const feed = createFeed(term.write, 4);
    feed.push('abc😀de');
    term.drain();
    expect(term.slices).toEqual(['abc', '😀de']);
  });

  it('asks the sender to wait while more than HIGH waits, until the emulator is down to LOW', async () => {
    const term = emulator();
    const feed = createFeed(term.write);
    feed.push('x'.repeat(SLICE));
    feed.push('y'.repeat(HIGH));
    expect(feed.room()).toBeUndefined(); // the first slice is with the emulator already
    feed.push('z');
    const room = feed.room();
    expect(room).toBeInstanceOf(Promise);
    let settled = false;
    room.then(() => (settled = true));
    let written = SLICE;
    while (HIGH + 1 + SLICE - written > LOW + SLICE) {
      term.parse();
      written += SLICE;
      await Promise.resolve();
      expect(settled).toBe(false);
    }
    term.parse();
    await Promise.resolve();
    expect(settled).toBe(true);
    expect(feed.room()).toBeUndefined();
    term.drain();
    expect(term.slices.join('')).toBe('x'.repeat(SLICE) + 'y'.repeat(HIGH) + 'z');
  });

  it('lets a waiting sender go when it is closed', async () => {
    const term = emulator();
    const feed = createFeed(term.write);
    feed.push('x'.repeat(HIGH + SLICE + 1));
    const room = feed.room();
    feed.close();
    await expect(room).resolves.toBeUndefined();
    expect(feed.room()).toBeUndefined();
  });

  it('writes nothing more once closed', () => {
    const term = emulator();
    const feed = createFeed(term.write);
    feed.push('a');
    feed.push('b');
    feed.close();
    term.parse();
    feed.push('c');
    expect(term.slices).toEqual(['a']);
  });
});
