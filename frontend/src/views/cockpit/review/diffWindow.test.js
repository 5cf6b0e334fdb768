import { describe, expect, it } from 'vitest';
import {
  bandAround,
  blockOfRow,
  BlockLayout,
  EMPTY_BAND,
  isLongDiff,
  nextBand,
  splitBlocks,
} from './diffWindow.js';

describe('splitBlocks', () => {
  it.each([
    [0, []],
    [3, [{ start: 0, end: 3 }]],
    [
      45,
      [
        { start: 0, end: 20 },
        { start: 20, end: 40 },
        { start: 40, end: 45 },
      ],
    ],
  ])('%i rows', (count, blocks) => expect(splitBlocks(count)).toEqual(blocks));

  it('finds the block of a row', () => {
    expect([0, 19, 20, 19999].map((r) => blockOfRow(r))).toEqual([0, 0, 1, 999]);
  });
});

describe('isLongDiff', () => {
  const file = (...counts) => ({ hunks: counts.map((n) => ({ lines: new Array(n) })) });
  it.each([
    ['no files', [], false],
    ['5,000 lines in one hunk', [file(5000)], false],
    ['5,001 lines over two hunks', [file(3000, 2001)], true],
    ['5,001 lines over two files', [file(5000), file(1)], true],
  ])('%s', (_name, files, long) => expect(isLongDiff(files)).toBe(long));
});

describe('BlockLayout', () => {
  it('sums estimates and measured heights, and finds the block at a height', () => {
    const layout = new BlockLayout([100, 100, 100, 100]);
    expect(layout.total()).toBe(400);
    expect(layout.measure(1, 160)).toBe(60);
    expect(layout.measure(1, 160)).toBe(0);
    expect(layout.measure(2, 0)).toBe(0); // not laid out: the estimate stays
    expect([0, 1, 2, 3, 4].map((i) => layout.offset(i))).toEqual([0, 100, 260, 360, 460]);
    expect([-5, 0, 99, 100, 259, 260, 459, 9999].map((y) => layout.blockAt(y))).toEqual([
      0, 0, 0, 1, 1, 2, 3, 3,
    ]);
  });

  it.each([
    ['the start', 0, 150, { first: 0, end: 2 }],
    ['the middle', 120, 210, { first: 1, end: 3 }],
    ['past the end', 1000, 1200, { first: 4, end: 4 }],
    ['above the file', -500, -10, { first: 0, end: 0 }],
    ['the whole file and more', -50, 5000, { first: 0, end: 4 }],
  ])('draws the blocks that meet %s', (_name, top, bottom, band) => {
    expect(new BlockLayout([100, 100, 100, 100]).band(top, bottom)).toEqual(band);
  });

  it('has no blocks for a file without rows', () => {
    const layout = new BlockLayout([]);
    expect(layout.total()).toBe(0);
    expect(layout.band(0, 100)).toEqual(EMPTY_BAND);
  });
});

describe('nextBand', () => {
  // 500 blocks of 760 px: a file of 20,000 rows of 19 px.
  const layout = () => new BlockLayout(new Array(500).fill(760));
  const margin = 800;

  it('draws the blocks near the viewport and keeps them over small scrolls', () => {
    const l = layout();
    const first = nextBand(l, EMPTY_BAND, 0, 800, margin);
    expect(first).toEqual({ first: 0, end: 3 });
    expect(nextBand(l, first, 300, 1100, margin)).toBe(first);
    const moved = nextBand(l, first, 1500, 2300, margin);
    expect(moved).toEqual({ first: 0, end: 5 });
  });

  it('draws a bounded band wherever the viewport lands', () => {
    const l = layout();
    let band = EMPTY_BAND;
    for (const top of [0, 5000, 190000, 379000, 123456, 0]) {
      band = nextBand(l, band, top, top + 800, margin);
      expect(l.offset(band.first)).toBeLessThanOrEqual(Math.max(0, top));
      expect(l.offset(band.end)).toBeGreaterThanOrEqual(Math.min(l.total(), top + 800));
      expect(band.end - band.first).toBeLessThanOrEqual(5);
    }
  });

  it('lets go of a file scrolled far out of view', () => {
    const l = new BlockLayout([760, 760]);
    const band = nextBand(l, EMPTY_BAND, 0, 800, margin);
    expect(band).toEqual({ first: 0, end: 2 });
    expect(nextBand(l, band, 9000, 9800, margin)).toEqual({ first: 2, end: 2 });
    expect(nextBand(l, band, 1000, 1800, margin)).toBe(band);
  });
});

describe('bandAround', () => {
  it('holds the block and its neighbours within the margin', () => {
    const l = new BlockLayout(new Array(500).fill(760));
    expect(bandAround(l, 480, 800)).toEqual({ first: 478, end: 483 });
    expect(bandAround(l, 0, 100)).toEqual({ first: 0, end: 2 });
  });
});
