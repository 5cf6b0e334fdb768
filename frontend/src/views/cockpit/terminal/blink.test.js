import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BLINK_TIMEOUT_MS, createBlinkRest } from './blink.js';

describe('createBlinkRest', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('blinks from the first poke, rests after the timeout, and starts again on the next key', () => {
    const calls = [];
    const rest = createBlinkRest((on) => calls.push(on));
    rest.poke();
    vi.advanceTimersByTime(BLINK_TIMEOUT_MS - 1);
    // Each key keeps it blinking for a full timeout more, without telling the emulator again.
    rest.poke();
    vi.advanceTimersByTime(BLINK_TIMEOUT_MS - 1);
    expect(calls).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual([true, false]);
    vi.advanceTimersByTime(10 * BLINK_TIMEOUT_MS);
    expect(calls).toEqual([true, false]);
    rest.poke();
    expect(calls).toEqual([true, false, true]);
  });

  it('changes nothing once closed', () => {
    const calls = [];
    const rest = createBlinkRest((on) => calls.push(on), 100);
    rest.poke();
    rest.close();
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual([true]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
