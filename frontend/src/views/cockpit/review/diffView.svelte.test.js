import { describe, expect, it } from 'vitest';
import { parseDiff } from '../../../lib/diff/diff.js';
import { DiffView } from './diffView.svelte.js';

// Rows as drawn without a probe: 12px type at 1.6 lines; a file header 26px.
const ROW = 12 * 1.6;
const HEAD = 26;

// A file of `n` new lines, its text fetched.
const newFile = (path, n) => {
  const lines = Array.from({ length: n }, (_, i) => `+line ${i + 1}`);
  const text = [
    `diff --git a/${path} b/${path}`,
    '--- /dev/null',
    `+++ b/${path}`,
    `@@ -0,0 +1,${n} @@`,
    ...lines,
  ];
  return parseDiff(`${text.join('\n')}\n`)[0];
};

// The index entry of a file of `n` new lines whose text has not arrived.
const entry = (path, n) => ({
  path,
  added: n,
  removed: 0,
  rows: n + 1,
  shown: [{ start: 1, count: n }],
  hunks: null,
});

const rect = (r) => ({ getBoundingClientRect: () => r });

// A scroller of the given height. `bodies()` answers the open files' bodies as
// [{file, top, blocks: {block: height}}], `top` in the scrolled content; `files()` the drawn
// files' heights as [[file, height]].
function scrollerOf(height, { bodies = () => [], files = () => [] } = {}) {
  const bodyOf = ({ file, top, blocks }) => ({
    dataset: { body: String(file) },
    getBoundingClientRect: () => ({ top: top - scroller.scrollTop }),
    querySelectorAll: () =>
      Object.entries(blocks).map(([b, px]) => ({ dataset: { block: b }, ...rect({ height: px }) })),
  });
  const fileOf = ([file, px]) => ({
    dataset: { file: String(file) },
    firstElementChild: rect({ height: HEAD }),
    ...rect({ height: px }),
  });
  const scroller = {
    scrollTop: 0,
    clientHeight: height,
    ...rect({ top: 0 }),
    querySelector: (selector) =>
      scroller.querySelectorAll('[data-body]').find((b) => selector === `[data-body="${b.dataset.body}"]`),
    querySelectorAll: (selector) =>
      ({ '[data-body]': () => bodies().map(bodyOf), ':scope > .file': () => files().map(fileOf) })[
        selector
      ]?.() ?? [],
  };
  return scroller;
}

function viewOver(initial, { shown = [], parts = null } = {}) {
  let files = $state.raw(initial);
  let findings = $state.raw(shown);
  const view = new DiffView({ files: () => files, shown: () => findings, parts: () => parts });
  return { view, setFiles: (next) => (files = next), setShown: (next) => (findings = next) };
}

