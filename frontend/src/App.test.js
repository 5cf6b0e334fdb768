import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import App from './App.svelte';
import { mockHost } from './lib/testing/mockHost.js';
import { dispatch } from './lib/host.js';
import { language } from './lib/stores.js';
import { navigate } from './lib/router.js';

let host;
const start = (path = '/') => {
  navigate(path, { replace: true });
  host = mockHost({
    initialize: { claude_profile: null, claude_model: null },
    list_sessions: { sessions: [], has_more: false },
    agent_commands: { '*': 'claude' },
  });
  return render(App);
};

afterEach(() => {
  cleanup();
  host?.restore();
  language.set('en');
});

describe('root layout', () => {
  it('hydrates the agent commands once', async () => {
    start();
    await vi.waitFor(() => expect(host.commands()).toContain('agent_commands'));
    expect(host.commands().filter((c) => c === 'agent_commands')).toHaveLength(1);
  });

  it('takes the launch language from init-params only when it is one of the five', async () => {
    start();
    dispatch('init-params', JSON.stringify({ lang: 'fr' }));
    expect(get(language)).toBe('en');
    dispatch('init-params', JSON.stringify({ lang: 'ja' }));
    expect(get(language)).toBe('ja');
    expect(localStorage.getItem('language')).toBe('ja');
    expect(await screen.findByText('セッション', { selector: '.tab' })).toBeTruthy();
  });

  it('blocks the context menu except in text fields and the terminal', () => {
    const { container } = start();
    const add = (html) => {
      const el = document.createElement('div');
      el.innerHTML = html;
      container.appendChild(el);
      return el.firstElementChild;
    };
    const rows = [
      [container.querySelector('.topbar'), true],
      [add('<input>'), false],
      [add('<textarea></textarea>'), false],
      [add('<div contenteditable="true"><span>x</span></div>').firstElementChild, false],
      [add('<div class="tv-term"><canvas></canvas></div>').firstElementChild, false],
      [add('<div contenteditable="false">x</div>'), true],
    ];
    for (const [target, blocked] of rows) {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      expect(event.defaultPrevented, target.outerHTML).toBe(blocked);
    }
  });

  it.each([
    ['/', 'sessions'],
    ['/fleet', 'fleet'],
    ['/projects', 'projects'],
  ])('%s mounts its view under the top bar', async (path, tab) => {
    const { container } = start(path);
    expect(container.querySelector('.tab.current').dataset.tab).toBe(tab);
  });

  it('any other path shows the 404 page', () => {
    start('/nope');
    expect(screen.getByTestId('error-status').textContent).toBe('404');
    expect(screen.getByText('Not Found')).toBeTruthy();
  });
});
