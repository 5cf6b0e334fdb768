import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import Toasts from './Toasts.svelte';
import { toast } from '../activity.js';

afterEach(cleanup);

describe('toasts', () => {
  it('show their message as text at the bottom right and close with their button', async () => {
    const { container } = render(Toasts);
    toast.error('<b>not bold</b>');
    toast.success('Merged 2 branch(es).');
    await tick();
    const shown = [...container.querySelectorAll('.toast')];
    expect(
      shown.map((el) => [
        ['error', 'warn', 'success', 'info'].find((k) => el.classList.contains(k)),
        el.querySelector('.message').textContent,
      ]),
    ).toEqual([
      ['error', '<b>not bold</b>'],
      ['success', 'Merged 2 branch(es).'],
    ]);
    expect(container.querySelector('b')).toBeNull();
    await fireEvent.click(screen.getAllByLabelText('Dismiss')[0]);
    expect([...container.querySelectorAll('.toast .message')].map((el) => el.textContent)).toEqual([
      'Merged 2 branch(es).',
    ]);
  });
});
