// Which rows of a file's diff the review panel draws. A file's rows are cut into blocks of a few
// dozen; only the blocks near the viewport are in the document, and spacers of the height of the
// others (measured once drawn, estimated before) stand above and below them. So a lock file of
// tens of thousands of lines costs a frame no more than a short one.

export const BLOCK_ROWS = 20;

// A diff of more lines than this takes the panel long enough to draw that it waits a frame first.
export const LONG_DIFF_LINES = 5000;

export function isLongDiff(files, limit = LONG_DIFF_LINES) {
  let lines = 0;
  for (const file of files) {
    for (const hunk of file.hunks) {
      lines += hunk.lines.length;
      if (lines > limit) return true;
    }
  }
  return false;
}

// [start, end) row ranges of `count` rows in blocks of `size`.
export function splitBlocks(count, size = BLOCK_ROWS) {
  const blocks = [];
  for (let start = 0; start < count; start += size)
    blocks.push({ start, end: Math.min(count, start + size) });
  return blocks;
}

// The block holding row `row`.
export const blockOfRow = (row, size = BLOCK_ROWS) => Math.floor(row / size);

// The heights of a file's blocks: estimated until measured. Offsets are summed again only after a
// height changed, and looked up by bisection. Plain arrays, made without an iterator: a new index
// of thousands of files makes a layout for each.
export class BlockLayout {
  constructor(estimates) {
    this.heights = estimates.slice();
    this.offsets = new Array(estimates.length + 1).fill(0);
    this.dirty = true;
  }

  get count() {
    return this.heights.length;
  }

  // Records the drawn height of block `i`; returns how much it grew (0 for an element that has
  // no layout yet).
  measure(i, height) {
    if (!(height > 0) || i < 0 || i >= this.count) return 0;
    const delta = height - this.heights[i];
    if (delta === 0) return 0;
    this.heights[i] = height;
    this.dirty = true;
    return delta;
  }

  #sum() {
    if (!this.dirty) return;
    for (let i = 0; i < this.count; i++) this.offsets[i + 1] = this.offsets[i] + this.heights[i];
    this.dirty = false;
  }

  // The top of block `i` (the total height for i = count).
  offset(i) {
    this.#sum();
    return this.offsets[Math.max(0, Math.min(i, this.count))];
  }

  total() {
    return this.offset(this.count);
  }

  // The block whose span holds `y`, clamped to the blocks there are.
  blockAt(y) {
    this.#sum();
    let lo = 0;
    let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.offsets[mid] <= y) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  // The blocks [first, end) that meet the span [top, bottom]; none when it misses the file.
  band(top, bottom) {
    if (!this.count || bottom < 0 || top >= this.total() || bottom < top) {
      const at = !this.count || bottom < 0 ? 0 : this.count;
      return { first: at, end: at };
    }
    return { first: this.blockAt(Math.max(0, top)), end: this.blockAt(bottom) + 1 };
  }
}

export const EMPTY_BAND = { first: 0, end: 0 };

// `band` itself when `next` covers the same blocks, so an unchanged band redraws nothing.
export function sameBand(band, next) {
  return next.first === band.first && next.end === band.end ? band : next;
}

// The band to draw for the viewport [top, bottom] (in the file's coordinates): the current one while
// it still covers the viewport and reaches no further than twice `margin` past it; else the
// blocks within `margin` of the viewport. Small scrolls change nothing, so nothing is redrawn.
export function nextBand(layout, band, top, bottom, margin) {
  const total = layout.total();
  const seenTop = Math.max(0, top);
  const seenBottom = Math.min(total, bottom);
  const drawnTop = layout.offset(band.first);
  const drawnBottom = layout.offset(band.end);
  const empty = band.end <= band.first;
  const covers = seenBottom <= seenTop || (!empty && drawnTop <= seenTop && drawnBottom >= seenBottom);
  const tight = empty || (drawnTop >= top - 2 * margin && drawnBottom <= bottom + 2 * margin);
  if (covers && tight) return band;
  const next = layout.band(top - margin, bottom + margin);
  return sameBand(band, next);
}

// A band that holds block `i`, reaching `margin` above and below it.
export function bandAround(layout, i, margin) {
  const top = layout.offset(i);
  const next = layout.band(top - margin, layout.offset(i + 1) + margin);
  return { first: Math.min(next.first, i), end: Math.max(next.end, i + 1) };
}
