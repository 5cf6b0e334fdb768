import { cleanup, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import ShortcutsDialog from './ShortcutsDialog.svelte';

afterEach(cleanup);

describe('shortcuts dialog', () => {
  it('names the form a Control shortcut takes in the terminal, and no other', () => {
    render(ShortcutsDialog, { onClose: () => {} });
    const row = (description) =>
      screen.getByText(description).closest('.row').querySelector('dd').textContent;
    const text = (s) => s.replace(/\s+/g, ' ').trim();
    expect(text(row('Command palette'))).toBe('Ctrl+K In the terminal: Ctrl+Shift+K');
    expect(text(row('Show these shortcuts'))).toBe('Ctrl+/ or ? In the terminal: Ctrl+Shift+/');
    expect(text(row('Show or hide the review panel'))).toBe('Ctrl+Alt+B In the terminal: Ctrl+Shift+Alt+B');
    expect(text(row('Terminal: larger text'))).toBe('Ctrl++');
    expect(text(row('Close a dialog or the palette'))).toBe('Esc');
  });

  it("names the terminal's copy and paste, and the middle click that pastes the selection", () => {
    render(ShortcutsDialog, { onClose: () => {} });
    const row = (description) =>
      screen.getByText(description).closest('.row').querySelector('dd').textContent.trim();
    expect(row('Terminal: copy the selection')).toBe('Ctrl+Shift+C');
    expect(row('Terminal: paste')).toBe('Ctrl+Shift+V');
    expect(row('Terminal: paste the last selection')).toBe('Middle click');
  });
});
