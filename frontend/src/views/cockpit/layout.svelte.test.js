import { afterEach, describe, expect, it } from 'vitest';
import { Layout } from './layout.svelte.js';
import { fleetRow } from './testing.js';

afterEach(() => localStorage.clear());

describe('Layout', () => {
  it('a stored closed panel stays closed for the first selection, then follows the rows', () => {
    localStorage.setItem('tv-layout', JSON.stringify({ rail: false, panel: null }));
    const layout = new Layout();
    const panelOpen = () => layout.panel === 'review';
    layout.followSelection('a', fleetRow('a', { added: 5 }), true);
    expect(panelOpen()).toBe(false);
    layout.followSelection('c', fleetRow('c', { needs_decision: 1 }), true);
    expect(panelOpen()).toBe(true);
    layout.followSelection('b', fleetRow('b'), true);
    expect(panelOpen()).toBe(false);
    expect(JSON.parse(localStorage.getItem('tv-layout'))).toEqual({ rail: false, panel: null });
  });
});
