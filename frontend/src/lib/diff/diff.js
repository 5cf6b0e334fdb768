// The unified diff of a worktree as the review panel shows it: files, hunks and numbered lines,
// the key a review is stored under, and the rows a file is drawn as.

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

const ESCAPES = { a: 7, b: 8, t: 9, n: 10, v: 11, f: 12, r: 13, '"': 34, '\\': 92 };

// A name as git writes it when it holds unusual characters: in double quotes, with C escapes
// and octal bytes of its UTF-8 form. Anything else is returned as it is.
export function unquote(name) {
  if (name.length < 2 || !name.startsWith('"') || !name.endsWith('"')) return name;
  const bytes = [];
  const encoder = new TextEncoder();
  const body = name.slice(1, -1);
  for (let i = 0; i < body.length; i += 1) {
    const c = body[i];
    if (c !== '\\' || i + 1 >= body.length) {
      const cp = body.codePointAt(i);
      if (cp > 0xffff) i += 1;
      bytes.push(...encoder.encode(String.fromCodePoint(cp)));
      continue;
    }
    const next = body[i + 1];
    const octal = /^[0-7]{3}/.exec(body.slice(i + 1, i + 4));
    if (octal) {
      bytes.push(parseInt(octal[0], 8) & 0xff);
      i += 3;
    } else if (Object.hasOwn(ESCAPES, next)) {
      bytes.push(ESCAPES[next]);
      i += 1;
    } else {
      bytes.push(92);
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// The new-side path of a "diff --git " line's rest: `a/x b/x`, either side possibly quoted.
function gitPath(rest) {
  const quotedB = rest.lastIndexOf(' "b/');
  if (quotedB >= 0 && rest.endsWith('"')) return unquote(rest.slice(quotedB + 1)).slice(2);
  const plainB = rest.lastIndexOf(' b/');
  if (plainB >= 0) return rest.slice(plainB + 3);
  return rest;
}

// Parses a unified diff into [{path, added, removed, hunks: [{header, oldStart, oldCount,
// newStart, newCount, lines: [{kind, oldNo, newNo, text}]}]}]. A hunk's lines are counted from
// its header, so "--- " and "+++ " are file headers only between hunks.
export function parseDiff(text) {
  const files = [];
  const lines = String(text ?? '').split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  let file = null;
  let hunk = null;
  let oldLeft = 0;
  let newLeft = 0;
  let oldNo = 0;
  let newNo = 0;
  for (const line of lines) {
    if (hunk && (oldLeft > 0 || newLeft > 0)) {
      const sign = line[0];
      if (sign === '\\') continue;
      if (sign === '+') {
        hunk.lines.push({ kind: 'add', oldNo: null, newNo, text: line.slice(1) });
        newNo += 1;
        newLeft -= 1;
        file.added += 1;
      } else if (sign === '-') {
        hunk.lines.push({ kind: 'del', oldNo, newNo: null, text: line.slice(1) });
        oldNo += 1;
        oldLeft -= 1;
        file.removed += 1;
      } else {
        hunk.lines.push({ kind: 'ctx', oldNo, newNo, text: sign === ' ' ? line.slice(1) : line });
        oldNo += 1;
        newNo += 1;
        oldLeft -= 1;
        newLeft -= 1;
      }
      continue;
    }
    if (line.startsWith('diff --git ')) {
      file = { path: gitPath(line.slice('diff --git '.length)), added: 0, removed: 0, hunks: [] };
      files.push(file);
      hunk = null;
      continue;
    }
    if (!file) continue;
    if (line.startsWith('+++ ')) {
      const name = unquote(line.slice(4));
      if (name.startsWith('b/')) file.path = name.slice(2);
      continue;
    }
    if (line.startsWith('--- ')) continue;
    const m = HUNK.exec(line);
    if (m) {
      const [oldStart, oldCount, newStart, newCount] = [m[1], m[2] ?? '1', m[3], m[4] ?? '1'].map(Number);
      hunk = { header: line, oldStart, oldCount, newStart, newCount, lines: [] };
      file.hunks.push(hunk);
      oldNo = oldStart;
      newNo = newStart;
      oldLeft = oldCount;
      newLeft = newCount;
    }
  }
  return files;
}

// The key a review of this diff text is stored under: its length and the 32-bit FNV-1a hash of
// its UTF-16 code units, both in base 36.
export function diffKey(text) {
  const s = String(text ?? '');
  let h = 2166136261;
  for (let i = 0; i < s.length; i += 1) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return `${s.length.toString(36)}.${(h >>> 0).toString(36)}`;
}

// Unchanged lines between two hunks of a file: from the last new line of the previous hunk to
// the first new line of this one.
export function skippedBefore(hunks, index) {
  if (index <= 0) return 0;
  const prev = hunks[index - 1];
  const lastNew = prev.newStart + prev.newCount - 1;
  return Math.max(0, hunks[index].newStart - lastNew - 1);
}

// A file as the rows it is drawn in: gaps between hunks, hunk headers and lines, each line with
// the findings anchored on its new number. Flat, so a long file can be drawn a slice at a time.
/** @param {(newNo: number) => any[]} [anchoredAt] */
export function fileRows(file, anchoredAt = () => []) {
  const rows = [];
  file.hunks.forEach((hunk, i) => {
    const gap = skippedBefore(file.hunks, i);
    if (gap > 0) rows.push({ kind: 'gap', n: gap });
    rows.push({ kind: 'hunk', header: hunk.header });
    for (const line of hunk.lines) {
      const findings = line.newNo !== null && line.kind !== 'del' ? anchoredAt(line.newNo) : [];
      rows.push({ kind: 'line', line, findings });
    }
  });
  return rows;
}
