// Rules every page source keeps, views included: outside text is never rendered as HTML, and
// confirmations go through the host's native prompt only (host.js), never the web view's own.
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'testing' ? [] : sources(path);
    return /\.(svelte|js)$/.test(name) && !/\.test\.js$/.test(name) ? [path] : [];
  });
}

const files = sources(__dirname).map((path) => ({
  path: relative(__dirname, path),
  text: readFileSync(path, 'utf8'),
}));

describe('page sources', () => {
  it('are all read, views and shell alike', () => {
    const paths = files.map((f) => f.path);
    expect(paths).toContain('App.svelte');
    expect(paths).toContain(join('lib', 'host.js'));
    expect(paths).toContain(join('views', 'cockpit', 'CockpitView.svelte'));
  });

  it.each([
    ['{@html', /\{@html\b/],
    ['innerHTML or outerHTML', /\b(inner|outer)HTML\b/],
    ['insertAdjacentHTML', /\binsertAdjacentHTML\b/],
    ['document.write', /\bdocument\.write/],
    ["the web view's own dialogs", /\b(window|globalThis|self)\.(confirm|alert|prompt)\b/],
    ['eval', /(^|[^.\w])eval\(|new Function\(/],
  ])('use no %s', (_, pattern) => {
    const offenders = files.filter((f) => pattern.test(f.text)).map((f) => f.path);
    expect(offenders).toEqual([]);
  });
});
