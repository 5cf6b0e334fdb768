// What the merge question and its outcome say besides the lines: the hooks the merge runs (the
// repository's code as the session left it) or the session's files that keep them all from
// running, the open questions of its converge run, and a conflict the host has already undone.
import { fill } from './i18n.js';

// The most open questions the merge question names one by one.
const QUESTIONS_NAMED = 5;

// The host's look ahead for the session: {will_run, not_run}; none when it cannot say (the
// question is then asked without it).
export async function mergeHooks(invoke, sessionId) {
  try {
    /** @type {import('./records.js').MergeHooks | null} */
    const answer = await invoke('merge_hooks', { sessionId });
    return { willRun: answer?.will_run ?? [], notRun: answer?.not_run ?? [] };
  } catch {
    return null;
  }
}

// The open questions of the session's converge run, as its state holds them; none unknown.
export async function openQuestions(invoke, sessionId) {
  try {
    const state = await invoke('get_converge_state', { sessionId });
    return (state?.queue ?? []).map((item) => String(item?.question ?? '')).filter(Boolean);
  } catch {
    return [];
  }
}

// The line that names the hooks the merge runs, or the session's files that keep them from
// running; empty when there are none or they are unknown.
export function hooksLine(t, hooks) {
  if (!hooks) return '';
  if (hooks.notRun.length) return fill(t('worktree.mergeNoHooks'), { f: hooks.notRun.join(', ') });
  if (hooks.willRun.length) return fill(t('worktree.mergeHooks'), { f: hooks.willRun.join(', ') });
  return '';
}

// The lines that name the open questions, the first few one per line.
export function questionsLine(t, questions) {
  if (!questions?.length) return '';
  const lines = [fill(t('worktree.mergeQuestions'), { n: questions.length })];
  for (const question of questions.slice(0, QUESTIONS_NAMED)) lines.push(`• ${question}`);
  const more = questions.length - QUESTIONS_NAMED;
  if (more > 0) lines.push(fill(t('worktree.mergeMoreQuestions'), { n: more }));
  return lines.join('\n');
}

// The outcome's word on hooks that did not run; empty when every hook could run.
export function hooksNotRunLine(t, report) {
  const files = report?.hooks_not_run ?? [];
  return files.length ? fill(t('worktree.hooksNotRun'), { f: files.join(', ') }) : '';
}

// The host's text for a conflict it undid: its first line names the base branch, the files
// follow one per line.
const CONFLICT = /^the merge into (\S+) conflicts in \d+ file\(s\) and was undone, so /;

// A merge failure that was a conflict, as {base, files}; none for any other failure.
export function conflictOf(error) {
  const message = typeof error === 'string' ? error : String(error?.message ?? '');
  const [first, ...files] = message.split('\n');
  const found = CONFLICT.exec(first);
  return found && files.length ? { base: found[1], files } : null;
}

export const conflictLine = (t, conflict) =>
  fill(t('worktree.mergeConflict'), { b: conflict.base, f: conflict.files.join(', ') });
