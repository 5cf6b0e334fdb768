// The agent command per project ("*" for the default), as the back end keeps it. The page kept
// this map in local storage in older versions; hydration hands that map over once.
import { writable } from 'svelte/store';
import { invoke } from './host.js';
import { KEYS, getItem, readObject, removeItem } from './prefs.js';

const map = writable({});
let fulfil;
const ready = new Promise((resolve) => {
  fulfil = resolve;
});

// The command for a project: its own entry, else the "*" entry, else "claude".
export function resolve(commands, project) {
  if (project && commands && Object.hasOwn(commands, project)) return commands[project];
  if (commands && Object.hasOwn(commands, '*')) return commands['*'];
  return 'claude';
}

// Whether the project has an entry of its own.
export function hasOverride(commands, project) {
  return Boolean(project) && Boolean(commands) && Object.hasOwn(commands, project);
}

// Moves the legacy key to the back end (kept when the call fails, for the next start), then
// publishes the back end's map ({} when that fails) and fulfils `ready`.
async function hydrate() {
  const legacy = readObject(getItem(KEYS.legacyAgentCommands));
  if (Object.keys(legacy).length > 0) {
    try {
      await invoke('adopt_agent_commands', { commands: legacy });
      removeItem(KEYS.legacyAgentCommands);
    } catch (err) {
      console.warn('Agent commands not moved to the back end:', err);
    }
  }
  try {
    const commands = await invoke('agent_commands');
    map.set(commands && typeof commands === 'object' && !Array.isArray(commands) ? commands : {});
  } catch (err) {
    console.warn('Failed to load agent commands:', err);
    map.set({});
  }
  fulfil();
}

export const agentCommands = {
  subscribe: map.subscribe,
  resolve,
  hasOverride,
  ready,
  hydrate,
  // Trims the command and stores it under the project, or "*" when there is none.
  async set(project, command) {
    const text = String(command ?? '').trim();
    map.update((m) => ({ ...m, [project || '*']: text }));
    await invoke('set_agent_command', { project: project || null, command: text });
  },
  async clear(project) {
    map.update((m) => {
      const next = { ...m };
      delete next[project];
      return next;
    });
    await invoke('clear_agent_command', { project });
  },
};

// Characters a double-quoted shell word still interprets.
const SHELL_ACTIVE = /["$`\\]/;

function shellQuote(text) {
  if (!SHELL_ACTIVE.test(text)) return `"${text}"`;
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

// ~/.claude is plain "claude"; ~/.claude-work runs claude with that folder as its configuration.
// The folder name comes from the disk, so one that a shell would expand is quoted so it cannot.
export function profileCommand(profile) {
  const dir = String(profile?.config_dir ?? '');
  const parts = dir.replace(/\/+$/, '').split('/');
  const name = parts[parts.length - 1];
  if (name === '.claude') return { label: 'claude', command: 'claude' };
  return {
    label: name.replace(/^\./, ''),
    command: `CLAUDE_CONFIG_DIR=${shellQuote(dir)} claude`,
  };
}
