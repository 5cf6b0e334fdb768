import { describe, expect, it } from 'vitest';
import { profileCommand } from '../../lib/agentCommands.js';
import { agentChoices, agentOptions } from './agents.js';

describe('profileCommand', () => {
  it.each([
    ['/home/u/.claude', 'claude', 'claude'],
    ['/home/u/.claude/', 'claude', 'claude'],
    ['/home/u/.claude-work', 'claude-work', 'CLAUDE_CONFIG_DIR="/home/u/.claude-work" claude'],
    ['/home/u/.claude-work//', 'claude-work', 'CLAUDE_CONFIG_DIR="/home/u/.claude-work//" claude'],
    ['/home/u/.claude-$(id)', 'claude-$(id)', "CLAUDE_CONFIG_DIR='/home/u/.claude-$(id)' claude"],
    ['/home/u/.claude-it\'s"', 'claude-it\'s"', `CLAUDE_CONFIG_DIR='/home/u/.claude-it'\\''s"' claude`],
  ])('%s', (dir, label, command) => {
    expect(profileCommand({ id: 'x', config_dir: dir })).toEqual({ label, command });
  });
});

describe('agent options', () => {
  const options = agentOptions(
    [
      { id: 'default', config_dir: '/h/.claude' },
      { id: 'work', config_dir: '/h/.claude-work' },
    ],
    ['claude', 'codex', 'opencode'],
  );

  it('lists profiles, then the other installed CLIs', () => {
    expect(options.map((o) => o.label)).toEqual(['claude', 'claude-work', 'codex', 'opencode']);
  });

  it.each([
    ['the agent in effect comes first', 'codex', ['codex', 'claude', 'claude-work', 'opencode', 'shell']],
    [
      'matched by command',
      'CLAUDE_CONFIG_DIR="/h/.claude-work" claude',
      ['claude-work', 'claude', 'codex', 'opencode', 'shell'],
    ],
    ['matched by label too', 'claude-work', ['claude-work', 'claude', 'codex', 'opencode', 'shell']],
    [
      'an unknown command becomes its own option',
      'aider --yes',
      ['aider --yes', 'claude', 'claude-work', 'codex', 'opencode', 'shell'],
    ],
    ['a plain shell in effect adds nothing', '', ['claude', 'claude-work', 'codex', 'opencode', 'shell']],
  ])('%s', (_name, inEffect, labels) => {
    expect(agentChoices(options, inEffect, 'shell').map((o) => o.label)).toEqual(labels);
  });

  it('gives the plain shell the empty command', () => {
    expect(agentChoices(options, 'codex', 'shell').at(-1)).toEqual({ value: '', label: 'shell' });
  });
});

describe('agent choices without repeats', () => {
  it('lists a command once even when two sources name it', () => {
    const options = agentOptions([], ['codex', 'codex']);
    expect(agentChoices(options, '', 'shell').map((o) => o.value)).toEqual(['codex', '']);
    expect(agentChoices(options, 'codex', 'shell').map((o) => o.value)).toEqual(['codex', '']);
  });
});
