import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import {
  begin,
  beginFix,
  endFix,
  finish,
  fixing,
  fixKey,
  forgetReview,
  hydrate,
  mayHydrate,
  reviews,
} from './reviews.js';

afterEach(() => {
  forgetReview('s1');
  fixing.set({});
});

const answer = (key, extra = {}) => ({ diff_key: key, findings: [], elapsed_ms: 5, ...extra });

describe('reviews', () => {
  it.each([
    ['no entry', undefined, 'k', true],
    ['an answer of another diff', undefined, 'other', false],
    ['a running entry', { status: 'running' }, 'k', false],
    ['a run started here after the ask', { status: 'done', ranHere: true, startedAt: 20 }, 'k', false],
    ['a run started here before the ask', { status: 'done', ranHere: true, startedAt: 5 }, 'k', true],
    ['a stored entry of an older diff', { status: 'done', diffKey: 'old', startedAt: 20 }, 'k', true],
  ])('a stored answer over %s: %s', (_, entry, answerKey, may) => {
    expect(mayHydrate(entry, 'k', answer(answerKey), 10)).toBe(may);
  });

  it('keeps a stored answer less its dismissed findings, and starts one run at a time', () => {
    const kept = { fingerprint: 'a', question: 'kept' };
    hydrate('s1', 'k', answer('k', { findings: [kept, { fingerprint: 'b' }], dismissed: ['b'] }), 0, 100);
    expect(get(reviews).s1).toMatchObject({ status: 'done', findings: [kept], startedAt: 95, elapsedMs: 5 });
    expect(begin('s1', 'k', 200)).toBe(true);
    expect(begin('s1', 'k', 201)).toBe(false);
    finish('s1', 'k', 200, { error: 'no agent' }, 260);
    expect(get(reviews).s1).toMatchObject({
      status: 'error',
      error: 'no agent',
      findings: [],
      elapsedMs: 60,
    });
  });

  it('hands a finding off once at a time, findings of one line told apart by their question', () => {
    const one = fixKey({ fingerprint: 'f', question: 'one' });
    const two = fixKey({ fingerprint: 'f', question: 'two' });
    expect(one).not.toBe(two);
    expect(beginFix('s1', [one])).toBe(true);
    expect(beginFix('s1', [one, two])).toBe(false);
    expect(beginFix('s1', [two])).toBe(true);
    endFix('s1', [one]);
    expect([...get(fixing).s1]).toEqual([two]);
  });
});
