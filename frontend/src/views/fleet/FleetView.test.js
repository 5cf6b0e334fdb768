import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it } from 'vitest';
import { fill } from '../../lib/i18n.js';
import { navigate } from '../../lib/router.js';
import { t } from '../../lib/stores.js';
import { fleet, fleetRow, mockHost, until } from '../cockpit/testing.js';
import FleetView from './FleetView.svelte';

let host;
afterEach(() => {
  cleanup();
  host?.restore();
  navigate('/', { replace: true });
});

const text = (key, values) => fill(get(t)(key), values);

describe('FleetView', () => {
  it("the top bar's decision count follows each answer given in the inbox", async () => {
    const state = { open: ['fp1', 'fp2'] };
    host = mockHost({
      fleet_state: () =>
        fleet([fleetRow('s1', { needs_decision: state.open.length, state: 'needs-decision' })]),
      decision_inbox: () =>
        state.open.map((fingerprint) => ({
          session_id: 's1',
          session_title: 'Calc',
          repo: 'proj',
          fingerprint,
          question: `Keep ${fingerprint}?`,
          severity: 'high',
          file: 'calc.js',
          line: 3,
          symbol: null,
          reason: '',
          round: 1,
        })),
      decide_converge_finding: ({ fingerprint }) => {
        state.open = state.open.filter((f) => f !== fingerprint);
        return null;
      },
    });
    navigate('/fleet?view=decisions', { replace: true });
    render(FleetView);
    const pending = () => screen.queryByTitle(text('tab.decisions'))?.textContent.trim() ?? null;
    await until(() => pending() === '◆ 2');
    await fireEvent.click(screen.getAllByText(text('converge.approve'))[0]);
    await until(() => pending() === '◆ 1');
    await until(() => screen.getAllByText(text('converge.approve')).length === 1);
    await fireEvent.click(screen.getByText(text('converge.approve')));
    await until(() => pending() === null);
  });
});
