import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ChipSelect from './ChipSelect.svelte';

// Each test mounts its own component.
afterEach(cleanup);

const options = [
  { value: 'a', label: 'Alpha' },
  { value: 'b', label: 'Beta', note: '+2' },
  { value: 'c', label: 'Gamma' },
];

describe('ChipSelect', () => {
  it('shows the current label, or a dash when the value names no option', () => {
    const { unmount } = render(ChipSelect, { options, value: 'b', title: 'Pick' });
    expect(screen.getByRole('button', { name: 'Pick' }).textContent).toContain('Beta');
    unmount();
    render(ChipSelect, { options, value: 'zz', title: 'Pick' });
    expect(screen.getByRole('button', { name: 'Pick' }).textContent).toContain('—');
  });

  it('opens on a key, wraps the highlight and chooses with Enter', async () => {
    const onChange = vi.fn();
    render(ChipSelect, { options, value: 'c', title: 'Pick', onChange });
    const button = screen.getByRole('button', { name: 'Pick' });
    await fireEvent.keyDown(button, { key: 'ArrowDown' });
    const list = screen.getByRole('listbox');
    // The current option is highlighted and ticked; ArrowDown from the last wraps to the first.
    expect(list.querySelector('[data-highlight="true"]').textContent).toContain('Gamma');
    await fireEvent.keyDown(list, { key: 'ArrowDown' });
    expect(list.querySelector('[data-highlight="true"]').textContent).toContain('Alpha');
    await fireEvent.keyDown(list, { key: 'End' });
    await fireEvent.keyDown(list, { key: 'ArrowUp' });
    await fireEvent.keyDown(list, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('b');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('choosing the current value changes nothing; Escape closes', async () => {
    const onChange = vi.fn();
    render(ChipSelect, { options, value: 'a', title: 'Pick', onChange });
    const button = screen.getByRole('button', { name: 'Pick' });
    await fireEvent.click(button);
    await fireEvent.click(screen.getByRole('option', { name: /Alpha/ }));
    expect(onChange).not.toHaveBeenCalled();
    await fireEvent.keyDown(button, { key: ' ' });
    await fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('closes on a pointer press outside', async () => {
    render(ChipSelect, { options, value: 'a', title: 'Pick' });
    await fireEvent.click(screen.getByRole('button', { name: 'Pick' }));
    expect(screen.getByRole('listbox')).toBeTruthy();
    await fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});
