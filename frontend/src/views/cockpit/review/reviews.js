// The review store shared by every session for the page's lifetime: session id -> {status
// (running, done, error), findings, summary, recommendation, notReviewed (the changed files the
// reviewer was not given, by reason), error, diffKey, startedAt, elapsedMs}. An entry counts only for the diff whose key it carries.
import { writable } from 'svelte/store';

export const reviews = writable({});

const put = (id, entry) => reviews.update((all) => ({ ...all, [id]: entry }));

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

export function hydrate(id, key, answer, askedAt, now = Date.now()) {
  reviews.update((all) => {
    if (!mayHydrate(all[id], key, answer, askedAt)) return all;
    return { ...all, [id]: fromStored(answer, now) };
  });
}

// Starts a run: refused (false) while one runs for the session.
export function begin(id, key, now = Date.now()) {
  let started = false;
  reviews.update((all) => {
    if (all[id]?.status === 'running') return all;
    started = true;
    const entry = { status: 'running', findings: [], summary: '', recommendation: '', error: '' };
    return { ...all, [id]: { ...entry, diffKey: key, startedAt: now, ranHere: true } };
  });
  return started;
}

export function finish(id, key, startedAt, outcome, now = Date.now()) {
  const elapsedMs = now - startedAt;
  const failed = outcome.error !== undefined;
  put(id, {
    status: failed ? 'error' : 'done',
    findings: failed ? [] : (outcome.findings ?? []),
    summary: failed ? '' : (outcome.summary ?? ''),
    recommendation: failed ? '' : (outcome.recommendation ?? ''),
    notReviewed: failed ? null : (outcome.not_reviewed ?? null),
    error: failed ? String(outcome.error) : '',
    diffKey: key,
    startedAt,
    elapsedMs,
    ranHere: true,
  });
}

export function dismiss(id, fingerprint) {
  reviews.update((all) => {
    const entry = all[id];
    if (!entry) return all;
    return {
      ...all,
      [id]: { ...entry, findings: entry.findings.filter((f) => f.fingerprint !== fingerprint) },
    };
  });
}

export function forgetReview(id) {
  reviews.update((all) => {
    if (!(id in all)) return all;
    const next = { ...all };
    delete next[id];
    return next;
  });
}

// The findings whose fix is on its way, per session: a finding is handed off once at a time.
export const fixing = writable({}); // session id -> Set of finding keys

// Findings on one line with one severity share a fingerprint; the question tells them apart.
export const fixKey = (finding) =>
  `${finding.fingerprint ?? `${finding.file}:${finding.line ?? ''}`}\u0000${finding.question}`;

// Marks the findings as on their way; refused (false) when any of them already is.
export function beginFix(id, keys) {
  let started = false;
  fixing.update((all) => {
    const busy = all[id] ?? new Set();
    if (keys.some((k) => busy.has(k))) return all;
    started = true;
    return { ...all, [id]: new Set([...busy, ...keys]) };
  });
  return started;
}

export function endFix(id, keys) {
  fixing.update((all) => {
    const busy = new Set(all[id] ?? []);
    for (const k of keys) busy.delete(k);
    return { ...all, [id]: busy };
  });
}
