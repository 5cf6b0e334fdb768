// The page's types of the host's records are the host's field tables: the same keys in the same
// order, null where the host writes null, left out where the host leaves the key out, and each
// value of the kind its member's type writes.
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

const hostText = ['tolva-desktop/src', 'tolva-core/src', 'pelrin-core/src']
  .flatMap((dir) => headers(join(root, dir)))
  .map((path) => readFileSync(path, 'utf8'))
  .join('\n');

// The declared type of a struct's member, e.g. `std::optional<std::string>`; null when the
// struct or the member cannot be found.
function memberType(struct, member) {
  for (const [, body] of hostText.matchAll(new RegExp(`\\bstruct ${struct} \\{([\\s\\S]*?)\\n\\};`, 'g'))) {
    const decl = new RegExp(`^\\s*([\\w:<>, ]+?)\\s+${member}\\s*(?:=[^;]*|\\{[^;]*\\})?;`, 'm').exec(body);
    if (decl) return decl[1];
  }
  return null;
}

// A type's last name, through an alias (`using QueueItemDto = tolva_core::session::ReviewFinding;`).
function unalias(type) {
  const name = type.split('::').pop();
  const alias = new RegExp(`\\busing ${name} = ([\\w:]+);`).exec(hostText);
  return alias ? alias[1].split('::').pop() : name;
}

// Record name -> [{key, kind, type}] from every field table of the host's code, the fields of a
// flattened member in its place.
const tables = new Map();
for (const [, recordType, body] of hostText.matchAll(
  /struct base::json::Record<([\w:]+)> \{([\s\S]*?)\n\};/g,
)) {
  const name = /std::string_view name = "(\w+)";/.exec(body)?.[1];
  if (!name) continue;
  const struct = recordType.split('::').pop();
  const starts = [
    ...body.matchAll(
      /\b(?:(required|optional|nullable|defaulted)\("([^"]+)",\s*&[\w:]*::(\w+)\)|flattened\(&[\w:]*::(\w+)\))/g,
    ),
  ];
  // Each field runs to the next one: a field skipped when empty (`.skip_if`) is left out.
  const fields = starts.map((m, i) => {
    const rest = body.slice(m.index, starts[i + 1]?.index ?? body.length);
    const [, kind, key, member, flat] = m;
    if (flat) return { flattened: unalias(memberType(struct, flat) ?? flat) };
    return { key, kind: rest.includes('.skip_if(') ? 'optional' : kind, type: memberType(struct, member) };
  });
  tables.set(name, fields);
}
const hostRecords = new Map();
const fieldsOf = (name) =>
  (tables.get(name) ?? []).flatMap((field) => (field.flattened ? fieldsOf(field.flattened) : [field]));
for (const name of tables.keys()) hostRecords.set(name, fieldsOf(name));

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
const pageTypeOf = new Map([...pageTypes].map(([type, { record }]) => [record, type]));

// The page's type of a member's declared type, null and absence aside: text, number, true or
// false, a list, or the page's type of another record.
function pageType(cpp) {
  const type = cpp.replace(/\s+/g, '');
  const inner = /^std::(?:optional|vector)<(.+)>$/.exec(type)?.[1];
  if (type.startsWith('std::optional<')) return pageType(inner);
  if (type.startsWith('std::vector<')) return `${pageType(inner)}[]`;
  if (type === 'std::string') return 'string';
  if (type === 'bool') return 'boolean';
  if (/^(?:u?int(?:8|16|32|64)_t|size_t|int|double)$/.test(type)) return 'number';
  const record = unalias(type);
  return pageTypeOf.get(record) ?? `(no page type of ${record})`;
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

  it.each([...pageTypes])("%s gives each key the kind of its member's type", (type, page) => {
    const host = hostRecords.get(page.record);
    for (const [i, field] of host.entries()) {
      expect(field.type, `${type}.${field.key}: no member found`).not.toBeNull();
      const written = page.properties[i].type.replace(/\s*\|\s*null\b/, '');
      expect(written, `${type}.${field.key} (${field.type})`).toBe(pageType(field.type));
    }
  });
});
