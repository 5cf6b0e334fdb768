import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { diffKey } from '../../../lib/diff/diff.js';
import ReviewPanel from './ReviewPanel.svelte';
import { reviews } from './reviews.svelte.js';
import { SessionReview } from './sessionReview.svelte.js';
import { fill } from '../../../lib/i18n.js';
import { t } from '../../../lib/stores.js';
import { diffAnswers, diffIndex, mockHost, until } from '../testing.js';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
  reviews.forget('s1');
  reviews.forget('s2');
});

const text = (key, values) => fill(get(t)(key), values);

const DIFF = [
  'diff --git a/src/app.js b/src/app.js',
  '--- a/src/app.js',
  '+++ b/src/app.js',
  '@@ -7,4 +7,4 @@',
  ' a',
  '-b',
  '+B',
  ' c',
  ' d',
  '@@ -15,2 +15,3 @@',
  ' e',
  '+f',
  ' g',
  'diff --git a/README.md b/README.md',
  '--- a/README.md',
  '+++ b/README.md',
  '@@ -1 +1 @@',
  '-old',
  '+new',
  '',
].join('\n');

const finding = (line, question, extra = {}) => ({
  fingerprint: `review:src/app.js:${line ?? 0}:high`,
  question,
  severity: 'high',
  file: 'src/app.js',
  line,
  symbol: null,
  reason: '',
  round: 0,
  ...extra,
});

function answers(extra = {}) {
  return {
    watch_worktree: null,
    unwatch_worktree: null,
    ...diffAnswers(DIFF),
    session_review: null,
    dismiss_review_finding: null,
    ...extra,
  };
}

const rowOf = (newNo) => document.querySelector(`.row[data-new="${newNo}"]`);

