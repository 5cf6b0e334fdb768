// What of the review panel's diff is drawn and where it is scrolled: which files are open, the
// band of blocks drawn in each, the heights learnt of them, the file stepped to and the finding
// jumped to. The panel binds its scroller and its row probe here and calls these methods from its
// effects and listeners; the arithmetic is diffWindow.js's.
import { tick } from 'svelte';
import { fileRows } from '../../../lib/diff/diff.js';
import { anchorFindings, jumpOrder } from '../../../lib/diff/review.js';
import {
  bandAround,
  blockOfRow,
  BlockLayout,
  EMPTY_BAND,
  nextBand,
  sameBand,
  splitBlocks,
} from './diffWindow.js';

// A row is 1.6 lines of the review type; a finding card about this tall.
const LINE_HEIGHT = 1.6;
export const CARD_PX = 90;

// A scroll of more than a viewport at once draws only the rows in view, and the margins around
// them are drawn once the scrolling has rested this long.
const REST_MS = 150;

// With many files only the files near the view are drawn at all; the others stand as a spacer
// above them and one below, of their estimated heights (a file's drawn height once it was
// drawn), so a change of thousands of files lays out a screenful of them.
export const MANY_FILES = 200;

// A row's height as drawn in `el`, else as its type's size makes it.
const rowPx = (el) => {
  const drawn = el?.getBoundingClientRect().height;
  if (drawn > 0) return drawn;
  const font = el ? parseFloat(getComputedStyle(el).getPropertyValue('--tv-diff-font')) : NaN;
  return (font || 12) * LINE_HEIGHT;
};

// Each file's rows with the findings under them, cut into blocks, and where each finding sits.
// A file whose text has not arrived yet has no rows, only as many blocks as its rows will fill.
function viewOf(file, index, shown) {
  const { byLine, unanchored } = anchorFindings(file, shown);
  if (!file.hunks)
    return { file, index, rows: null, blocks: splitBlocks(file.rows), unanchored, rowOf: new Map() };
  const rows = fileRows(file, (n) => byLine.get(n) ?? []);
  const rowOf = new Map();
  rows.forEach((row, r) => row.findings?.forEach((f) => rowOf.set(f, r)));
  return { file, index, rows, blocks: splitBlocks(rows.length), unanchored, rowOf };
}

export class DiffView {
  // The scrolling element of the files, and a hidden line of the rows' type: a row's height is
  // read from it as the engine rounds it, since an estimate off by a fraction of a pixel would
  // move every block as it is first drawn.
  scroller = $state.raw();
  probe = $state.raw();

  collapsed = $state(new Set());
  current = $state(0); // the file stepped to
  jumpAt = $state(-1); // the finding jumped to, in `order`
  bands = $state.raw([]); // per file, the blocks [first, end) drawn
  measured = $state(0); // bumped when a drawn block's or file's height was learnt
  files0 = $state(0); // the first file drawn
  files1 = $state(MANY_FILES); // past the last

  #files;
  #shown;
  #parts;
  #bandLayouts = []; // per file, the layout its band was drawn for
  #lastTop = 0;
  #restTimer;
  #headPx = 26; // a file header's height, as drawn
  #drawnPx = new Map(); // file -> {layout, px}: its drawn height with that layout

  // `files()` the diff's index entries, `shown()` the findings to place on them, `parts()` the
  // DiffParts they come from (asked for a file's text before a jump into it).
  constructor({ files, shown, parts = () => null }) {
    this.#files = files;
    this.#shown = shown;
    this.#parts = parts;
  }

  get files() {
    return this.#files();
  }

