// What the review panel derives from a parsed diff and a review: which findings sit on which
// line, the verdict's style, the summary's inline marks, the file index and the clock.

// A finding belongs to a file when either path ends with the other (the reviewer may name a
// file relative to another folder). A finding without a file belongs to none.
export function belongsTo(finding, path) {
  const f = String(finding?.file ?? '');
  if (!f || !path) return false;
  return f.endsWith(path) || path.endsWith(f);
}

// Whether the diff shows new line `n` of a file: in the ranges of the host's index of the file
// ({start, count} per hunk), which hold before its lines arrive, else among its parsed lines.
function shownLine(file) {
  if (file.shown) return (n) => file.shown.some(({ start, count }) => n >= start && n < start + count);
  const lines = new Set();
  for (const hunk of file.hunks)
    for (const line of hunk.lines) if (line.kind !== 'del' && line.newNo !== null) lines.add(line.newNo);
  return (n) => lines.has(n);
}

// Splits a file's findings into those shown under a line of the diff (by new line number) and
// the others (no line, or a line the diff does not show, such as a deleted one).
export function anchorFindings(file, findings) {
  const mine = findings.filter((finding) => belongsTo(finding, file.path));
  if (!mine.length) return { byLine: new Map(), unanchored: [] };
  const shown = shownLine(file);
  const byLine = new Map();
  const unanchored = [];
  for (const finding of mine) {
    const line = finding.line;
    if (Number.isInteger(line) && shown(line)) {
      if (!byLine.has(line)) byLine.set(line, []);
      byLine.get(line).push(finding);
    } else unanchored.push(finding);
  }
  return { byLine, unanchored };
}

// The style of a recommendation: BLOCK first, then CHANGES, then APPROVE, ignoring case.
export function verdictKind(recommendation) {
  const r = String(recommendation ?? '').toUpperCase();
  if (r.includes('BLOCK')) return 'block';
  if (r.includes('CHANGES')) return 'changes';
  if (r.includes('APPROVE')) return 'approve';
  return 'plain';
}

const MARKS = [
  { kind: 'code', re: /`([^`]+)`/g },
  { kind: 'strong', re: /\*\*(.+?)\*\*/g },
  // Underscores inside a word (snake_case) are no mark.
  { kind: 'em', re: /(^|[^\p{L}\p{N}_])_([^_]+?)_(?![\p{L}\p{N}_])/gu },
];

// The summary as [{kind: text | code | strong | em, text}], the earliest mark first.
export function summaryTokens(text) {
  const s = String(text ?? '');
  const out = [];
  const push = (kind, value) => {
    if (!value) return;
    const last = out[out.length - 1];
    if (kind === 'text' && last?.kind === 'text') last.text += value;
    else out.push({ kind, text: value });
  };
  let at = 0;
  while (at < s.length) {
    let best = null;
    for (const { kind, re } of MARKS) {
      re.lastIndex = at;
      const m = re.exec(s);
      if (!m) continue;
      const lead = kind === 'em' ? m[1].length : 0;
      const start = m.index + lead;
      if (!best || start < best.start)
        best = { kind, start, end: m.index + m[0].length, inner: kind === 'em' ? m[2] : m[1] };
    }
    if (!best) break;
    push('text', s.slice(at, best.start));
    push(best.kind, best.inner);
    at = best.end;
  }
  push('text', s.slice(at));
  return out;
}

// Milliseconds as minutes, ":" and two-digit seconds.
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// The file index: folders in order of first appearance, each with its files (name within the
// folder), count and line sums. Top-level files are in "./".
export function folderIndex(files) {
  const folders = new Map();
  files.forEach((file, index) => {
    const cut = file.path.lastIndexOf('/');
    const folder = cut >= 0 ? file.path.slice(0, cut) : './';
    const name = cut >= 0 ? file.path.slice(cut + 1) : file.path;
    if (!folders.has(folder)) folders.set(folder, { folder, files: [], added: 0, removed: 0 });
    const group = folders.get(folder);
    group.files.push({ index, name, added: file.added, removed: file.removed });
    group.added += file.added;
    group.removed += file.removed;
  });
  return [...folders.values()];
}

// The text a finding is copied as: file, ":line" when known, " — " and the question.
export function copyText(finding) {
  const line = Number.isInteger(finding.line) ? `:${finding.line}` : '';
  return `${finding.file}${line} — ${finding.question}`;
}

// The findings that belong to no file of the diff (a file the diff does not touch, or none):
// the panel lists them apart, after the files.
export function unplacedFindings(files, findings) {
  return findings.filter((finding) => !files.some((file) => belongsTo(finding, file.path)));
}

// Findings in the order the jump button visits them: by file in diff order, then line, then
// those of no file of the diff (`file` null).
export function jumpOrder(files, findings) {
  const order = [];
  files.forEach((file, index) => {
    const { byLine, unanchored } = anchorFindings(file, findings);
    const lines = [...byLine.keys()].sort((a, b) => a - b);
    for (const line of lines) for (const f of byLine.get(line)) order.push({ file: index, finding: f, line });
    for (const f of unanchored) order.push({ file: index, finding: f, line: null });
  });
  for (const f of unplacedFindings(files, findings)) order.push({ file: null, finding: f, line: null });
  return order;
}

// A finding as a fix request carries it: its question and file, and its own severity and line.
export function fixInput(finding) {
  const input = { question: finding.question, file: finding.file };
  if (finding.severity) input.severity = String(finding.severity);
  if (Number.isInteger(finding.line) && finding.line >= 0) input.line = finding.line;
  return input;
}