describe('DiffView', () => {
  it('collapses and opens files, steps round them, and starts over on reset', async () => {
    const { view } = viewOver([newFile('a.txt', 3), newFile('b.txt', 3), newFile('c.txt', 3)]);
    view.toggle(1);
    expect([...view.collapsed]).toEqual([1]);
    view.toggleAll();
    expect([view.allCollapsed, view.collapsed.size]).toEqual([true, 3]);
    await view.step(-1); // from the first to the last, which opens
    expect([view.current, view.collapsed.has(2), view.allCollapsed]).toEqual([2, false, false]);
    view.toggleAll();
    expect(view.collapsed.size).toBe(3);
    view.reset();
    expect([view.current, view.jumpAt, view.collapsed.size]).toEqual([0, -1, 0]);
  });

  it('draws the files around the view of hundreds, learns their heights and reveals the one stepped to', async () => {
    const { view } = viewOver(Array.from({ length: 300 }, (_, i) => entry(`f${i}.txt`, 4)));
    const perFile = HEAD + 5 * ROW;
    const drawn = new Map(); // file -> drawn height
    const scroller = scrollerOf(600, { files: () => [...drawn] });
    view.scroller = scroller;
    expect(view.windowed).toBe(true);
    view.follow();
    // From the top to two viewports down.
    expect(view.wanted).toEqual([0, Math.ceil(1200 / perFile)]);
    expect(view.drawnFiles.map((v) => v.index)).toEqual([...Array(view.files1).keys()]);
    expect(view.filesPx(0, 2)).toBeCloseTo(2 * perFile);

    drawn.set(0, 500);
    const measured = view.measured;
    view.measureFiles();
    expect(view.measured).toBe(measured + 1);
    expect(view.filesPx(0, 2)).toBeCloseTo(500 + perFile);

    await view.step(-1);
    expect(view.current).toBe(299);
    expect(scroller.scrollTop).toBeCloseTo(500 + 298 * perFile);
    expect(view.files0).toBeLessThanOrEqual(299);
    expect(view.files1).toBe(300);
    expect(view.files0).toBeGreaterThan(280);
  });

  it('keeps a band of blocks around the view, and the rows in view still when a block above it grows', () => {
    const { view } = viewOver([newFile('deps.lock', 219)]); // its hunk header and lines: 11 blocks
    const block = 20 * ROW;
    const heights = {};
    const scroller = scrollerOf(600, { bodies: () => [{ file: 0, top: HEAD, blocks: heights }] });
    view.scroller = scroller;
    view.follow();
    // The viewport and half of one below it.
    expect(view.bandOf(0)).toEqual({ first: 0, end: Math.floor((600 - HEAD + 300) / block) + 1 });
    expect(view.spaceAbove(0, view.bandOf(0))).toBe(0);

    // A small scroll leaves the band as it is; the first block, above the view now, is drawn
    // 10px taller than estimated, so the scroll follows it.
    scroller.scrollTop = 500;
    const band = view.bandOf(0);
    view.follow();
    expect(view.bandOf(0)).toBe(band);
    for (let b = band.first; b < band.end; b++) heights[b] = block;
    heights[0] = block + 10;
    view.measure();
    expect(scroller.scrollTop).toBeCloseTo(510);
    expect(view.spaceBelow(0, band)).toBeCloseTo(view.layouts[0].total() - view.layouts[0].offset(band.end));

    // A leap of many viewports draws only the blocks in view.
    scroller.scrollTop = 3000;
    view.follow();
    const at = 3000 - HEAD;
    expect(view.bandOf(0)).toEqual({
      first: view.layouts[0].blockAt(at),
      end: view.layouts[0].blockAt(at + 600) + 1,
    });
    view.close();
  });

  it('jumps to each finding in turn, opening its file and drawing its block once its text is in', async () => {
    const far = { fingerprint: 'far', file: 'deps.lock', line: 210, question: 'Pinned twice?' };
    const near = { fingerprint: 'near', file: 'a.txt', line: 1, question: 'Why?' };
    const elsewhere = { fingerprint: 'gone', file: 'gone.txt', line: 3, question: 'Where?' };
    const ensured = [];
    let view;
    let setFiles;
    const parts = {
      ensure: async (i) => {
        ensured.push(i);
        if (i === 1) setFiles([view.files[0], newFile('deps.lock', 219)]);
      },
    };
    const made = viewOver([newFile('a.txt', 2), entry('deps.lock', 219)], {
      shown: [far, near, elsewhere],
      parts,
    });
    view = made.view;
    setFiles = made.setFiles;
    view.scroller = scrollerOf(600, { bodies: () => [{ file: 1, top: HEAD, blocks: {} }] });
    expect(view.order.map((o) => o.finding.fingerprint)).toEqual(['near', 'far', 'gone']);
    expect(view.jumpOf(far)).toBe(1);

    view.toggle(1);
    await view.jump();
    await view.jump();
    expect([view.jumpAt, view.current, view.collapsed.has(1), ensured]).toEqual([1, 1, false, [0, 1]]);
    const band = view.bandOf(1);
    expect(band.first <= 10 && band.end > 10).toBe(true); // row 211, the finding's line

    await view.jump();
    await view.jump();
    expect(view.jumpAt).toBe(0); // round again
  });
});
