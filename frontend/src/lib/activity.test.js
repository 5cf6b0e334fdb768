import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { activity, ageText, dismissToast, markSeen, toast, toasts, unread } from './activity.js';

describe('activity log', () => {
  beforeEach(() => activity.clear());

  it('keeps the newest 50 entries, newest first, with rising ids', () => {
    for (let i = 1; i <= 55; i += 1) activity.record('info', `m${i}`);
    const list = get(activity);
    expect(list).toHaveLength(50);
    expect(list[0].message).toBe('m55');
    expect(list.at(-1).message).toBe('m6');
    expect(list[0].id).toBeGreaterThan(list[1].id);
    expect(Object.keys(list[0])).toEqual(['id', 'kind', 'message', 'at']);
  });

  it('unread counts entries after the last seen; opening marks the newest seen', () => {
    activity.record('info', 'a');
    activity.record('warn', 'b');
    markSeen();
    expect(get(unread)).toBe(0);
    activity.record('error', 'c');
    expect(get(unread)).toBe(1);
    markSeen();
    activity.clear();
    activity.record('success', 'd');
    expect(get(unread)).toBe(1);
  });

  it.each([
    [0, 'just now'],
    [59_000, 'just now'],
    [60_000, '1m'],
    [59 * 60_000 + 59_000, '59m'],
    [3_600_000, '1h'],
    [26 * 3_600_000, '26h'],
  ])('an entry %s ms old reads %s', (age, text) => {
    expect(ageText(1_000_000_000 - age, 1_000_000_000, 'just now')).toBe(text);
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("stay for their kind's time (errors until closed) and are logged with their kind", () => {
    activity.clear();
    const ids = {
      error: toast.error('broke'),
      warn: toast.warn('careful'),
      success: toast.success('done'),
      info: toast.info('fyi'),
    };
    const kinds = () => get(toasts).map((t) => t.kind);
    expect(kinds()).toEqual(['error', 'warn', 'success', 'info']);
    vi.advanceTimersByTime(3000);
    expect(kinds()).toEqual(['error', 'warn', 'info']);
    vi.advanceTimersByTime(500);
    expect(kinds()).toEqual(['error', 'warn']);
    vi.advanceTimersByTime(4500);
    expect(kinds()).toEqual(['error']);
    vi.advanceTimersByTime(10 * 60_000);
    expect(kinds()).toEqual(['error']);
    dismissToast(ids.error);
    expect(get(toasts)).toEqual([]);
    expect(get(activity).map((e) => [e.kind, e.message])).toEqual([
      ['info', 'fyi'],
      ['success', 'done'],
      ['warn', 'careful'],
      ['error', 'broke'],
    ]);
  });
});
