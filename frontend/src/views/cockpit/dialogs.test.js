import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import CommandPalette from './CommandPalette.svelte';
import GoalDialog from './GoalDialog.svelte';

afterEach(cleanup);

// The cockpit's two dialogs: the field to type in has the focus, Escape there closes the dialog
// once, and a press outside it closes it.
describe.each([
  ['the new-session dialog', GoalDialog, 'onCancel', 'goal-dialog', 'textarea'],
  ['the palette', CommandPalette, 'onClose', 'palette', 'input'],
])('%s', (_name, component, closeProp, testid, fieldTag) => {
  function open() {
    const close = vi.fn();
    render(component, { [closeProp]: close });
    const panel = screen.getByTestId(testid);
    return { close, panel, field: panel.querySelector(fieldTag) };
  }

  it('opens with the focus in its field and closes once on Escape there', async () => {
    const { close, field } = open();
    await vi.waitFor(() => expect(document.activeElement).toBe(field));
    await fireEvent.keyDown(field, { key: 'Escape' });
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('closes on a press outside it only', async () => {
    const { close, panel, field } = open();
    await fireEvent.mouseDown(field);
    await fireEvent.mouseDown(panel);
    expect(close).not.toHaveBeenCalled();
    await fireEvent.mouseDown(panel.parentElement);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
