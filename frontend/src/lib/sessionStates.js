// The states a session shows in every view, each with its place in the fleet's order (lower
// first) and its group in the cockpit's sidebar: the host's table, kept here as it is there
// (sessionStates.test.js holds the two together). A state the table does not name sorts last,
// in the last group.
export const SESSION_STATES = [
  { name: 'needs-decision', rank: 0, group: 'needs' },
  { name: 'tripped', rank: 1, group: 'stopped' },
  { name: 'verify-repeat-fail', rank: 1, group: 'stopped' },
  { name: 'stalled', rank: 2, group: 'stopped' },
  { name: 'capped', rank: 2, group: 'stopped' },
  { name: 'not-reviewed', rank: 2, group: 'stopped' },
  { name: 'checks-not-run', rank: 2, group: 'stopped' },
  { name: 'running', rank: 3, group: 'running' },
  { name: 'converged', rank: 4, group: 'settled' },
  { name: 'cancelled', rank: 5, group: 'settled' },
  { name: 'interrupted', rank: 6, group: 'settled' },
  { name: 'failed', rank: 6, group: 'settled' },
  { name: 'idle', rank: 6, group: 'settled' },
];

const LAST = SESSION_STATES[SESSION_STATES.length - 1];
const BY_NAME = new Map(SESSION_STATES.map((s) => [s.name, s]));

// The table's entry of a state; an unknown one has the last rank and group.
export function sessionState(name) {
  return BY_NAME.get(name) ?? { ...LAST, name };
}
