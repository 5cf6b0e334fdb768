import { describe, expect, it } from 'vitest';
import { diffKey, fileRows, parseDiff, skippedBefore, unquote } from './diff.js';

const twoHunks = [
  'diff --git a/src/app.js b/src/app.js',
  'index 1111111..2222222 100644',
  '--- a/src/app.js',
  '+++ b/src/app.js',
  '@@ -7,4 +7,4 @@ function main() {',
  ' a',
  '-b',
  '+B',
  ' c',
  ' d',
  '@@ -15,3 +15,4 @@',
  ' e',
  '+f',
  ' g',
  ' h',
  '',
].join('\n');

describe('parseDiff', () => {
  it('numbers lines from each hunk header and counts additions and removals', () => {
    const [file] = parseDiff(twoHunks);
    expect(file.path).toBe('src/app.js');
    expect([file.added, file.removed]).toEqual([2, 1]);
    expect(file.hunks[0].lines).toEqual([
      { kind: 'ctx', oldNo: 7, newNo: 7, text: 'a' },
      { kind: 'del', oldNo: 8, newNo: null, text: 'b' },
      { kind: 'add', oldNo: null, newNo: 8, text: 'B' },
      { kind: 'ctx', oldNo: 9, newNo: 9, text: 'c' },
      { kind: 'ctx', oldNo: 10, newNo: 10, text: 'd' },
    ]);
    expect(file.hunks[1].lines.map((l) => l.newNo)).toEqual([15, 16, 17, 18]);
  });

  it('counts the unchanged lines between a hunk ending at 10 and one starting at 15', () => {
    const [file] = parseDiff(twoHunks);
    expect(skippedBefore(file.hunks, 1)).toBe(4);
    expect(fileRows(file).filter((r) => r.kind === 'gap')).toEqual([{ kind: 'gap', n: 4 }]);
  });

  it('keeps a removed "-- comment" line, which arrives as "--- comment"', () => {
    const text = [
      'diff --git a/q.sql b/q.sql',
      '--- a/q.sql',
      '+++ b/q.sql',
      '@@ -1,3 +1,2 @@',
      ' select 1;',
      '--- comment',
      ' select 2;',
      '+++ not a header either',
    ].join('\n');
    const [file] = parseDiff(text);
    expect(file.hunks[0].lines).toEqual([
      { kind: 'ctx', oldNo: 1, newNo: 1, text: 'select 1;' },
      { kind: 'del', oldNo: 2, newNo: null, text: '-- comment' },
      { kind: 'ctx', oldNo: 3, newNo: 2, text: 'select 2;' },
    ]);
    expect([file.added, file.removed]).toEqual([0, 1]);
  });

  it.each([
    ['diff --git a/plain.txt b/plain.txt', null, 'plain.txt'],
    ['diff --git "a/sp ace\\ttab" "b/sp ace\\ttab"', null, 'sp ace\ttab'],
    ['diff --git "a/caf\\303\\251.md" "b/caf\\303\\251.md"', '+++ "b/caf\\303\\251.md"', 'café.md'],
    ['diff --git a/old.txt b/old.txt', '+++ /dev/null', 'old.txt'],
    ['diff --git a/x b/y', '+++ b/y', 'y'],
    ['diff --git "a/q\\"uote" "b/q\\"uote"', null, 'q"uote'],
  ])('%s then %s names %j', (head, plus, path) => {
    const text = [head, '--- a/whatever', plus ?? '', '@@ -0,0 +1 @@', '+x'].filter(Boolean).join('\n');
    const [file] = parseDiff(text);
    expect(file.path).toBe(path);
  });

  it('skips "\\ No newline" markers and ignores anything before the first file', () => {
    const text = [
      'warning: junk',
      '+stray',
      'diff --git a/n b/n',
      'new file mode 100644',
      '--- /dev/null',
      '+++ b/n',
      '@@ -0,0 +1,2 @@',
      '+one',
      '+two',
      '\\ No newline at end of file',
      'diff --git a/m b/m',
      'Binary files a/m and b/m differ',
    ].join('\n');
    const files = parseDiff(text);
    expect(files.map((f) => [f.path, f.added, f.removed])).toEqual([
      ['n', 2, 0],
      ['m', 0, 0],
    ]);
    expect(files[0].hunks[0].lines.map((l) => l.text)).toEqual(['one', 'two']);
  });

  it('gives no files for an empty diff', () => {
    expect(parseDiff('')).toEqual([]);
  });
});

describe('unquote', () => {
  it.each([
    ['plain', 'plain'],
    ['"a\\\\b"', 'a\\b'],
    ['"\\346\\227\\245\\346\\234\\254"', '日本'],
    ['"new\\nline"', 'new\nline'],
  ])('%s -> %j', (quoted, name) => expect(unquote(quoted)).toBe(name));
});

describe('diffKey', () => {
  // Computed apart from this code: FNV-1a over the UTF-16 code units, lengths in base 36.
  it.each([
    ['', '0.ztntfp'],
    ['a', '1.1r9wi7g'],
    ['diff --git a/x b/x\n', 'j.a0abah'],
    ['héllo 😀', '8.lmw5e8'],
  ])('%j -> %s', (text, key) => expect(diffKey(text)).toBe(key));

  it('changes with any character', () => {
    expect(diffKey('+a\n')).not.toBe(diffKey('+A\n'));
  });
});
