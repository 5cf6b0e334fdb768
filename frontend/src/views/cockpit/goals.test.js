import { afterEach, describe, expect, it } from 'vitest';
import {
  ADJECTIVES,
  ANIMALS,
  forgetGoal,
  randomName,
  readGoals,
  setGoal,
  titleFor,
  titleFromGoal,
} from './goals.js';

// Text of n characters whose only blank sits at the given index.
function withBlankAt(index, n) {
  return 'a'.repeat(index) + ' ' + 'b'.repeat(n - index - 1);
}

describe('titleFromGoal', () => {
  it.each([
    ['short goal kept', '  Fix the login form  ', 'Fix the login form'],
    ['first line only, blanks collapsed', 'Fix   the\tlogin\nand more lines', 'Fix the login'],
    ['exactly 56 characters kept', 'x'.repeat(56), 'x'.repeat(56)],
    ['57 without blank cut at 56', 'x'.repeat(57), 'x'.repeat(56) + '…'],
    ['last blank at 20 cuts at 56', withBlankAt(20, 80), withBlankAt(20, 56) + '…'],
    ['last blank at 40 cuts at 40', withBlankAt(40, 80), 'a'.repeat(40) + '…'],
    ['blank at 33 is too early', withBlankAt(33, 80), withBlankAt(33, 56) + '…'],
    ['blank at 34 is far enough', withBlankAt(34, 80), 'a'.repeat(34) + '…'],
    ['a blank after the cut does not count', withBlankAt(60, 80), 'a'.repeat(56) + '…'],
  ])('%s', (_name, goal, title) => {
    expect(titleFromGoal(goal)).toBe(title);
  });

  it('counts an emoji as one character and never splits it', () => {
    const goal = 'x'.repeat(55) + '🚀🚀🚀';
    const title = titleFromGoal(goal);
    expect(title).toBe('x'.repeat(55) + '🚀…');
    expect(Array.from(title)).toHaveLength(57);
    // No lone surrogate anywhere in the title.
    expect(title).toBe(title.toWellFormed());
  });

  it('keeps a title of 56 emoji whole', () => {
    expect(titleFromGoal('😀'.repeat(56))).toBe('😀'.repeat(56));
  });
});

describe('randomName', () => {
  it('joins an adjective and an animal with a dash', () => {
    for (let i = 0; i < 50; i++) {
      const [adjective, animal, ...rest] = randomName().split('-');
      expect(ADJECTIVES).toContain(adjective);
      expect(ANIMALS).toContain(animal);
      expect(rest).toEqual([]);
    }
  });

  it.each([
    [0, 'amber-otter'],
    [0.999999, 'witty-finch'],
    [0.5, 'keen-osprey'],
  ])('draws both words from the same uniform source (%s)', (value, name) => {
    expect(randomName(() => value)).toBe(name);
  });

  it('names a session with an empty goal at random', () => {
    expect(titleFor('   ')).toMatch(/^[a-z]+-[a-z]+$/);
    expect(titleFor(' Ship it ')).toBe('Ship it');
  });
});

describe('goals in local storage', () => {
  afterEach(() => localStorage.clear());

  it('stores trimmed goals and removes empty ones', () => {
    setGoal('s1', '  port the parser ');
    setGoal('s2', 'second');
    expect(readGoals()).toEqual({ s1: 'port the parser', s2: 'second' });
    setGoal('s1', '   ');
    forgetGoal('s2');
    expect(readGoals()).toEqual({});
  });

  it.each([['[]'], ['"text"'], ['{broken'], ['null'], ['7']])('reads %s as no goals', (stored) => {
    localStorage.setItem('tv-session-goals', stored);
    expect(readGoals()).toEqual({});
  });
});
