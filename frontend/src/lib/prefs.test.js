import { describe, expect, it } from 'vitest';
import {
  DEFAULTS,
  readDensity,
  readDiffFont,
  readInteger,
  readMode,
  readObject,
  readTermFontSize,
  readTerminalFont,
  readThemeId,
} from './prefs.js';

describe('read rules of local storage', () => {
  it.each([
    ['1.2', 1.2],
    ['0.8', 0.8],
    ['1.4', 1.4],
    ['2', 1],
    ['0.79', 1],
    ['abc', 1],
    ['', 1],
    [null, 1],
    ['NaN', 1],
    ['Infinity', 1],
    [' 1.1 ', 1.1],
  ])('density %j reads %s', (raw, value) => {
    expect(readDensity(raw)).toBe(value);
  });

  it.each([
    ['12', 12],
    ['9', 9],
    ['18', 18],
    ['18.5', 11.5],
    ['8', 11.5],
    ['big', 11.5],
    [null, 11.5],
  ])('review type size %j reads %s', (raw, value) => {
    expect(readDiffFont(raw)).toBe(value);
  });

  it.each([
    ['8', 8],
    ['28', 28],
    ['29', 12],
    ['x', 12],
  ])('terminal size %j reads %s', (raw, value) => {
    expect(readTermFontSize(raw)).toBe(value);
  });

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    [null, 'system'],
  ])('mode %j reads %s', (raw, value) => {
    expect(readMode(raw)).toBe(value);
  });

  it.each([
    ['nord', 'dark', 'nord'],
    ['one-light', 'dark', 'one-light'],
    ['nope', 'dark', 'tolva-ink'],
    [null, 'light', 'tolva-paper'],
  ])('theme %j for %s reads %s', (raw, mode, id) => {
    expect(readThemeId(raw, mode)).toBe(id);
  });

  it.each([
    ['{"rail":true,"panel":"review"}', { rail: true, panel: 'review' }],
    ['[]', {}],
    ['null', {}],
    ['"text"', {}],
    ['42', {}],
    ['{broken', {}],
    [null, {}],
  ])('an object key holding %j reads %j', (raw, value) => {
    expect(readObject(raw)).toEqual(value);
  });

  it.each([
    ['256', 256],
    ['-3', -3],
    ['256.5', 7],
    ['wide', 7],
    ['', 7],
    [null, 7],
  ])('integer %j reads %s', (raw, value) => {
    expect(readInteger(raw, 7)).toBe(value);
  });

  it.each([
    ['  Hack  ', 'Hack'],
    ['   ', DEFAULTS.terminalFont],
    [null, DEFAULTS.terminalFont],
  ])('terminal font %j', (raw, value) => {
    expect(readTerminalFont(raw)).toBe(value);
  });
});

describe('stored layout, goals and the last session', () => {
  it('layout keeps rail and panel; anything else stored reads as {}', async () => {
    const { loadLayout, saveLayout } = await import('./prefs.js');
    localStorage.setItem('tv-layout', '[]');
    expect(loadLayout()).toEqual({});
    saveLayout({ rail: true, panel: 'review' });
    expect(loadLayout()).toEqual({ rail: true, panel: 'review' });
    saveLayout({ rail: false, panel: undefined });
    expect(localStorage.getItem('tv-layout')).toBe('{"rail":false,"panel":null}');
  });

  it('goals are trimmed, and empty text removes one', async () => {
    const { loadGoals, setGoal, removeGoal } = await import('./prefs.js');
    localStorage.setItem('tv-session-goals', 'not json');
    setGoal('a', '  fix the build  ');
    setGoal('b', 'ship it');
    setGoal('b', '   ');
    removeGoal('missing');
    expect(loadGoals()).toEqual({ a: 'fix the build' });
  });

  it('the last session is removed when none is selected', async () => {
    const { lastSession } = await import('./prefs.js');
    lastSession.set('abc');
    expect(localStorage.getItem('tv-last-session')).toBe('abc');
    lastSession.set(null);
    expect(localStorage.getItem('tv-last-session')).toBeNull();
  });

  it.each([
    [256, 200, 520, 1400, 256],
    [100, 200, 520, 1400, 200],
    [1200, 200, 520, 1400, 880],
    [300, 360, 520, 700, 360], // a window narrower than minimum plus reserve: the minimum
  ])('width %s (min %s, reserve %s, window %s) is %s', async (w, min, reserve, win, out) => {
    const { clampWidth } = await import('./prefs.js');
    expect(clampWidth(w, min, reserve, win)).toBe(out);
  });
});