describe('ReviewPanel', () => {
  it('draws files, numbered lines and the unchanged lines between hunks', async () => {
    host = mockHost(answers());
    render(ReviewPanel, { sessionId: 's1' });
    await until(() => screen.getAllByTestId('diff-file').length === 2);
    expect(screen.getByText(`⋯ ${text('diff.linesSkipped', { n: 4 })}`)).toBeTruthy();
    expect(rowOf(8).textContent.replace(/\s+/g, ' ').trim()).toBe('8 + B');
    expect(screen.getByText(text('diff.fileCount', { n: 2 }))).toBeTruthy();
    expect(host.commands('session_review')[0].args).toEqual({ sessionId: 's1', diffKey: diffKey(DIFF) });
  });

  it('shows a stored review of this diff less its dismissed findings, anchored on their lines', async () => {
    const onLine = finding(8, 'B is wrong');
    const noLine = finding(null, 'whole file');
    const dismissed = finding(9, 'already dismissed', { fingerprint: 'gone' });
    host = mockHost(
      answers({
        session_review: ({ diffKey: k }) => ({
          diff_key: k,
          findings: [onLine, noLine, dismissed],
          summary: 'Fix `B` **now**',
          recommendation: 'REQUEST CHANGES',
          elapsed_ms: 65_000,
          dismissed: ['gone'],
        }),
      }),
    );
    render(ReviewPanel, { sessionId: 's1' });
    const verdict = await until(() => screen.getByTestId('verdict'));
    expect(verdict.querySelector('.tag.changes').textContent).toBe('REQUEST CHANGES');
    expect(verdict.querySelector('code').textContent).toBe('B');
    expect(verdict.querySelector('strong').textContent).toBe('now');
    expect(verdict.textContent).toContain('1:05');
    expect(verdict.textContent).toContain(text('diff.findingCount', { n: 2 }));
    const card = rowOf(8).nextElementSibling;
    expect(card.dataset.testid).toBe('finding');
    expect(card.textContent).toContain('B is wrong');
    expect(screen.getByText(text('diff.unanchored')).parentElement.textContent).toContain('whole file');
    expect(screen.queryByText('already dismissed')).toBeNull();
  });

  it('fixes and dismisses the findings of a run', async () => {
    const fixed = [];
    host = mockHost(
      answers({
        review_session_diff: () => ({
          findings: [finding(8, 'one'), finding(16, 'two')],
          summary: '',
          recommendation: 'APPROVE',
        }),
      }),
    );
    const review = new SessionReview();
    render(ReviewPanel, { sessionId: 's1', review, onFix: (list) => fixed.push(list) });
    await until(() => host.commands('session_review').length === 1);
    review.run('s1');
    await until(() => review.ran === true);
    await fireEvent.click(screen.getByText(text('diff.fixAll', { n: 2 })));
    expect(fixed).toEqual([
      [
        { question: 'one', file: 'src/app.js', severity: 'high', line: 8 },
        { question: 'two', file: 'src/app.js', severity: 'high', line: 16 },
      ],
    ]);
    const first = rowOf(8).nextElementSibling;
    await fireEvent.click(first.querySelector('button:nth-child(2)'));
    expect(screen.queryByText('one')).toBeNull();
    expect(host.commands('dismiss_review_finding')[0].args).toEqual({
      sessionId: 's1',
      fingerprint: 'review:src/app.js:8:high',
    });
  });

  it('counts and names the changed files the reviewer was not given, run or stored', async () => {
    const notReviewed = {
      excluded: ['Cargo.lock'],
      over_cap: [],
      over_budget: ['src/terminal.go', 'src/options.go'],
    };
    const stored = { diff_key: diffKey(DIFF), findings: [], summary: '', recommendation: 'APPROVE' };
    host = mockHost(
      answers({
        session_review: () => ({ ...stored, not_reviewed: notReviewed }),
        review_session_diff: () => ({ findings: [], summary: '', recommendation: 'APPROVE' }),
      }),
    );
    const review = new SessionReview();
    render(ReviewPanel, { sessionId: 's1', review });
    const panel = await until(() => screen.getByTestId('not-reviewed'));
    expect(panel.querySelector('summary').textContent.replace(/\s+/g, ' ').trim()).toBe(
      `⚠ ${text('diff.notReviewed', { n: 3 })} · ${text('diff.notReviewedExcluded', { n: 1 })}, ` +
        text('diff.notReviewedBudget', { n: 2 }),
    );
    expect(text('diff.notReviewed', { n: 3 })).toBe('3 changed files were not given to the reviewer');
    const named = (reason) =>
      [...panel.querySelectorAll(`[data-reason="${reason}"] li`)].map((li) => li.textContent);
    expect(named('excluded')).toEqual(['Cargo.lock']);
    expect(named('over_budget')).toEqual(['src/terminal.go', 'src/options.go']);
    expect(panel.querySelector('[data-reason="over_cap"]')).toBeNull();

    // A run that gave the reviewer every file says nothing of the kind.
    review.run('s1');
    await until(
      () => host.commands('review_session_diff').length === 1 && !screen.queryByTestId('not-reviewed'),
    );
  });

  it('reloads the diff on a change of its worktree and hides a review of another diff', async () => {
    let diff = DIFF;
    host = mockHost(
      answers({
        ...diffAnswers(() => diff),
        session_review: ({ diffKey: k }) =>
          k === diffKey(DIFF)
            ? {
                diff_key: k,
                findings: [],
                summary: 'clean',
                recommendation: 'APPROVE',
                elapsed_ms: 1,
                dismissed: [],
              }
            : null,
      }),
    );
    render(ReviewPanel, { sessionId: 's1' });
    await until(() => screen.getByTestId('verdict'));
    host.emit('worktree:changed', { session_id: 'other' });
    host.emit('worktree:changed', { session_id: 's1' });
    await until(() => host.commands('worktree_diff_index').length === 2);
    expect(screen.getByTestId('verdict')).toBeTruthy(); // same text, same key
    diff = `${DIFF}diff --git a/new.txt b/new.txt\n@@ -0,0 +1 @@\n+x\n`;
    host.emit('worktree:changed', { session_id: 's1' });
    await until(() => screen.getAllByTestId('diff-file').length === 3);
    expect(screen.queryByTestId('verdict')).toBeNull();
    expect(host.commands('worktree_diff_index')).toHaveLength(3);
  });

  it('draws only the files near the view of a diff of hundreds, and the one stepped to', async () => {
    let many = '';
    for (let i = 0; i < 300; i++) {
      many += `diff --git a/gen/f${i}.txt b/gen/f${i}.txt\nnew file mode 100644\n--- /dev/null\n+++ b/gen/f${i}.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n`;
    }
    host = mockHost(answers(diffAnswers(many)));
    render(ReviewPanel, { sessionId: 's1' });
    await until(() => screen.getByText(fill(text('diff.fileCount'), { n: 300 })));
    const drawn = () => screen.queryAllByTestId('diff-file').map((f) => Number(f.dataset.file));
    await until(() => drawn().length > 0 && document.querySelector('.row[data-new="1"]'));
    expect(drawn().length).toBeLessThan(100);
    expect(drawn()[0]).toBe(0);
    // Only the text of the files drawn was asked for.
    const fetched = () => host.commands('worktree_diff_files').map(({ args }) => [args.from, args.to]);
    expect(fetched()).toEqual([[0, drawn().at(-1) + 1]]);
    // Back from the first file wraps to the last, which is drawn then, and its text fetched.
    fireEvent.click(screen.getByLabelText(text('diff.prevFile')));
    await until(() => drawn().includes(299));
    expect(drawn().length).toBeLessThan(100);
    await until(() => fetched().at(-1)[1] === 300);
    expect(fetched().at(-1)[0]).toBeGreaterThan(200);
  });

  it('places a finding in a file whose text is not fetched yet, and reaches it with the jump', async () => {
    let many = '';
    for (let i = 0; i < 300; i++) {
      many += `diff --git a/gen/f${i}.txt b/gen/f${i}.txt\nnew file mode 100644\n--- /dev/null\n+++ b/gen/f${i}.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n`;
    }
    const onLine = finding(2, 'Far down', { file: 'gen/f250.txt', fingerprint: 'q1' });
    const pastEnd = finding(9, 'Past its end', { file: 'gen/f260.txt', fingerprint: 'q2' });
    host = mockHost(answers(diffAnswers(many)));
    render(ReviewPanel, { sessionId: 's1', findings: [onLine, pastEnd] });
    await until(() => host.commands('worktree_diff_files').length === 1);
    expect(host.commands('worktree_diff_files')[0].args.to).toBeLessThan(250);
    expect(screen.queryByTestId('unplaced')).toBeNull();
    await fireEvent.click(screen.getByTestId('jump'));
    await until(() => screen.getByText('1/2'));
    const card = await until(
      () => document.querySelector('[data-file="250"] .row[data-new="2"]')?.nextElementSibling,
    );
    expect(card.textContent).toContain('Far down');
    await fireEvent.click(screen.getByTestId('jump'));
    await until(() => screen.getByText('2/2'));
    const unanchored = await until(() => document.querySelector('[data-file="260"] .unanchored'));
    expect(unanchored.textContent).toContain('Past its end');
  });

  it('asks for one diff at a time: changes meanwhile ask for one more once it is in', async () => {
    const pending = [];
    host = mockHost(answers({ worktree_diff_index: () => new Promise((resolve) => pending.push(resolve)) }));
    render(ReviewPanel, { sessionId: 's1' });
    await until(() => pending.length === 1);
    for (let i = 0; i < 5; i++) host.emit('worktree:changed', { session_id: 's1' });
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('worktree_diff_index')).toHaveLength(1);
    pending[0](diffIndex(DIFF));
    await until(() => pending.length === 2);
    expect(host.commands('worktree_diff_files')).toEqual([]); // the newer index comes first
    pending[1](diffIndex(DIFF));
    await until(() => rowOf(8));
    await new Promise((r) => setTimeout(r, 20));
    expect(host.commands('worktree_diff_index')).toHaveLength(2);
    expect(host.commands('worktree_diff_files')).toHaveLength(1);
  });

  it('shows converge questions with their round and passes decisions on', async () => {
    const decided = [];
    host = mockHost(answers());
    render(ReviewPanel, {
      sessionId: 's1',
      findings: [
        finding(16, 'Keep f?', { fingerprint: 'q1', round: 2, symbol: 'main', reason: 'needs a human' }),
      ],
      onDecide: (fp, d) => decided.push([fp, d]),
    });
    await until(() => rowOf(16));
    const card = rowOf(16).nextElementSibling;
    expect(card.querySelector('.meta').textContent.replace(/\s+/g, ' ').trim()).toBe(
      `high main · L16 · ${text('diff.round', { n: 2 })}`,
    );
    await fireEvent.click(screen.getByText(text('converge.deny')));
    expect(decided).toEqual([['q1', 'deny']]);
  });

  it.each([
    [
      'a failed diff',
      {
        worktree_diff_index: () => {
          throw 'git diff failed: bad';
        },
      },
      's1',
      () => 'git diff failed: bad',
    ],
    ['no session', diffAnswers(DIFF), null, () => text('diff.noSession')],
    ['no changes', diffAnswers(''), 's1', () => text('diff.noChanges')],
  ])('says so for %s', async (_, diffCommands, sessionId, shown) => {
    host = mockHost(answers(diffCommands));
    render(ReviewPanel, { sessionId });
    await until(() => screen.getByText(shown()));
  });

  it('drops the diff of a session no longer shown', async () => {
    let late;
    host = mockHost(
      answers({
        worktree_diff_index: ({ sessionId }) =>
          sessionId === 's1'
            ? new Promise((resolve) => (late = () => resolve(diffIndex(DIFF))))
            : diffIndex(''),
      }),
    );
    const { rerender } = render(ReviewPanel, { sessionId: 's1' });
    await until(() => late);
    await rerender({ sessionId: null });
    late();
    await new Promise((r) => setTimeout(r, 20));
    expect(screen.getByText(text('diff.noSession'))).toBeTruthy();
    expect(screen.queryAllByTestId('diff-file')).toEqual([]);
    await rerender({ sessionId: 's2' });
    await until(() => screen.getByText(text('diff.noChanges')));
    // The cockpit watches the selected session's folder; the panel only listens.
    expect(host.commands('watch_worktree')).toEqual([]);
    expect(host.commands('unwatch_worktree')).toEqual([]);
  });

  it('lists the findings the diff cannot place, jumps to them and fixes all it counts', async () => {
    const fixed = [];
    const elsewhere = finding(21, 'Off by one in the loop', {
      file: 'lib/calc.js',
      severity: 'LOW',
      fingerprint: 'review:lib/calc.js:21:low',
    });
    const noFile = finding(null, 'The change needs a test', {
      file: '',
      fingerprint: 'review::0:medium',
      severity: 'medium',
    });
    host = mockHost(
      answers({
        session_review: ({ diffKey: k }) => ({
          diff_key: k,
          findings: [finding(8, 'B is wrong'), elsewhere, noFile],
          summary: '',
          recommendation: 'REQUEST CHANGES',
          elapsed_ms: 1,
          dismissed: [],
        }),
      }),
    );
    render(ReviewPanel, { sessionId: 's1', onFix: (list) => fixed.push(list) });
    const listed = await until(() => screen.getByTestId('unplaced'));
    const cards = [...listed.querySelectorAll('[data-testid=finding]')];
    expect(cards.map((c) => c.querySelector('.question').textContent)).toEqual([
      'Off by one in the loop',
      'The change needs a test',
    ]);
    expect(cards[0].querySelector('.meta').textContent.replace(/\s+/g, ' ').trim()).toBe(
      'lib/calc.js LOW L21',
    );
    expect(screen.getByTestId('verdict').textContent).toContain(text('diff.findingCount', { n: 3 }));
    // The jump visits the line's finding, then the two listed apart.
    for (const at of ['1/3', '2/3', '3/3', '1/3']) {
      await fireEvent.click(screen.getByTestId('jump'));
      await until(() => screen.getByText(at));
    }
    await fireEvent.click(screen.getByText(text('diff.fixAll', { n: 3 })));
    expect(fixed).toEqual([
      [
        { question: 'B is wrong', file: 'src/app.js', severity: 'high', line: 8 },
        { question: 'Off by one in the loop', file: 'lib/calc.js', severity: 'LOW', line: 21 },
        { question: 'The change needs a test', file: '', severity: 'medium' },
      ],
    ]);
  });

  it('shows the open converge questions when the diff is empty', async () => {
    const decided = [];
    host = mockHost(answers(diffAnswers('')));
    render(ReviewPanel, {
      sessionId: 's1',
      findings: [finding(3, 'Revert the revert?', { fingerprint: 'q1', round: 2, file: 'calc.js' })],
      onDecide: (fp, d) => decided.push([fp, d]),
    });
    await until(() => screen.getByText(text('diff.noChanges')));
    const card = within(screen.getByTestId('unplaced')).getByTestId('finding');
    expect(card.textContent).toContain('Revert the revert?');
    expect(card.querySelector('.meta').textContent).toContain('calc.js');
    await fireEvent.click(within(card).getByText(text('converge.approve')));
    expect(decided).toEqual([['q1', 'approve']]);
  });

  it('hands a finding off once at a time, its buttons disabled meanwhile', async () => {
    const asked = [];
    host = mockHost(
      answers({
        session_review: ({ diffKey: k }) => ({
          diff_key: k,
          findings: [finding(8, 'one'), finding(16, 'two')],
          summary: '',
          recommendation: '',
          elapsed_ms: 1,
          dismissed: [],
        }),
      }),
    );
    render(ReviewPanel, {
      sessionId: 's1',
      onFix: (list) => new Promise((resolve) => asked.push({ list, resolve })),
    });
    await until(() => rowOf(8)?.nextElementSibling?.dataset.testid === 'finding');
    const fixThis = () => within(rowOf(8).nextElementSibling).getByText(text('diff.fixThis'));
    const fixAll = () => screen.getByText(text('diff.fixAll', { n: 2 }));
    await fireEvent.click(fixThis());
    await fireEvent.click(fixThis());
    await fireEvent.click(fixAll());
    expect(asked).toHaveLength(1);
    expect(fixThis().disabled).toBe(true);
    expect(fixAll().disabled).toBe(true);
    expect(within(rowOf(16).nextElementSibling).getByText(text('diff.fixThis')).disabled).toBe(false);
    asked[0].resolve();
    await until(() => fixThis().disabled === false);
    expect(fixAll().disabled).toBe(false);
    await fireEvent.click(fixAll());
    expect(asked).toHaveLength(2);
    expect(asked[1].list.map((f) => f.line)).toEqual([8, 16]);
  });

  it('draws only the rows near the view of a 20,000-line file, and a finding far down on a jump', async () => {
    const lines = Array.from({ length: 20000 }, (_, i) => `+dependency-${i + 1}`);
    const big = [
      'diff --git a/deps.lock b/deps.lock',
      '--- /dev/null',
      '+++ b/deps.lock',
      '@@ -0,0 +1,20000 @@',
    ];
    big.push(...lines, '');
    host = mockHost(answers(diffAnswers(big.join('\n'))));
    render(ReviewPanel, {
      sessionId: 's1',
      findings: [finding(19990, 'Pinned twice?', { file: 'deps.lock', fingerprint: 'q1' })],
    });
    await until(() => rowOf(1), { timeout: 15000 });
    const drawn = document.querySelectorAll('.row').length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(500);
    expect(rowOf(19990)).toBeNull();
    await fireEvent.click(screen.getByTestId('jump'));
    await until(() => rowOf(19990));
    expect(rowOf(19990).nextElementSibling.textContent).toContain('Pinned twice?');
    expect(document.querySelectorAll('.row').length).toBeLessThan(500);
  }, 20000); // a large diff takes a while in jsdom on a busy machine

  it('collapses and expands files, and steps between them', async () => {
    host = mockHost(answers());
    render(ReviewPanel, { sessionId: 's1' });
    await until(() => rowOf(8));
    await fireEvent.click(screen.getByText(text('diff.collapseAll')));
    expect(rowOf(8)).toBeNull();
    expect(screen.getAllByText('›').length).toBeGreaterThan(0);
    await fireEvent.click(screen.getByText(text('diff.expandAll')));
    expect(rowOf(8)).toBeTruthy();
    await fireEvent.click(screen.getByLabelText(text('diff.nextFile')));
    expect(screen.getByText('2/2')).toBeTruthy();
    await fireEvent.click(screen.getByLabelText(text('diff.nextFile')));
    expect(screen.getByText('1/2')).toBeTruthy();
  });
});
