// The page's types of the host's records are the host's field tables: the same keys in the same
// order, null where the host writes null, left out where the host leaves the key out.
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const root = join(__dirname, '..', '..', '..');

function headers(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return headers(path);
    return name.endsWith('.hpp') ? [path] : [];
  });
}

// Record name -> [{key, kind}] from every field table of the host's code.
const hostRecords = new Map();
for (const dir of ['tolva-desktop/src', 'tolva-core/src', 'pelrin-core/src']) {
  for (const path of headers(join(root, dir))) {
    const text = readFileSync(path, 'utf8');
    for (const [, name, body] of text.matchAll(/std::string_view name = "(\w+)";([\s\S]*?)\n\};/g)) {
      // Each field runs to the next one: a field skipped when empty (`.skip_if`) is left out.
      const starts = [...body.matchAll(/\b(required|optional|nullable|defaulted)\("([^"]+)"/g)];
      const fields = starts.map((m, i) => {
        const rest = body.slice(m.index, starts[i + 1]?.index ?? body.length);
        return { key: m[2], kind: rest.includes('.skip_if(') ? 'optional' : m[1] };
      });
      hostRecords.set(name, fields);
    }
  }
}

// Type name -> {record, properties: [{key, type, optional}]} from the page's typedefs.
const pageTypes = new Map();
const source = readFileSync(join(__dirname, 'records.js'), 'utf8');
for (const [block] of source.matchAll(/\/\*\*[\s\S]*?\*\//g)) {
  const record = /\(the host's (\w+)\)/.exec(block.replace(/\n \*/g, ''))?.[1];
  const type = /@typedef \{object\} (\w+)/.exec(block)?.[1];
  if (!record || !type) continue;
  const properties = [...block.matchAll(/@property \{([^}]+)\} (\[?)(\w+)\]?/g)].map(
    ([, t, bracket, key]) => ({
      key,
      type: t,
      optional: bracket === '[',
    }),
  );
  pageTypes.set(type, { record, properties });
}

describe("the page's types of the host's records", () => {
  it('are read from both sides', () => {
    expect(hostRecords.size).toBeGreaterThan(10);
    expect(pageTypes.size).toBeGreaterThan(10);
  });

  it.each([...pageTypes])('%s has the keys of its record, null and left out as written', (type, page) => {
    const host = hostRecords.get(page.record);
    expect(host, `no field table names ${page.record}`).toBeDefined();
    expect(page.properties.map((p) => p.key)).toEqual(host.map((f) => f.key));
    for (const [i, field] of host.entries()) {
      const property = page.properties[i];
      expect(property.optional, `${type}.${field.key}`).toBe(field.kind === 'optional');
      expect(/\bnull\b/.test(property.type), `${type}.${field.key}`).toBe(field.kind === 'nullable');
    }
  });
});
