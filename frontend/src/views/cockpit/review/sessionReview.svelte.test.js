import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { toasts } from '../../../lib/activity.js';
import { diffKey } from '../../../lib/diff/diff.js';
import { reviews } from './reviews.svelte.js';
import { SessionReview } from './sessionReview.svelte.js';
import { diffAnswers, mockHost, until } from '../testing.js';

let host;
let release;
afterEach(() => {
  release?.();
  host?.restore();
  reviews.forget('s1');
});

const DIFF =
  'diff --git a/src/app.js b/src/app.js\n--- a/src/app.js\n+++ b/src/app.js\n@@ -8 +8 @@\n-b\n+B\n';

const finding = (line, question) => ({
  fingerprint: `review:src/app.js:${line}:high`,
  question,
  severity: 'high',
  file: 'src/app.js',
  line,
});

function shown(extra = {}) {
  host = mockHost({ ...diffAnswers(DIFF), session_review: null, ...extra });
  const review = new SessionReview();
  release = review.attach();
  review.show('s1');
  return review;
}

describe('SessionReview', () => {
  it('runs a review of the diff shown, one at a time, with nothing mounted', async () => {
    let finishRun;
    const review = shown({
      review_session_diff: () =>
        new Promise((resolve) => {
          finishRun = () =>
            resolve({
              findings: [finding(8, 'one'), finding(16, 'two')],
              summary: '',
              recommendation: 'APPROVE',
            });
        }),
    });
    await until(() => host.commands('session_review').length === 1);
    review.run('s1');
    review.run('s1'); // refused: one runs already
    await until(() => review.running === true);
    expect(reviews.entries.s1.status).toBe('running');
    finishRun();
    await until(() => review.ran === true && review.running === false);
    expect(host.commands('review_session_diff')).toEqual([
      { cmd: 'review_session_diff', args: { sessionId: 's1', diffKey: diffKey(DIFF) } },
    ]);
    expect(review.advisory.map((f) => f.question)).toEqual(['one', 'two']);
  });

  it('follows the shown session folder while held, and lets go of the diff with its last holder', async () => {
    const review = shown();
    await until(() => host.commands('worktree_diff_index').length === 1);
    const second = review.attach();
    host.emit('worktree:changed', { session_id: 'other' });
    host.emit('worktree:changed', { session_id: 's1' });
    await until(() => host.commands('worktree_diff_index').length === 2);
    review.show('s1'); // another panel showing the same: one read serves both
    release();
    expect(review.source).not.toBeNull();
    second();
    expect(review.source).toBeNull();
    host.emit('worktree:changed', { session_id: 's1' });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('worktree_diff_index')).toHaveLength(2);
  });

  it('dismisses at once, and says so when the host did not keep it', async () => {
    const review = shown({
      session_review: ({ diffKey: k }) => ({ diff_key: k, findings: [finding(8, 'one')], dismissed: [] }),
      dismiss_review_finding: () => {
        throw 'disk full';
      },
    });
    await until(() => review.advisory.length === 1);
    review.dismiss(review.advisory[0]);
    expect(review.advisory).toEqual([]);
    await until(() => get(toasts).some((x) => x.message.includes('disk full')));
  });
});
