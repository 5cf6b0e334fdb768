// Every command the page calls is one the host registers. The host's command table is built from
// `table.add(ipc::sync("name", …))` and `table.add(ipc::async("name", …))` in its sources (the
// table's own file says nothing else registers commands); the page calls commands as
// `invoke('name', …)`, and the fleet table's bulk actions by the names of BULK_COMMANDS.
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { BULK_COMMANDS } from './views/fleet/fleet.js';

function files(dir, wanted) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path, wanted);
    return wanted(name) ? [path] : [];
  });
}

const hostSources = join(__dirname, '..', '..', 'tolva-desktop', 'src');
const registered = new Set(
  files(hostSources, (name) => name.endsWith('.cpp') && !/_(test|bench)\.cpp$/.test(name)).flatMap((path) =>
    [...readFileSync(path, 'utf8').matchAll(/\bipc::a?sync\(\s*"([a-z0-9_]+)"/g)].map((m) => m[1]),
  ),
);

const pageSources = files(
  __dirname,
  (name) => /\.(svelte|js)$/.test(name) && !/\.test\.js$/.test(name),
).filter((path) => !relative(__dirname, path).split(/[\\/]/).includes('testing'));

// command -> the page files that call it
const invoked = new Map();
for (const path of pageSources) {
  for (const m of readFileSync(path, 'utf8').matchAll(/\binvoke\(\s*'([^']+)'/g)) {
    invoked.set(m[1], [...(invoked.get(m[1]) ?? []), relative(__dirname, path)]);
  }
}
for (const name of Object.values(BULK_COMMANDS)) invoked.set(name, [join('views', 'fleet', 'fleet.js')]);

describe("the page's commands", () => {
  it('are read from both sides', () => {
    // The fleet, the cockpit and the window's start each call commands the host registers.
    for (const name of ['fleet_state', 'fleet_row', 'get_session', 'initialize', 'merge_worktree']) {
      expect(registered, name).toContain(name);
      expect([...invoked.keys()], name).toContain(name);
    }
  });

  it('are all in the host command table', () => {
    const missing = [...invoked].filter(([name]) => !registered.has(name));
    expect(missing).toEqual([]);
  });
});
