import { describe, expect, it } from 'vitest';
import {
  contextMeter,
  contextTooltipValues,
  liveStyle,
  severityRole,
  stateStyle,
  verifyStyle,
} from './vocab.js';

describe('session states', () => {
  it.each([
    ['needs-decision', '◆', 'need', 'needs decision', true, false],
    ['converged', '✓', 'conv', 'converged', false, false],
    ['running', '▸', 'run', 'running', false, false],
    ['tripped', '▲', 'trip', 'tripped', false, false],
    ['verify-repeat-fail', '↻', 'vrf', 'verify-repeat-fail', false, false],
    ['capped', '⊘', 'cap', 'capped', false, false],
    ['stalled', '‖', 'stall', 'stalled', false, false],
    ['cancelled', '⊗', 'canc', 'cancelled', false, false],
    ['interrupted', '↯', 'canc', 'interrupted', false, false],
    ['failed', '✕', 'trip', 'failed', false, false],
    ['idle', '○', 'fg3', 'idle', false, true],
    ['not-reviewed', '·', 'fg3', 'not-reviewed', false, true],
    ['constructor', '·', 'fg3', 'constructor', false, true],
  ])('%s', (state, glyph, role, text, bold, plain) => {
    expect(stateStyle(state)).toEqual({ glyph, role, text, bold, plain });
  });
});

describe('live states', () => {
  it.each([
    ['waiting', { glyph: '◆', role: 'need', tooltipKey: 'live.waiting' }],
    ['running', { glyph: '●', role: 'run', tooltipKey: 'live.running' }],
    ['idle', { glyph: '○', role: 'fg3', tooltipKey: 'live.idle' }],
    ['gone', { glyph: '·', role: 'canc', tooltipKey: 'live.gone' }],
    ['dozing', { glyph: '·', role: 'fg3', tooltipKey: null }],
    [null, null],
    [undefined, null],
  ])('%s', (live, style) => {
    expect(liveStyle(live)).toEqual(style);
  });
});

describe('verify and severities', () => {
  it.each([
    ['pass', '✓', 'pass', 'conv', false],
    ['fail', '✕', 'fail', 'trip', false],
    ['timeout', '⧗', 'timeout', null, true],
    ['no-checks', '▢', 'no checks', null, true],
    ['skipped', '–', 'skipped', null, true],
    ['', '', '—', null, false],
    ['weird', '', '—', null, false],
  ])('verify %j', (word, glyph, text, role, chip) => {
    expect(verifyStyle(word)).toEqual({ glyph, text, role, chip });
  });

  it.each([
    ['critical', 'trip'],
    ['CRITICAL', 'trip'],
    ['High', 'need'],
    ['medium', 'cap'],
    ['low', 'fg3'],
    ['info', 'fg3'],
    [undefined, 'fg3'],
  ])('severity %s is %s', (severity, role) => {
    expect(severityRole(severity)).toBe(role);
  });
});

describe('context meter', () => {
  it.each([
    [50000, 200000, { fraction: 0.25, percent: 25, role: 'fg3' }],
    [150000, 200000, { fraction: 0.75, percent: 75, role: 'cap' }],
    [180000, 200000, { fraction: 0.9, percent: 90, role: 'need' }],
    [250000, 200000, { fraction: 1, percent: 100, role: 'need' }],
    [-5, 200000, { fraction: 0, percent: 0, role: 'fg3' }],
    [1000, 0, null],
    [null, 200000, null],
    [1000, undefined, null],
  ])('%s of %s', (tokens, window, meter) => {
    expect(contextMeter(tokens, window)).toEqual(meter);
  });

  it('the tooltip values use the number format of the locale', () => {
    expect(contextTooltipValues(123456, 200000, 'en-US')).toEqual({ p: 62, u: '123,456', t: '200,000' });
    expect(contextTooltipValues(1, 0, 'en-US')).toBeNull();
  });
});
