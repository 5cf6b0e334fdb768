import { describe, expect, it } from 'vitest';
import { parseDiff } from './diff.js';
import {
  anchorFindings,
  belongsTo,
  copyText,
  folderIndex,
  formatElapsed,
  summaryTokens,
  verdictKind,
} from './review.js';

const diff = parseDiff(
  [
    'diff --git a/src/lib/app.js b/src/lib/app.js',
    '@@ -1,3 +1,3 @@',
    ' keep',
    '-gone',
    '+added',
    ' tail',
    'diff --git a/README.md b/README.md',
    '@@ -0,0 +1 @@',
    '+hello',
  ].join('\n'),
);

const finding = (file, line, question = 'q') => ({ fingerprint: `${file}:${line}`, file, line, question });

describe('anchoring', () => {
  it.each([
    ['src/lib/app.js', 'src/lib/app.js', true],
    ['/repo/wt/src/lib/app.js', 'src/lib/app.js', true],
    ['lib/app.js', 'src/lib/app.js', true],
    ['app.ts', 'src/lib/app.js', false],
    ['', 'src/lib/app.js', false],
  ])('%j belongs to %j: %s', (file, path, yes) => expect(belongsTo({ file }, path)).toBe(yes));

  it('puts findings under the new line they name and lists the rest as not anchored', () => {
    const [app] = diff;
    const onAdded = finding('lib/app.js', 2);
    const onContext = finding('src/lib/app.js', 3);
    const noLine = finding('src/lib/app.js', null);
    const outside = finding('src/lib/app.js', 40);
    const otherFile = finding('README.md', 1);
    const { byLine, unanchored } = anchorFindings(app, [onAdded, onContext, noLine, outside, otherFile]);
    expect([...byLine.entries()]).toEqual([
      [2, [onAdded]],
      [3, [onContext]],
    ]);
    expect(unanchored).toEqual([noLine, outside]);
  });

  it('places them the same by the ranges of the index, before the lines arrive', () => {
    const [app] = diff;
    const entry = { path: app.path, hunks: null, shown: [{ start: 1, count: 3 }] };
    const findings = [finding('lib/app.js', 2), finding('src/lib/app.js', 3), finding('src/lib/app.js', 4)];
    const { byLine, unanchored } = anchorFindings(entry, findings);
    expect(anchorFindings(app, findings)).toEqual({ byLine, unanchored });
    expect(unanchored).toEqual([findings[2]]);
  });

  it('does not anchor on a deleted line, which has no new number', () => {
    const file = parseDiff('diff --git a/x b/x\n@@ -5,2 +5,1 @@\n-old\n ctx\n')[0];
    const { byLine, unanchored } = anchorFindings(file, [finding('x', 6)]);
    expect(byLine.size).toBe(0);
    expect(unanchored).toHaveLength(1);
  });
});

describe('verdictKind', () => {
  it.each([
    ['BLOCK: unsafe', 'block'],
    ['request changes, then approve', 'changes'],
    ['Approve', 'approve'],
    ['block or approve', 'block'],
    ['looks fine', 'plain'],
    ['', 'plain'],
  ])('%j -> %s', (rec, kind) => expect(verdictKind(rec)).toBe(kind));
});

describe('summaryTokens', () => {
  it.each([
    ['plain', [['text', 'plain']]],
    [
      'use `fmt::print` **now**',
      [
        ['text', 'use '],
        ['code', 'fmt::print'],
        ['text', ' '],
        ['strong', 'now'],
      ],
    ],
    [
      'an _emphasis_ here',
      [
        ['text', 'an '],
        ['em', 'emphasis'],
        ['text', ' here'],
      ],
    ],
    ['snake_case_name stays', [['text', 'snake_case_name stays']]],
    [
      '**bold with `code` inside** then `x`',
      [
        ['strong', 'bold with `code` inside'],
        ['text', ' then '],
        ['code', 'x'],
      ],
    ],
    [
      '`a_b_c` _x_',
      [
        ['code', 'a_b_c'],
        ['text', ' '],
        ['em', 'x'],
      ],
    ],
    ['unclosed `tick and **star', [['text', 'unclosed `tick and **star']]],
  ])('%j', (text, tokens) => {
    expect(summaryTokens(text).map((t) => [t.kind, t.text])).toEqual(tokens);
  });
});

describe('small texts', () => {
  it.each([
    [0, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_600_000, '60:00'],
  ])('%i ms -> %s', (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it('copies file, line and question', () => {
    expect(copyText(finding('a.js', 4, 'why?'))).toBe('a.js:4 — why?');
    expect(copyText(finding('a.js', null, 'why?'))).toBe('a.js — why?');
  });

  it('groups the index by folder with sums, top-level files under ./', () => {
    expect(folderIndex(diff)).toEqual([
      {
        folder: 'src/lib',
        files: [{ index: 0, name: 'app.js', added: 1, removed: 1 }],
        added: 1,
        removed: 1,
      },
      { folder: './', files: [{ index: 1, name: 'README.md', added: 1, removed: 0 }], added: 1, removed: 0 },
    ]);
  });
});
