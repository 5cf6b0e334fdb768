import { describe, expect, it } from 'vitest';
import { fixKey, mayHydrate, Reviews } from './reviews.svelte.js';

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
    const reviews = new Reviews();
    const kept = { fingerprint: 'a', question: 'kept' };
    reviews.hydrate(
      's1',
      'k',
      answer('k', { findings: [kept, { fingerprint: 'b' }], dismissed: ['b'] }),
      0,
      100,
    );
    expect(reviews.entries.s1).toMatchObject({
      status: 'done',
      findings: [kept],
      startedAt: 95,
      elapsedMs: 5,
    });
    expect(reviews.begin('s1', 'k', 200)).toBe(true);
    expect(reviews.begin('s1', 'k', 201)).toBe(false);
    reviews.finish('s1', 'k', 200, { error: 'no agent' }, 260);
    expect(reviews.entries.s1).toMatchObject({
      status: 'error',
      error: 'no agent',
      findings: [],
      elapsedMs: 60,
    });
  });

  it('drops a dismissed finding, and the whole entry of a session forgotten', () => {
    const reviews = new Reviews();
    const findings = [{ fingerprint: 'a' }, { fingerprint: 'b' }];
    reviews.finish('s1', 'k', 0, { findings }, 10);
    reviews.dismiss('s1', 'a');
    expect(reviews.entries.s1.findings).toEqual([{ fingerprint: 'b' }]);
    reviews.forget('s1');
    expect(reviews.entries).toEqual({});
  });

  it('hands a finding off once at a time, findings of one line told apart by their question', () => {
    const reviews = new Reviews();
    const one = fixKey({ fingerprint: 'f', question: 'one' });
    const two = fixKey({ fingerprint: 'f', question: 'two' });
    expect(one).not.toBe(two);
    expect(reviews.beginFix('s1', [one])).toBe(true);
    expect(reviews.beginFix('s1', [one, two])).toBe(false);
    expect(reviews.beginFix('s1', [two])).toBe(true);
    reviews.endFix('s1', [one]);
    expect([...reviews.fixing.s1]).toEqual([two]);
  });
});
