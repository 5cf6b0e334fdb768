import { describe, expect, it } from 'vitest';
import { REVIEW_PANEL, SIDEBAR, clampWidth, keyStep, readWidth, widthAtPointer } from './resize.js';

describe('clampWidth', () => {
  it.each([
    ['inside the range', SIDEBAR, 300, 1400, 300],
    ['below the minimum', SIDEBAR, 120, 1400, 200],
    ['leaves the reserve', SIDEBAR, 1200, 1400, 880],
    ['window narrower than minimum plus reserve', SIDEBAR, 500, 600, 200],
    ['panel minimum', REVIEW_PANEL, 100, 1600, 360],
    ['panel in a narrow window', REVIEW_PANEL, 620, 700, 360],
    ['panel leaves the reserve', REVIEW_PANEL, 1500, 1600, 1080],
  ])('%s', (_name, spec, width, windowWidth, result) => {
    expect(clampWidth(width, spec, windowWidth)).toBe(result);
  });
});

describe('readWidth', () => {
  it.each([
    ['300', 300],
    [' 410 ', 410],
    ['300.5', 256],
    ['abc', 256],
    ['', 256],
    [null, 256],
    ['1e3', 256],
  ])('%j', (text, width) => {
    expect(readWidth(text, SIDEBAR)).toBe(width);
  });
});

describe('keyboard and pointer', () => {
  it.each([
    [SIDEBAR, 'ArrowRight', false, 16],
    [SIDEBAR, 'ArrowLeft', false, -16],
    [SIDEBAR, 'ArrowRight', true, 80],
    [REVIEW_PANEL, 'ArrowLeft', false, 16],
    [REVIEW_PANEL, 'ArrowRight', true, -80],
    [REVIEW_PANEL, 'ArrowUp', false, 0],
  ])('%o %s shift=%s', (spec, key, shift, step) => {
    expect(keyStep(key, shift, spec)).toBe(step);
  });

  it('measures a left grip from the right side of the window', () => {
    expect(widthAtPointer(1000, REVIEW_PANEL, 1600)).toBe(600);
    expect(widthAtPointer(310, SIDEBAR, 1600)).toBe(310);
  });
});
