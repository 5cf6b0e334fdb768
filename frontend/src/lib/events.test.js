// The page's table of events is the host's: the same names, each payload with the keys of the
// record the host writes it from, in the same order.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { EVENTS, FLEET_EVENTS, INBOX_EVENTS, STREAM_DONE } from './events.js';

const header = readFileSync(
  join(__dirname, '..', '..', '..', 'tolva-desktop', 'src', 'ipc', 'events.hpp'),
  'utf8',
);

// kWorktreeChanged -> {name: 'worktree:changed', record: 'WorktreeChanged'}
const hostTable = new Map(
  [...header.matchAll(/Event<([\w:]+)> k(\w+)\{"([^"]+)"\}/g)].map(([, record, id, name]) => [
    id[0].toLowerCase() + id.slice(1),
    { name, record: record.split('::').pop() },
  ]),
);

// The JSON keys of a record declared in the header, in its field table's order.
function recordKeys(record) {
  const block = header.match(new RegExp(`Record<tolva_desktop::ipc::${record}> \\{([\\s\\S]*?)\\n\\};`));
  if (!block) return null;
  return [...block[1].matchAll(/\b(?:required|optional|nullable)\("([^"]+)"/g)].map((m) => m[1]);
}

describe("the page's table of events", () => {
  it("names the host's events, no more and no fewer", () => {
    expect(hostTable.size).toBeGreaterThan(0);
    expect(Object.fromEntries(Object.entries(EVENTS).map(([id, e]) => [id, e.name]))).toEqual(
      Object.fromEntries([...hostTable].map(([id, e]) => [id, e.name])),
    );
  });

  it('gives each payload the keys of its record', () => {
    for (const [id, { record }] of hostTable) {
      const keys = recordKeys(record);
      // A record declared elsewhere (the launch parameters) is the page's to read as it is.
      if (keys === null) expect(EVENTS[id].payload, id).toBeNull();
      else expect(EVENTS[id].payload, id).toEqual(keys);
    }
  });

  it('refreshes the fleet and the inbox on events of the table, and on a stream end', () => {
    const names = new Set(Object.values(EVENTS).map((e) => e.name));
    expect(FLEET_EVENTS.filter((name) => !names.has(name))).toEqual([STREAM_DONE]);
    expect(INBOX_EVENTS.every((name) => names.has(name))).toBe(true);
  });
});
