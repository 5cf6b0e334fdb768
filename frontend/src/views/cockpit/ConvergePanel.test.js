import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import ConvergePanel from './ConvergePanel.svelte';
import { patchRound } from './converge.js';
import { fill } from '../../lib/i18n.js';
import { language, t } from '../../lib/stores.js';
import en from '../../lib/messages/en.js';
import { diffAnswers, mockHost, until } from './testing.js';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
});

const text = (key, values) => fill(get(t)(key), values);

const row = (round, extra = {}) => ({
  round,
  found_total: 2,
  found: '0/1/1/0',
  fixed: 2,
  recurrent: 0,
  needs_decision: 0,
  suppressed: 0,
  added_lines: 5,
  removed_lines: 1,
  net_lines: '+4',
  churn: 6,
  verify: 'pass',
  failing_tests: [],
  duration_secs: 3,
  ...extra,
});

const state = (extra = {}) => ({
  enabled: true,
  running: false,
  max_rounds: 1,
  headless_fixer: false,
  rows: [],
  queue: [],
  exit_label: null,
  exit_description: null,
  exit_is_clean: false,
  ...extra,
});

describe('patchRound', () => {
  it.each([
    ['appends a new round', [row(1)], row(2), [1, 2], [2, 2]],
    ['replaces a round of the same number', [row(1), row(2)], row(2, { fixed: 9 }), [1, 2], [2, 9]],
  ])('%s', (_, rows, incoming, rounds, fixed) => {
    const next = patchRound(state({ rows }), incoming);
    expect(next.rows.map((r) => r.round)).toEqual(rounds);
    expect(next.rows.map((r) => r.fixed).slice(-2)).toEqual(fixed);
    expect(next.running).toBe(true);
  });

  it('leaves no state alone', () => {
    expect(patchRound(null, row(1))).toBeNull();
  });
});

