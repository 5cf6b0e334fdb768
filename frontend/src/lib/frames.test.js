import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterNextFrameShown } from './frames.js';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('afterNextFrameShown', () => {
  it('resolves in a task after the frame that follows the next one has begun', async () => {
    const frames = [];
    vi.stubGlobal('requestAnimationFrame', (run) => frames.push(run));
    const order = [];
    const shown = afterNextFrameShown().then(() => order.push('resolved'));
    await new Promise((r) => setTimeout(r, 5));
    frames.shift()(0);
    order.push('next frame');
    await new Promise((r) => setTimeout(r, 5));
    expect(order).toEqual(['next frame']);
    frames.shift()(16);
    order.push('frame after it');
    await shown;
    expect(order).toEqual(['next frame', 'frame after it', 'resolved']);
  });

  it('resolves after its limit where no frame comes', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', () => 0);
    let done = false;
    afterNextFrameShown(100).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(99);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
