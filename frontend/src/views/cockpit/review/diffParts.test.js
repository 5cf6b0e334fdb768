import { afterEach, describe, expect, it } from 'vitest';
import { DiffParts } from './diffParts.svelte.js';
import { diffFiles, diffIndex, mockHost, until } from '../testing.js';

let host;
afterEach(() => host?.restore());

const file = (name, lines) =>
  `diff --git a/${name} b/${name}\nnew file mode 100644\n--- /dev/null\n+++ b/${name}\n@@ -0,0 +1,${lines.length} @@\n` +
  lines.map((l) => `+${l}\n`).join('');

// A host whose answers wait until the test lets them go, one call at a time.
function heldHost(diff) {
  const held = [];
  host = mockHost({
    worktree_diff_index: () => new Promise((resolve) => held.push(() => resolve(diffIndex(diff.text)))),
    worktree_diff_files: (args) =>
      new Promise((resolve) => held.push(() => resolve(diffFiles(diff.text, args)))),
  });
  const asked = () =>
    host.calls.map(({ cmd, args }) => (cmd === 'worktree_diff_index' ? 'index' : [args.from, args.to]));
  const release = async () => {
    await until(() => held.length > 0);
    held.shift()();
  };
  return { asked, release, held };
}

const parsed = (parts) => parts.files.map((f) => f.hunks !== null);

describe('DiffParts', () => {
  it('has one request on its way at a time, a newer index before any part', async () => {
    const diff = { text: file('a.txt', ['1']) + file('b.txt', ['2']) + file('c.txt', ['3']) };
    const { asked, release } = heldHost(diff);
    const parts = new DiffParts('s1');
    parts.refresh();
    parts.want(0, 2);
    parts.refresh();
    parts.refresh();
    expect(asked()).toEqual(['index']);
    await release();
    await until(() => asked().length === 2);
    expect(asked()).toEqual(['index', 'index']);
    await release();
    await until(() => asked().length === 3);
    expect(asked()).toEqual(['index', 'index', [0, 2]]);
    await release();
    await parts.settled();
    expect(parts.files.map((f) => f.path)).toEqual(['a.txt', 'b.txt', 'c.txt']);
    expect(parsed(parts)).toEqual([true, true, false]);
    expect(parts.files[1].hunks[0].lines[0]).toMatchObject({ kind: 'add', newNo: 1, text: '2' });
  });

  it('keeps what it has of the files a new diff did not change and fetches the others', async () => {
    const diff = { text: file('a.txt', ['1']) + file('b.txt', ['2']) };
    const { asked, release } = heldHost(diff);
    const keys = [];
    const parts = new DiffParts('s1', { onIndex: (key, changed) => keys.push(changed) });
    parts.refresh();
    parts.want(0, 3);
    await release();
    await release();
    await parts.settled();
    const a = parts.files[0];
    diff.text = file('a.txt', ['1']) + file('b.txt', ['2', 'more']) + file('c.txt', ['3']);
    parts.refresh();
    await release();
    await until(() => asked().length === 4);
    expect(parts.files[0]).toBe(a);
    expect(asked().slice(2)).toEqual(['index', [1, 3]]);
    await release();
    await parts.settled();
    expect(parsed(parts)).toEqual([true, true, true]);
    expect(parts.files[1].added).toBe(2);
    // The same diff again changes nothing and fetches nothing.
    const files = parts.files;
    parts.refresh();
    await release();
    await parts.settled();
    expect(parts.files).toBe(files);
    expect(keys).toEqual([true, true, false]);
    expect(asked()).toHaveLength(5);
  });

  it('asks for the index again when the host has moved on from the diff of a part', async () => {
    const diff = { text: file('a.txt', ['1']) };
    const { asked, release } = heldHost(diff);
    const parts = new DiffParts('s1');
    parts.refresh();
    await release();
    diff.text = file('a.txt', ['changed']);
    parts.want(0, 1);
    await release(); // no part of the old diff
    await release();
    await release();
    await parts.settled();
    expect(asked()).toEqual(['index', [0, 1], 'index', [0, 1]]);
    expect(parts.files[0].hunks[0].lines[0].text).toBe('changed');
  });

  it('fetches a file asked for outside the view, and drops answers once closed', async () => {
    const diff = { text: file('a.txt', ['1']) + file('b.txt', ['2']) + file('c.txt', ['3']) };
    const { asked, release, held } = heldHost(diff);
    const parts = new DiffParts('s1');
    parts.refresh();
    parts.want(0, 1);
    await release();
    await release();
    const ensured = parts.ensure(2);
    await release();
    await ensured;
    expect(asked()).toEqual(['index', [0, 1], [2, 3]]);
    expect(parsed(parts)).toEqual([true, false, true]);

    parts.refresh();
    await until(() => held.length === 1);
    parts.close();
    diff.text = '';
    await release();
    await parts.settled();
    expect(parts.files).toHaveLength(3);
    parts.refresh();
    expect(asked()).toHaveLength(4);
  });

  it('shows a failure as the error, with no files and no key', async () => {
    host = mockHost({
      worktree_diff_index: () => {
        throw 'git diff failed: bad';
      },
    });
    const parts = new DiffParts('s1');
    parts.refresh();
    await parts.settled();
    expect([parts.error, parts.files, parts.key, parts.indexed]).toEqual([
      'git diff failed: bad',
      [],
      null,
      false,
    ]);
  });
});
