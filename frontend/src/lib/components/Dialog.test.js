import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import Dialog from './Dialog.svelte';

afterEach(cleanup);

const body = createRawSnippet(() => ({ render: () => '<input data-testid="field" />' }));

function open(props = {}) {
  const onClose = vi.fn();
  render(Dialog, { title: 'New session', onClose, testid: 'dialog', children: body, ...props });
  return { onClose, panel: screen.getByTestId('dialog'), backdrop: screen.getByRole('presentation') };
}

describe('dialog', () => {
  it.each([
    ['with its heading', {}, true],
    ['without it', { heading: false }, false],
  ])('is named by its title %s', (_name, props, heading) => {
    const { panel } = open(props);
    expect(panel.getAttribute('aria-label')).toBe('New session');
    expect(panel.querySelector('h2') !== null).toBe(heading);
    expect(document.activeElement).toBe(panel);
  });

  it('closes on Escape and on a press outside the panel, not on a press inside', async () => {
    const { onClose, panel, backdrop } = open();
    await fireEvent.mouseDown(panel);
    await fireEvent.mouseDown(screen.getByTestId('field'));
    expect(onClose).not.toHaveBeenCalled();
    await fireEvent.mouseDown(backdrop);
    expect(onClose).toHaveBeenCalledTimes(1);
    await fireEvent.keyDown(screen.getByTestId('field'), { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('keeps unsaved edits on a press outside when not dismissable', async () => {
    const { onClose, backdrop } = open({ dismissable: false });
    await fireEvent.mouseDown(backdrop);
    expect(onClose).not.toHaveBeenCalled();
  });
});
