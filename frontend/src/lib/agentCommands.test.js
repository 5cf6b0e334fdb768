import { afterEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';

// A fresh module per case (hydration fulfils `ready` once per page) over a scripted back end.
async function fresh(answers, stored) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem('tv-agent-commands', stored);
  const calls = [];
  vi.resetModules();
  const host = await import('./host.js');
  host.setTransport({
    invoke(cmd, args) {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve(typeof a === 'function' ? a(args) : a);
    },
    shell: () => Promise.resolve(null),
  });
  const mod = await import('./agentCommands.js');
  return { ...mod, calls };
}

afterEach(() => vi.restoreAllMocks());

describe('agent commands', () => {
  it.each([
    ['adopted (true)', true, true],
    ['refused (false)', false, true],
    ['failed', new Error('disk full'), false],
  ])('a legacy map whose adoption is %s is removed: %s', async (_, answer, removed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { agentCommands, calls } = await fresh(
      { adopt_agent_commands: answer, agent_commands: { '*': 'codex' } },
      '{"/repo":"claude --fast"}',
    );
    await agentCommands.hydrate();
    await agentCommands.ready;
    expect(calls[0]).toEqual(['adopt_agent_commands', { commands: { '/repo': 'claude --fast' } }]);
    expect(localStorage.getItem('tv-agent-commands') === null).toBe(removed);
    expect(get(agentCommands)).toEqual({ '*': 'codex' });
  });

  it.each([['[]'], ['{}'], ['not json'], [undefined]])('a legacy value %j adopts nothing', async (stored) => {
    const { agentCommands, calls } = await fresh({ agent_commands: {} }, stored);
    await agentCommands.hydrate();
    expect(calls.map(([c]) => c)).toEqual(['agent_commands']);
  });

  it('a failed load leaves the store empty and still fulfils ready', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { agentCommands } = await fresh({ agent_commands: new Error('no config') });
    await agentCommands.hydrate();
    await expect(agentCommands.ready).resolves.toBeUndefined();
    expect(get(agentCommands)).toEqual({});
  });

  it('set trims and stores under the project or "*"; clear removes and tells the back end', async () => {
    const { agentCommands, calls } = await fresh({
      agent_commands: {},
      set_agent_command: null,
      clear_agent_command: null,
    });
    await agentCommands.set('/repo', '  codex  ');
    await agentCommands.set(null, 'gemini');
    expect(get(agentCommands)).toEqual({ '/repo': 'codex', '*': 'gemini' });
    await agentCommands.clear('/repo');
    expect(get(agentCommands)).toEqual({ '*': 'gemini' });
    expect(calls).toEqual([
      ['set_agent_command', { project: '/repo', command: 'codex' }],
      ['set_agent_command', { project: null, command: 'gemini' }],
      ['clear_agent_command', { project: '/repo' }],
    ]);
  });

  it.each([
    [{ '/a': 'codex', '*': 'gemini' }, '/a', 'codex', true],
    [{ '/a': 'codex', '*': 'gemini' }, '/b', 'gemini', false],
    [{ '/a': 'codex', '*': 'gemini' }, null, 'gemini', false],
    [{ '/a': '' }, '/a', '', true],
    [{}, '/a', 'claude', false],
  ])('resolve %j for %s', async (map, project, command, override) => {
    const { resolve, hasOverride } = await fresh({});
    expect(resolve(map, project)).toBe(command);
    expect(hasOverride(map, project)).toBe(override);
  });
});

describe('agent profiles as commands', () => {
  it.each([
    ['/home/u/.claude', 'claude', 'claude'],
    ['/home/u/.claude///', 'claude', 'claude'],
    ['/home/u/.claude-work', 'claude-work', 'CLAUDE_CONFIG_DIR="/home/u/.claude-work" claude'],
    ['/home/u/.claude-work/', 'claude-work', 'CLAUDE_CONFIG_DIR="/home/u/.claude-work/" claude'],
  ])('%s', async (dir, label, command) => {
    const { profileCommand } = await import('./agentCommands.js');
    expect(profileCommand({ id: 'x', config_dir: dir })).toEqual({ label, command });
  });
});
