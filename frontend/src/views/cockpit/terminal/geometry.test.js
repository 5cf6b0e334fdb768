import { afterEach, describe, expect, it, vi } from 'vitest';
import { fitKey, forgetFits, knownFit, rememberFit } from './geometry.js';

afterEach(() => {
  vi.restoreAllMocks();
  forgetFits();
});

const sized = (width, height) => {
  vi.spyOn(window, 'getComputedStyle').mockReturnValue(
    /** @type {any} */ ({ getPropertyValue: (p) => ({ width, height })[p] ?? '' }),
  );
  return document.createElement('div');
};
const key = (width, height, font = 'Mono', size = 12) =>
  fitKey(sized(`${width}px`, `${height}px`), font, size);

describe('terminal geometry', () => {
  it('tells a fit from the fits seen of the same font: the same size, one between two sizes fitted alike, or one a pixel or two from a size seen', () => {
    rememberFit(fitKey(sized('812.5px', '600px'), 'Mono', 12), 101, 33);
    rememberFit(key(830, 590), 103, 32);
    rememberFit(key(840, 620), 104, 34);
    const rows = [
      [812, 600, { cols: 101, rows: 33 }],
      [812, 605, null], // between heights fitted to 33 and 34 rows
      [835, 620, null], // between widths fitted to 103 and 104 columns
      [809, 600, null], // below every width seen
      [843, 600, null], // above every width seen
      // Within two pixels of a size seen, the nearest one's.
      [810, 598, { cols: 101, rows: 33 }],
      [842, 622, { cols: 104, rows: 34 }],
      [828, 602, { cols: 103, rows: 33 }],
      [831, 588, { cols: 103, rows: 32 }],
    ];
    for (const [w, h, fit] of rows) expect(knownFit(key(w, h))).toEqual(fit);
    rememberFit(key(836, 610), 103, 33);
    expect(knownFit(key(833, 609))).toEqual({ cols: 103, rows: 33 });
    expect(knownFit(key(812, 600, 'Mono', 13))).toBeNull();
    expect(knownFit(key(812, 600, 'Other'))).toBeNull();
  });

  it('has no size for an element that is not laid out, and keeps no fit without one', () => {
    for (const [w, h] of [
      ['0px', '600px'],
      ['', ''],
      ['auto', '600px'],
    ]) {
      expect(fitKey(sized(w, h), 'Mono', 12)).toBeNull();
    }
    expect(fitKey(null, 'Mono', 12)).toBeNull();
    rememberFit(null, 10, 10);
    rememberFit(key(800, 600), 0, 33);
    expect(knownFit(key(800, 600))).toBeNull();
    expect(knownFit(null)).toBeNull();
  });
});
