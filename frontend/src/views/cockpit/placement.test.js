import { describe, expect, it } from 'vitest';
import { placeAtPointer, placeList } from './placement.js';

const view = { width: 1000, height: 800 };
const button = (top, left = 100, height = 28, width = 160) => ({
  top,
  bottom: top + height,
  left,
  right: left + width,
  width,
  height,
});

describe('placeList', () => {
  it.each([
    // [button top, opens up, maxHeight]
    ['plenty below', 100, false, 300],
    ['exactly 140 below stays below, clamped to 120', 800 - 140 - 28, false, 128],
    ['139 below flips above', 800 - 139 - 28, true, 300],
    ['little room either way keeps the larger side', 800 - 100 - 28, true, 300],
  ])('%s', (_name, top, up, maxHeight) => {
    const place = placeList(button(top), view);
    expect(place.up).toBe(up);
    expect(place.maxHeight).toBe(maxHeight);
  });

  it('stays below when above is no larger', () => {
    const short = { width: 1000, height: 200 };
    const place = placeList(button(40), short);
    expect(place.up).toBe(false);
    expect(place.maxHeight).toBe(120);
    expect(place.top).toBeLessThanOrEqual(200 - 8 - 120);
  });

  it('sits just above its button when it flips', () => {
    const b = button(700);
    const place = placeList(b, view, { height: 90 });
    expect(place.up).toBe(true);
    expect(place.top).toBe(700 - 4 - 90);
  });

  it('keeps 8 px inside the window horizontally', () => {
    expect(placeList(button(100, 950), view, { width: 190 }).left).toBe(1000 - 8 - 190);
    expect(placeList(button(100, 2), view).left).toBe(8);
  });
});

describe('placeAtPointer', () => {
  it.each([
    [50, 60, { left: 50, top: 60 }],
    [990, 790, { left: 1000 - 8 - 180, top: 800 - 8 - 90 }],
    [0, 0, { left: 8, top: 8 }],
  ])('at %i,%i', (x, y, place) => {
    expect(placeAtPointer(x, y, { width: 180, height: 90 }, view)).toEqual(place);
  });
});
