// The agent options of the new-session dialog: the agent CLI profiles as commands, the other
// installed agent CLIs, and the order the Agent chip lists them in.

import { profileCommand } from '../../lib/agentCommands.js';

// The profiles as commands, then every installed agent CLI other than claude by its name.
export function agentOptions(profiles, installed) {
  return [
    ...(profiles ?? []).map(profileCommand),
    ...(installed ?? [])
      .filter((name) => name !== 'claude')
      .map((name) => ({
        label: name,
        command: name,
      })),
  ];
}

// The Agent chip's options: the agent in effect first (as its own option when none has it),
// then the others, then the plain shell (the empty command).
export function agentChoices(options, inEffect, shellLabel) {
  const current = String(inEffect ?? '');
  const shell = { value: '', label: shellLabel };
  if (!current) {
    const seen = new Set();
    return options
      .filter((o) => o.command && !seen.has(o.command) && seen.add(o.command))
      .map((o) => ({ value: o.command, label: o.label }))
      .concat(shell);
  }
  const at = options.findIndex((o) => o.command === current || o.label === current);
  const first = at >= 0 ? options[at] : { label: current, command: current };
  const rest = options.filter((_, i) => i !== at);
  const seen = new Set();
  return [first, ...rest]
    .filter((o) => !seen.has(o.command) && seen.add(o.command))
    .map((o) => ({ value: o.command, label: o.label }))
    .concat(shell);
}