describe('ConvergePanel', () => {
  it('in converge mode shows the cap and the start button, then rows per round', async () => {
    host = mockHost({ get_converge_state: state(), start_converge: null });
    render(ConvergePanel, { sessionId: 's1', isGitRepo: true });
    await until(() => screen.getByText('max 1 round'));
    expect(screen.getByText(text('converge.idle'))).toBeTruthy();
    await fireEvent.click(screen.getByText('Run a round'));
    await until(() => screen.getByText(text('converge.running')));
    expect(host.commands('start_converge')[0].args).toEqual({ sessionId: 's1' });
    host.emit('converge:round', { session_id: 'other', row: row(7) });
    host.emit('converge:round', {
      session_id: 's1',
      row: row(1, { recurrent: 2, suppressed: 1, verify: 'fail', failing_tests: ['a', 'b'] }),
    });
    const tr = await until(() => document.querySelector('tr[data-round="1"]'));
    expect(document.querySelector('tr[data-round="7"]')).toBeNull();
    const cells = [...tr.querySelectorAll('td')].map((td) => td.textContent.replace(/\s+/g, ' ').trim());
    expect(cells).toEqual(['1', '0/1/1/0', '2+1', '2', '0', '+4', 'fail (2)']);
    expect(tr.querySelector('.bad').textContent).toBe('2');
    expect(tr.children[6].querySelector('.muted').title).toBe('a\nb');
    expect(tr.children[5].title).toBe(`6 ${text('converge.churn')}`);
  });

  it('reloads on done and shows the exit', async () => {
    let answer = state({ running: true });
    host = mockHost({ get_converge_state: () => answer });
    render(ConvergePanel, { sessionId: 's1', isGitRepo: true });
    await until(() => screen.getByText(text('converge.running')));
    answer = state({ rows: [row(1)], exit_description: 'Converged: nothing left', exit_is_clean: true });
    host.emit('converge:done', {
      session_id: 's1',
      exit_label: 'converged',
      exit_description: 'x',
      exit_is_clean: true,
    });
    const exit = await until(() => document.querySelector('.exit.clean'));
    expect(exit.textContent.replace(/\s+/g, ' ').trim()).toBe('✓ Converged: nothing left');
    expect(screen.getByText('Run a round').disabled).toBe(false);
  });

  it('shows an interrupted run in the page language, with its rows', async () => {
    const answer = state({
      rows: [row(1), row(2, { fixed: 0, verify: 'skipped' })],
      exit_label: 'interrupted',
      exit_description: 'Interrupted — stored in English',
    });
    host = mockHost({ get_converge_state: () => answer });
    const before = get(language);
    for (const lang of ['en', 'ja']) {
      language.set(lang);
      render(ConvergePanel, { sessionId: 'interrupted', isGitRepo: true });
      const exit = await until(() => document.querySelector('.exit'));
      expect(exit.textContent.replace(/\s+/g, ' ').trim()).toBe(`◦ ${text('converge.interrupted')}`);
      expect(document.querySelectorAll('tr[data-round]').length).toBe(2);
      cleanup();
    }
    expect(text('converge.interrupted')).not.toBe(en['converge.interrupted']);
    language.set(before);
  });

  it.each([
    ['interrupted', 'converge.interruptedNoRounds'],
    ['cancelled', 'converge.cancelledNoRounds'],
  ])('says a run %s before any round finished without pointing at rows', async (label, key) => {
    host = mockHost({
      get_converge_state: state({
        exit_label: label,
        exit_description: 'Whatever rounds finished are below.',
      }),
    });
    render(ConvergePanel, { sessionId: `${label}-early`, isGitRepo: true });
    const exit = await until(() => document.querySelector('.exit'));
    expect(exit.textContent.replace(/\s+/g, ' ').trim()).toBe(`◦ ${text(key)}`);
    expect(document.querySelectorAll('tr[data-round]').length).toBe(0);
  });

  it('names each check that did not pass, why and its last lines, in the page language', async () => {
    const checks = [
      { end: 'failed', exit_code: 1, signal: null, program: null, output: 'lint: 1 problem' },
      { end: 'failed', exit_code: null, signal: 'SIGKILL', program: null, output: 'dying' },
      { end: 'timed_out', exit_code: null, signal: null, program: null, output: '' },
    ].map((c, i) => ({ command: `sh check${i}.sh`, ...c }));
    const answer = state({
      rows: [row(1, { verify: 'fail', checks, ignored_files: ['.env'] }), row(2)],
      exit_label: 'capped',
      exit_description: 'Capped.',
    });
    host = mockHost({ get_converge_state: () => answer });
    const before = get(language);
    for (const lang of ['en', 'ja']) {
      language.set(lang);
      render(ConvergePanel, { sessionId: 'checks', isGitRepo: true });
      await until(() => document.querySelector('[data-testid="converge-check"]'));
      const shown = [...document.querySelectorAll('[data-testid="converge-check"]')].map((el) => [
        el.querySelector('.command').textContent,
        el.querySelector('.why').textContent,
        el.querySelector('.tail')?.textContent ?? null,
      ]);
      expect(shown).toEqual([
        ['sh check0.sh', text('converge.checkExit', { code: 1 }), 'lint: 1 problem'],
        ['sh check1.sh', text('converge.checkSignal', { signal: 'SIGKILL' }), 'dying'],
        ['sh check2.sh', text('converge.checkTimedOut'), null],
      ]);
      const ignored = document.querySelector('[data-testid="converge-ignored"]').textContent;
      expect(ignored).toContain(text('converge.ignoredWritten', { files: '.env' }));
      cleanup();
    }
    expect(text('converge.checkTimedOut')).not.toBe(en['converge.checkTimedOut']);
    language.set(before);
  });

  it('says which programs could not start when that ended the run', async () => {
    const missing = (program) => ({
      command: `npm run --silent ${program}`,
      end: 'not_run',
      exit_code: 127,
      signal: null,
      program,
      output: `sh: 1: ${program}: not found`,
    });
    host = mockHost({
      get_converge_state: state({
        exit_label: 'checks-not-run',
        exit_description: 'Checks not run — stored in English',
        exit_checks: [missing('eslint'), missing('mocha'), missing('eslint')],
      }),
    });
    render(ConvergePanel, { sessionId: 'missing', isGitRepo: true });
    const exit = await until(() => document.querySelector('.exit'));
    expect(exit.textContent.replace(/\s+/g, ' ').trim()).toBe(
      `◦ ${text('converge.checksNotRun', { programs: 'eslint, mocha' })}`,
    );
    const checks = document.querySelectorAll('[data-testid="converge-check"]');
    expect(checks.length).toBe(3);
    expect(checks[1].querySelector('.why').textContent).toBe(
      text('converge.checkNotRun', { program: 'mocha' }),
    );
    expect(checks[1].querySelector('.tail').textContent).toBe('sh: 1: mocha: not found');
    expect(screen.queryByText(text('converge.idle'))).toBeNull();
  });

  it('after a failed run shows the error and stops showing a run in flight', async () => {
    let answer = state({ running: true });
    host = mockHost({ get_converge_state: () => answer });
    render(ConvergePanel, { sessionId: 's1', isGitRepo: true });
    await until(() => screen.getByText(text('converge.running')));
    // The run's error is its stored outcome too: said once, in the error line.
    answer = state({ exit_label: 'failed', exit_description: 'converge run failed: no agent' });
    host.emit('stream:error', { session_id: 's1', error: 'converge run failed: no agent' });
    await until(
      () => document.querySelector('[role=alert]')?.textContent === 'converge run failed: no agent',
    );
    await until(() => screen.getByText('Run a round'));
    expect(document.querySelector('.exit')).toBeNull();
  });

  it('shows the error a run ended in after a reload', async () => {
    host = mockHost({
      get_converge_state: () =>
        state({ rows: [row(1)], exit_label: 'failed', exit_description: 'converge run failed: no agent' }),
    });
    render(ConvergePanel, { sessionId: 'failed', isGitRepo: true });
    const exit = await until(() => document.querySelector('.exit'));
    expect(exit.textContent.replace(/\s+/g, ' ').trim()).toBe('◦ converge run failed: no agent');
    expect(screen.queryByText(text('converge.idle'))).toBeNull();
  });

  it('switches modes and the fixer with the cap left alone, and shows a refusal', async () => {
    let reviews = 0;
    // The manual review of the session's diff, which the review panel need not show.
    host = mockHost({
      get_converge_state: state({ enabled: false, max_rounds: 1 }),
      set_converge_enabled: ({ enabled, headless }) => {
        if (headless === false) throw 'not now';
        return state({ enabled, headless_fixer: headless === true });
      },
      ...diffAnswers('diff --git a/a b/a\n@@ -1 +1 @@\n-x\n+y\n'),
      session_review: ({ diffKey }) => ({ diff_key: diffKey, findings: [], elapsed_ms: 61_000 }),
      review_session_diff: () => {
        reviews += 1;
        return { findings: [], summary: '', recommendation: 'APPROVE' };
      },
    });
    render(ConvergePanel, { sessionId: 's1', isGitRepo: true });
    const again = await until(() => screen.getByText(text('diff.reviewAgain')));
    expect(screen.getByText('1:01')).toBeTruthy();
    await fireEvent.click(again);
    expect(reviews).toBe(1);
    const group = screen.getByRole('group', { name: text('review.modeHint') });
    await fireEvent.click(group.querySelector('button:nth-child(2)'));
    await until(() => screen.getByText(text('converge.driverSdk')));
    expect(screen.queryByText(text('diff.reviewAgain'))).toBeNull();
    await fireEvent.click(screen.getByText(text('converge.driverSdk')));
    await until(() => screen.getByText(text('converge.driverCli')));
    await fireEvent.click(screen.getByText(text('converge.driverCli')));
    await until(() => document.querySelector('[role=alert]')?.textContent === 'not now');
    expect(host.commands('set_converge_enabled').map((c) => c.args)).toEqual([
      { sessionId: 's1', maxRounds: null, enabled: true },
      { sessionId: 's1', maxRounds: null, enabled: true, headless: true },
      { sessionId: 's1', maxRounds: null, enabled: true, headless: false },
    ]);
  });

  it('refuses a mode switch while a run is in flight', async () => {
    host = mockHost({ get_converge_state: state({ running: true }) });
    render(ConvergePanel, { sessionId: 's1', isGitRepo: true });
    await until(() => screen.getByText(text('converge.running')));
    const group = screen.getByRole('group', { name: text('review.modeHint') });
    expect([...group.querySelectorAll('button')].map((b) => b.disabled)).toEqual([true, true]);
  });

  it('says a session is needed, and is absent outside a repository', async () => {
    host = mockHost({});
    const { unmount } = render(ConvergePanel, { sessionId: null, isGitRepo: true });
    expect(screen.getByText(text('converge.needsSession'))).toBeTruthy();
    unmount();
    render(ConvergePanel, { sessionId: 's1', isGitRepo: false });
    expect(screen.queryByTestId('converge-panel')).toBeNull();
  });
});
