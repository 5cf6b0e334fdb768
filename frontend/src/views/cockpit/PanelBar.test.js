import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import PanelBar from './PanelBar.svelte';
import { t } from '../../lib/stores.js';

afterEach(cleanup);

describe('PanelBar', () => {
  it.each([
    ['open questions show their number', { questions: 3, changed: true }, '3', false],
    ['changed lines alone show a dot', { questions: 0, changed: true }, null, true],
    ['nothing shows neither', { questions: 0, changed: false }, null, false],
  ])('%s', (_name, props, badge, dot) => {
    render(PanelBar, props);
    const toggle = screen.getByTestId('panel-toggle');
    expect(toggle.querySelector('.badge')?.textContent ?? null).toBe(badge);
    expect(!!toggle.querySelector('.dot')).toBe(dot);
  });

  it('is pressed while the panel is open and names its key in the tooltip', async () => {
    const onToggle = vi.fn();
    render(PanelBar, { open: true, onToggle });
    const toggle = screen.getByTestId('panel-toggle');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    const tr = get(t);
    expect(toggle.title).toBe(tr('panel.toggleHint', { p: tr('tab.review'), k: 'Ctrl+Alt+B' }));
    await fireEvent.click(toggle);
    expect(onToggle).toHaveBeenCalledOnce();
  });
});
