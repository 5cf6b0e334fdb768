// The converge panel's state changes that need no component: a finished round patched into the
// loaded state, how a row's verify word is drawn and what a check that did not pass says.
// The state after "converge:round": the row with the same round number replaced, else
// appended, and the run marked in flight. Without a loaded state nothing changes.
export function patchRound(state, row) {
  if (!state || !row) return state;
  const rows = state.rows ?? [];
  const at = rows.findIndex((r) => r.round === row.round);
  const next = at >= 0 ? rows.map((r, i) => (i === at ? row : r)) : [...rows, row];
  return { ...state, rows: next, running: true };
}

// The state shown once a run was started: in flight, no rows and no exit yet.
export const started = (state) => ({
  ...state,
  running: true,
  rows: [],
  exit_label: null,
  exit_description: null,
  exit_is_clean: false,
});

// The colour role of a verify word: pass the primary colour, fail and timeout the error colour.
export function verifyRole(word) {
  if (word === 'pass') return 'conv';
  if (word === 'fail' || word === 'timeout') return 'trip';
  return null;
}

// The page's own text for a run's end, where the stored sentence will not do: an interrupted run
// (the page says it in its own language), and a run interrupted or cancelled before any round,
// whose stored sentence points at rows there are none of. None: the stored sentence holds.
export function exitTextKey(label, rowCount) {
  if (label === 'interrupted') return rowCount ? 'converge.interrupted' : 'converge.interruptedNoRounds';
  if (label === 'cancelled' && !rowCount) return 'converge.cancelledNoRounds';
  return null;
}

// The message key and values that say why a check did not pass: not run (its program could not
// start), timed out, ended by a signal, or its exit status.
export function checkWhy(check) {
  if (check?.end === 'not_run') return ['converge.checkNotRun', { program: check.program ?? '' }];
  if (check?.end === 'timed_out') return ['converge.checkTimedOut', {}];
  if (check?.signal) return ['converge.checkSignal', { signal: check.signal }];
  if (check?.exit_code !== null && check?.exit_code !== undefined) {
    return ['converge.checkExit', { code: check.exit_code }];
  }
  return ['converge.checkFailed', {}];
}

// The programs the checks that could not start named, each once, for the exit's sentence.
export function missingPrograms(checks) {
  return [...new Set((checks ?? []).map((c) => c.program || c.command))].join(', ');
}
