// The page's table of session states is the host's: the same states in the same order, each with
// its rank and group; and the vocabulary draws each of them.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SESSION_STATES, sessionState } from './sessionStates.js';
import { stateStyle } from './vocab.js';

const header = readFileSync(
  join(__dirname, '..', '..', '..', 'tolva-core', 'src', 'converge', 'session_states.hpp'),
  'utf8',
);
const hostTable = [...header.matchAll(/\{"([^"]+)", (\d+), "([^"]+)"\}/g)].map(([, name, rank, group]) => ({
  name,
  rank: Number(rank),
  group,
}));

describe('the session states', () => {
  it("are the host's, in its order, with their ranks and groups", () => {
    expect(hostTable.length).toBeGreaterThan(5);
    expect(SESSION_STATES).toEqual(hostTable);
  });

  it('give a state no table names the last rank and group', () => {
    expect(sessionState('Converged')).toMatchObject({ rank: 6, group: 'settled' });
    expect(sessionState(undefined)).toMatchObject({ rank: 6, group: 'settled' });
  });

  it('have a glyph each, but "not-reviewed", which shows as an unknown state does', () => {
    for (const { name } of SESSION_STATES) {
      expect(stateStyle(name).glyph !== '·', name).toBe(name !== 'not-reviewed');
    }
  });
});
