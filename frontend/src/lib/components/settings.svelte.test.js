import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toasts } from '../activity.js';
import { mockHost } from '../testing/mockHost.js';
import { Settings } from './settings.svelte.js';

let host;
afterEach(() => host?.restore());

// Settings loaded from a host answering `answers`.
async function loaded(answers) {
  host = mockHost(answers);
  const settings = new Settings();
  settings.load();
  await vi.waitFor(() => expect(settings.cliAvailable).not.toBeNull());
  await new Promise((r) => setTimeout(r, 0));
  return settings;
}

describe('Settings', () => {
  it.each([
    [
      'answers as the host gives them',
      {
        check_claude_code_available: true,
        get_current_project: '/src/tolva',
        claude_profiles: [{ id: 'w' }],
      },
      [true, '/src/tolva', 'tolva', 1],
    ],
    [
      'answers of another shape',
      { check_claude_code_available: 'yes', get_current_project: '', claude_profiles: { id: 'w' } },
      [false, null, '', 0],
    ],
    [
      'failures',
      {
        check_claude_code_available: new Error('boom'),
        get_current_project: new Error('no project'),
        claude_profiles: new Error('no home'),
      },
      [false, null, '', 0],
    ],
  ])('reads the CLI, the project and the profiles from %s', async (_, answers, seen) => {
    const s = await loaded(answers);
    expect([s.cliAvailable, s.project, s.projectName, s.profiles.length]).toEqual(seen);
  });

  it('follows the configuration until edited, and saves one request at a time', async () => {
    const s = await loaded({
      check_claude_code_available: true,
      get_current_project: null,
      claude_profiles: [],
    });
    s.follow({ claude_profile: 'work', claude_model: null });
    expect([s.profile, s.model, s.profileMissing]).toEqual(['work', '', true]);
    s.edited = true;
    s.model = '  claude-opus-4-8 ';
    s.follow({ claude_profile: null, claude_model: 'other' });
    expect([s.profile, s.model]).toEqual(['work', '  claude-opus-4-8 ']);

    let fail;
    const onSave = vi.fn(() => new Promise((_, reject) => (fail = reject)));
    const saving = s.save(onSave);
    expect(await s.save(onSave)).toBe(false);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave).toHaveBeenCalledWith({ profile: 'work', model: 'claude-opus-4-8' });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    fail('disk full');
    expect(await saving).toBe(false);
    expect([s.saving, s.saveError]).toEqual([false, 'Failed to save: disk full']);
    expect(await s.save(() => Promise.resolve())).toBe(true);
    expect(s.saveError).toBe('');
    errors.mockRestore();
  });

  it("offers the profiles' commands, and says a reset the host refused", async () => {
    const s = await loaded({
      check_claude_code_available: true,
      get_current_project: '/src/tolva',
      claude_profiles: [{ id: 'work', config_dir: '/home/u/.claude-work' }],
      set_agent_command: null,
      clear_agent_command: new Error('store locked'),
    });
    expect(s.suggestions).toEqual([
      'CLAUDE_CONFIG_DIR="/home/u/.claude-work" claude',
      'codex',
      'gemini',
      'opencode',
    ]);
    s.setAgentCommand('codex');
    expect([s.agentCommand, s.overridden]).toEqual(['codex', true]);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    s.resetAgentCommand();
    expect(s.overridden).toBe(false);
    await vi.waitFor(() =>
      expect(
        get(toasts).some((m) => m.kind === 'error' && m.message === 'Use the default: store locked'),
      ).toBe(true),
    );
    errors.mockRestore();
  });
});