  order = $derived.by(() => jumpOrder(this.files, this.#shown()));
  allCollapsed = $derived(this.files.length > 0 && this.files.every((_, i) => this.collapsed.has(i)));

  // A file's view is kept while its entry, its place and the findings shown stay: the text of a
  // few files arriving rebuilds only theirs, and the others keep their drawn heights.
  #viewsOf = new WeakMap(); // file entry -> its view
  #viewsFor = null; // the findings those views were built with
  views = $derived.by(() => {
    const shown = this.#shown();
    if (this.#viewsFor !== shown) {
      this.#viewsOf = new WeakMap();
      this.#viewsFor = shown;
    }
    return this.files.map((file, index) => {
      let view = this.#viewsOf.get(file);
      if (view?.index !== index) {
        view = viewOf(file, index, shown);
        this.#viewsOf.set(file, view);
      }
      return view;
    });
  });

  // Only the blocks near the viewport are drawn (a band per file); spacers of the others' heights
  // stand around them. Heights are estimated until a block is drawn and measured. A view's layout
  // is kept with the view, so what was measured of it stays.
  #layoutsOf = new WeakMap(); // view -> its layout
  #layoutsPx = null; // the row height they were estimated with
  layouts = $derived.by(() => {
    const px = rowPx(this.probe);
    if (this.#layoutsPx !== px) {
      this.#layoutsOf = new WeakMap();
      this.#layoutsPx = px;
    }
    return this.views.map((view) => {
      let layout = this.#layoutsOf.get(view);
      if (!layout) {
        layout = new BlockLayout(
          view.blocks.map(({ start, end }) => {
            let cards = 0;
            for (let r = start; r < end && view.rows; r++) cards += view.rows[r].findings?.length ?? 0;
            return (end - start) * px + cards * CARD_PX;
          }),
        );
        this.#layoutsOf.set(view, layout);
      }
      return layout;
    });
  });

  windowed = $derived(this.views.length > MANY_FILES);

  // The files drawn: all of them below the windowing.
  get drawnFiles() {
    return this.windowed ? this.views.slice(this.files0, this.files1) : this.views;
  }

  // The files whose text is wanted: those drawn.
  get wanted() {
    return this.windowed ? [this.files0, this.files1] : [0, this.files.length];
  }

  // A new diff or session: every file open, at the first file, no finding jumped to.
  reset() {
    this.collapsed = new Set();
    this.jumpAt = -1;
    this.current = 0;
  }

  close() {
    clearTimeout(this.#restTimer);
  }

  bandOf(i) {
    const band = this.bands[i]; // read first: the template redraws when the bands change
    return (this.#bandLayouts[i] === this.layouts[i] && band) || EMPTY_BAND;
  }

  blocksIn(band) {
    return Array.from({ length: band.end - band.first }, (_, k) => band.first + k);
  }

  // The spacers around a band; they read `measured`, so they follow the heights learnt since.
  spaceAbove(i, band) {
    this.measured;
    return this.layouts[i].offset(band.first);
  }

  spaceBelow(i, band) {
    this.measured;
    return this.layouts[i].total() - this.layouts[i].offset(band.end);
  }

  #viewport() {
    return this.scroller?.clientHeight || window.innerHeight;
  }

  #bodyOf(i) {
    return this.scroller?.querySelector(`[data-body="${i}"]`);
  }

  // Follows the viewport with the files drawn and each open file's band; runs on scroll, so
  // before the frame.
  follow() {
    this.#followFiles();
    this.#followBands();
  }

  // The scroller changed size: what was drawn is measured again and the view followed.
  resized() {
    this.measure();
    this.follow();
  }

  // Moves each open file's band to follow the viewport. `settled` redraws the margins a fast
  // scroll left out.
  #followBands(force = null, settled = false) {
    const scroller = this.scroller;
    if (!scroller) return;
    const next = this.bands.slice();
    const nextLayouts = this.#bandLayouts.slice();
    let changed = false;
    const top = scroller.getBoundingClientRect().top;
    const height = this.#viewport();
    // Otherwise half a viewport above and below, so the next rows are drawn before they show.
    const fast = !settled && Math.abs(scroller.scrollTop - this.#lastTop) > height;
    this.#lastTop = scroller.scrollTop;
    if (fast) {
      clearTimeout(this.#restTimer);
      this.#restTimer = setTimeout(() => this.#followBands(null, true), REST_MS);
    }
    const margin = fast ? 0 : height / 2;
    // Every open file's body at once: one look per file would search the whole panel each time,
    // which thousands of files make quadratic.
    const bodies = new Map();
    for (const el of scroller.querySelectorAll('[data-body]')) bodies.set(Number(el.dataset.body), el);
    const layouts = this.layouts;
    for (const view of this.views) {
      const i = view.index;
      const current = this.bandOf(i);
      const body = this.collapsed.has(i) || !view.rows ? null : bodies.get(i);
      let band = EMPTY_BAND;
      if (force?.file === i && view.rows) band = bandAround(layouts[i], force.block, height);
      else if (body) {
        const at = top - body.getBoundingClientRect().top;
        band = settled
          ? sameBand(current, layouts[i].band(at - margin, at + height + margin))
          : nextBand(layouts[i], current, at, at + height, margin);
      }
      if (band !== this.bands[i] || this.#bandLayouts[i] !== layouts[i]) {
        next[i] = band;
        nextLayouts[i] = layouts[i];
        changed = true;
      }
    }
    if (!changed) return;
    this.#bandLayouts = nextLayouts;
    this.bands = next;
  }

  // Learns the heights of the drawn blocks. Where a block above the viewport turns out taller or
  // shorter than its estimate, the scroll position moves with it, so the rows in view stay put.
  measure() {
    const scroller = this.scroller;
    if (!scroller) return;
    const top = scroller.getBoundingClientRect().top;
    const layouts = this.layouts;
    let shift = 0;
    let changed = false;
    this.bands.forEach((band, i) => {
      if (!band || band.end <= band.first || this.#bandLayouts[i] !== layouts[i]) return;
      const body = this.#bodyOf(i);
      if (!body) return;
      const at = top - body.getBoundingClientRect().top;
      let grown = 0; // by the blocks of this file measured so far, which lie before the next
      for (const el of body.querySelectorAll(':scope > .block')) {
        const b = Number(el.dataset.block);
        const above = layouts[i].offset(b + 1) - grown <= at;
        const delta = layouts[i].measure(b, el.getBoundingClientRect().height);
        if (!delta) continue;
        changed = true;
        grown += delta;
        if (above) shift += delta;
      }
    });
    if (!changed) return;
    this.measured += 1;
    if (shift) scroller.scrollTop += shift;
  }

  #filePx(i) {
    const drawn = this.#drawnPx.get(i);
    if (drawn && drawn.layout === this.layouts[i]) return drawn.px;
    if (this.collapsed.has(i)) return this.#headPx;
    return this.#headPx + this.layouts[i].total() + this.views[i].unanchored.length * CARD_PX;
  }

  // The height of files [from, to); it reads `measured`, so it follows what was learnt.
  filesPx(from, to) {
    this.measured;
    let sum = 0;
    for (let i = from; i < to; i++) sum += this.#filePx(i);
    return sum;
  }

  // Draws the files from a viewport above the view to a viewport below it.
  #followFiles() {
    if (!this.windowed || !this.scroller) return;
    const height = this.#viewport();
    const top = this.scroller.scrollTop - height;
    const bottom = this.scroller.scrollTop + 2 * height;
    const count = this.views.length;
    let first = 0;
    let y = 0;
    while (first < count - 1 && y + this.#filePx(first) < top) y += this.#filePx(first++);
    let end = first;
    while (end < count && y < bottom) y += this.#filePx(end++);
    if (first !== this.files0) this.files0 = first;
    if (end !== this.files1) this.files1 = end;
  }

  // Brings file `i` into the drawn files, scrolled to its top.
  #reveal(i) {
    if (!this.windowed || !this.scroller || (i >= this.files0 && i < this.files1)) return;
    this.scroller.scrollTop = this.filesPx(0, i);
    this.#followFiles();
  }

  // Learns the drawn files' heights.
  measureFiles() {
    if (!this.windowed || !this.scroller) return;
    let changed = false;
    for (const el of this.scroller.querySelectorAll(':scope > .file')) {
      const i = Number(el.dataset.file);
      const head = el.firstElementChild?.getBoundingClientRect().height;
      if (head > 0) this.#headPx = head;
      const px = el.getBoundingClientRect().height;
      if (px > 0 && Math.abs(px - this.#filePx(i)) > 0.5) {
        this.#drawnPx.set(i, { layout: this.layouts[i], px });
        changed = true;
      }
    }
    if (changed) this.measured += 1;
  }

  toggle(i) {
    const next = new Set(this.collapsed);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    this.collapsed = next;
  }

  toggleAll() {
    this.collapsed = this.allCollapsed ? new Set() : new Set(this.files.map((_, i) => i));
  }

  async #scrollTo(selector, third = false) {
    await tick();
    const scroller = this.scroller;
    const el = scroller?.querySelector(selector);
    if (!el || !scroller) return;
    const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    scroller.scrollTop = third ? top - scroller.clientHeight / 3 : top;
  }

  // Opens file `i` and scrolls to it.
  async showFile(i) {
    this.current = i;
    if (this.collapsed.has(i)) this.toggle(i);
    this.#reveal(i);
    await this.#scrollTo(`[data-file="${i}"]`);
  }

  step(d) {
    const count = this.files.length;
    return this.showFile((this.current + d + count) % count);
  }

  // Scrolls to the next finding in `order`, its file opened and its text fetched first.
  async jump() {
    const order = this.order;
    if (!order.length) return;
    const at = (this.jumpAt + 1) % order.length;
    this.jumpAt = at;
    const target = order[at];
    if (target.file === null) {
      await this.#scrollTo(`[data-jump="${at}"]`, true);
      return;
    }
    this.current = target.file;
    if (this.collapsed.has(target.file)) this.toggle(target.file);
    this.#reveal(target.file);
    const parts = this.#parts();
    await parts?.ensure(target.file); // its rows, to find the finding's
    if (parts !== this.#parts()) return;
    await tick();
    // A finding in a block not drawn yet: its block is drawn first, then scrolled to.
    const row = this.views[target.file]?.rowOf.get(target.finding);
    if (row !== undefined) {
      const block = blockOfRow(row);
      const band = this.bandOf(target.file);
      if (block < band.first || block >= band.end) this.#followBands({ file: target.file, block });
    }
    await this.#scrollTo(`[data-jump="${this.jumpAt}"]`, true);
  }

  jumpOf(finding) {
    return this.order.findIndex((o) => o.finding === finding);
  }
}
