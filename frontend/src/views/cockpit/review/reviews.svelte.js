// reviews.svelte.js: the reviews of every session for the page's lifetime, and the findings whose
// fix is on its way. An entry is {status (running, done, error), findings, summary,
// recommendation, notReviewed (the changed files the reviewer was not given, by reason), error,
// diffKey, startedAt, elapsedMs}, and counts only for the diff whose key it carries.

// The entry of a stored review answer, less the findings the user dismissed.
export function fromStored(answer, now) {
  const dismissed = new Set(answer.dismissed ?? []);
  const elapsed = Number(answer.elapsed_ms) || 0;
  return {
    status: 'done',
    findings: (answer.findings ?? []).filter((f) => !dismissed.has(f.fingerprint)),
    summary: answer.summary ?? '',
    recommendation: answer.recommendation ?? '',
    notReviewed: answer.not_reviewed ?? null,
    error: '',
    diffKey: answer.diff_key,
    startedAt: now - elapsed,
    elapsedMs: elapsed,
  };
}

// Whether a stored answer for the diff `key`, asked for at `askedAt`, may replace the entry:
// never a running entry, never after a run started meanwhile, and only an answer of that key.
// An entry of an older diff is replaced: the worktree came back to a reviewed state.
export function mayHydrate(entry, key, answer, askedAt) {
  if (!answer || answer.diff_key !== key) return false;
  if (!entry) return true;
  if (entry.status === 'running') return false;
  return !(entry.ranHere && entry.startedAt > askedAt);
}

// Findings on one line with one severity share a fingerprint; the question tells them apart.
export const fixKey = (finding) =>
  `${finding.fingerprint ?? `${finding.file}:${finding.line ?? ''}`}\u0000${finding.question}`;

export class Reviews {
  // Session id -> entry; each change puts a new entry (and a new map) in place.
  entries = $state.raw({});
  // Session id -> Set of the fix keys of its findings on their way.
  fixing = $state.raw({});

  #put(id, entry) {
    this.entries = { ...this.entries, [id]: entry };
  }

  hydrate(id, key, answer, askedAt, now = Date.now()) {
    if (mayHydrate(this.entries[id], key, answer, askedAt)) this.#put(id, fromStored(answer, now));
  }

  // Starts a run: refused (false) while one runs for the session.
  begin(id, key, now = Date.now()) {
    if (this.entries[id]?.status === 'running') return false;
    const entry = { status: 'running', findings: [], summary: '', recommendation: '', error: '' };
    this.#put(id, { ...entry, diffKey: key, startedAt: now, ranHere: true });
    return true;
  }

  finish(id, key, startedAt, outcome, now = Date.now()) {
    const failed = outcome.error !== undefined;
    this.#put(id, {
      status: failed ? 'error' : 'done',
      findings: failed ? [] : (outcome.findings ?? []),
      summary: failed ? '' : (outcome.summary ?? ''),
      recommendation: failed ? '' : (outcome.recommendation ?? ''),
      notReviewed: failed ? null : (outcome.not_reviewed ?? null),
      error: failed ? String(outcome.error) : '',
      diffKey: key,
      startedAt,
      elapsedMs: now - startedAt,
      ranHere: true,
    });
  }

  dismiss(id, fingerprint) {
    const entry = this.entries[id];
    if (entry)
      this.#put(id, { ...entry, findings: entry.findings.filter((f) => f.fingerprint !== fingerprint) });
  }

  forget(id) {
    if (!(id in this.entries)) return;
    const next = { ...this.entries };
    delete next[id];
    this.entries = next;
  }

  // Marks the findings as on their way, a finding handed off once at a time: refused (false)
  // when any of them already is.
  beginFix(id, keys) {
    const busy = this.fixing[id] ?? new Set();
    if (keys.some((k) => busy.has(k))) return false;
    this.fixing = { ...this.fixing, [id]: new Set([...busy, ...keys]) };
    return true;
  }

  endFix(id, keys) {
    const busy = new Set(this.fixing[id] ?? []);
    for (const k of keys) busy.delete(k);
    this.fixing = { ...this.fixing, [id]: busy };
  }
}

// The page's one set of reviews, shared by every session.
export const reviews = new Reviews();
