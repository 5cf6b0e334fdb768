import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import SettingsDialog from './SettingsDialog.svelte';
import { mockHost } from '../testing/mockHost.js';
import { density, language, mode } from '../stores.js';

const PROFILES = [
  { id: 'default', config_dir: '/home/u/.claude' },
  { id: 'work', config_dir: '/home/u/.claude-work/' },
];

let host;
beforeEach(() => {
  host = mockHost({
    check_claude_code_available: true,
    get_current_project: '/home/u/src/tolva',
    claude_profiles: PROFILES,
    set_agent_command: null,
    clear_agent_command: null,
  });
});
afterEach(() => {
  cleanup();
  host.restore();
  language.set('en');
});

const open = (props = {}) =>
  render(SettingsDialog, {
    config: { claude_profile: null, claude_model: null },
    onClose: vi.fn(),
    onSave: vi.fn(),
    ...props,
  });

describe('settings dialog', () => {
  it('asks the back end for the CLI, the project and the profiles; shows About', async () => {
    open();
    expect(await screen.findByText('Claude Code CLI found', { exact: false })).toBeTruthy();
    expect(host.commands()).toEqual([
      'check_claude_code_available',
      'get_current_project',
      'claude_profiles',
    ]);
    expect(screen.getByTestId('settings-about').textContent).toBe('Tolva Desktop v0.25.1');
    expect(screen.getByText('For tolva')).toBeTruthy();
    expect(screen.getByText('· inherited from the default')).toBeTruthy();
    // Two profiles: the select, with the inherit option first; the CLI name shown as code.
    const select = screen.getByDisplayValue('Inherit from the environment');
    expect([...select.options].map((o) => o.value)).toEqual(['', 'default', 'work']);
    expect(document.querySelector('.desc code').textContent).toBe('claude');
  });

  it('offers the profiles as agent commands beside codex, gemini and opencode', async () => {
    open();
    await screen.findByText('For tolva');
    const options = [...document.querySelectorAll('#tv-agent-suggestions option')].map((o) => o.value);
    expect(options).toEqual([
      'claude',
      'CLAUDE_CONFIG_DIR="/home/u/.claude-work/" claude',
      'codex',
      'gemini',
      'opencode',
    ]);
  });

  it('a profile that no longer exists is listed and marked missing', async () => {
    open({ config: { claude_profile: 'gone', claude_model: 'opus' } });
    expect(await screen.findByText(/no longer exists/)).toBeTruthy();
    expect(screen.getByDisplayValue('gone')).toBeTruthy();
    expect(screen.getByDisplayValue('opus')).toBeTruthy();
  });

  it('appearance changes apply at once; Cancel closes without saving', async () => {
    const onClose = vi.fn();
    const onSave = vi.fn();
    open({ onClose, onSave });
    await fireEvent.input(screen.getByTestId('settings-density'), { target: { value: '1.2' } });
    expect(get(density)).toBe(1.2);
    expect(screen.getByTestId('settings-density-value').textContent).toBe('1.20×');
    await fireEvent.click(document.querySelector('[data-mode=dark]'));
    expect(get(mode)).toBe('dark');
    await fireEvent.change(screen.getByTestId('settings-language'), { target: { value: 'vi' } });
    expect(get(language)).toBe('vi');
    await fireEvent.click(screen.getByText('Hủy'));
    expect(onClose).toHaveBeenCalled();
    expect(onSave).not.toHaveBeenCalled();
    density.reset();
    mode.set('system');
  });

  it.each([
    ['', '', { profile: null }],
    ['work', '  claude-opus-4-8  ', { profile: 'work', model: 'claude-opus-4-8' }],
    ['', '   ', { profile: null }],
  ])('Save with profile %j and model %j passes %j, then closes', async (profile, model, request) => {
    const onSave = vi.fn(() => Promise.resolve());
    const onClose = vi.fn();
    open({ onSave, onClose });
    await screen.findByDisplayValue('Inherit from the environment');
    await fireEvent.change(screen.getByDisplayValue('Inherit from the environment'), {
      target: { value: profile },
    });
    await fireEvent.input(screen.getByPlaceholderText('claude-opus-4-8'), { target: { value: model } });
    await fireEvent.click(screen.getByTestId('settings-save'));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onSave).toHaveBeenCalledWith(request);
  });

  it('a failed save shows its text, keeps the dialog and writes to the console', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail;
    const onSave = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    const onClose = vi.fn();
    open({ onSave, onClose });
    await fireEvent.click(screen.getByTestId('settings-save'));
    expect(screen.getByTestId('settings-save').textContent).toBe('Saving...');
    expect(screen.getByTestId('settings-save').disabled).toBe(true);
    fail('Failed to write config.toml: disk full');
    expect(await screen.findByRole('alert')).toHaveProperty(
      'textContent',
      'Failed to save: Failed to write config.toml: disk full',
    );
    expect(onClose).not.toHaveBeenCalled();
    expect(errors).toHaveBeenCalledWith('Settings save error:', 'Failed to write config.toml: disk full');
    errors.mockRestore();
  });

  it('changing the agent command sets it for the current project', async () => {
    open();
    await screen.findByText('For tolva');
    const field = screen.getByPlaceholderText('Blank: a bare shell');
    expect(field.value).toBe('claude');
    await fireEvent.change(field, { target: { value: ' codex ' } });
    expect(host.calls.filter((c) => c.cmd === 'set_agent_command')).toEqual([
      { cmd: 'set_agent_command', args: { project: '/home/u/src/tolva', command: 'codex' } },
    ]);
    expect(await screen.findByText('Use the default')).toBeTruthy();
  });

  it('a failing CLI check counts as not found', async () => {
    host.restore();
    host = mockHost({
      check_claude_code_available: new Error('boom'),
      get_current_project: null,
      claude_profiles: [],
    });
    open();
    expect(await screen.findByText('Claude Code CLI not found', { exact: false })).toBeTruthy();
    expect(screen.queryByText(/^For /)).toBeNull();
    expect(screen.queryByDisplayValue('Inherit from the environment')).toBeNull();
  });

  it('a configuration that arrives after opening fills the fields until the user edits them', async () => {
    const onSave = vi.fn(() => Promise.resolve());
    const { rerender } = open({ config: null, onSave });
    await screen.findByDisplayValue('Inherit from the environment');
    await rerender({ config: { claude_profile: 'work', claude_model: 'claude-sonnet-4' } });
    expect(screen.getByDisplayValue('claude-sonnet-4')).toBeTruthy();
    await fireEvent.input(screen.getByPlaceholderText('claude-opus-4-8'), { target: { value: 'opus' } });
    await rerender({ config: { claude_profile: 'default', claude_model: 'other' } });
    expect(screen.getByDisplayValue('opus')).toBeTruthy();
    await fireEvent.click(screen.getByTestId('settings-save'));
    await vi.waitFor(() => expect(onSave).toHaveBeenCalledWith({ profile: 'work', model: 'opus' }));
  });
});
