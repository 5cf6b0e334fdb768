// The ignored files that discarding a session's worktree deletes with it (a `.env`, local
// notes), so the question asked before a discard or a delete can name them.
import { fill } from './i18n.js';

// The host's list for the session: {files, total}; none when it cannot be listed (the question
// is then asked without it).
export async function ignoredFiles(invoke, sessionId) {
  try {
    const answer = await invoke('worktree_ignored_files', { sessionId });
    return { files: answer?.files ?? [], total: answer?.total ?? answer?.files?.length ?? 0 };
  } catch {
    return null;
  }
}

// The files as a list in the question: the names, then how many more there are.
export function ignoredList(t, ignored) {
  if (!ignored || ignored.total === 0 || ignored.files.length === 0) return '';
  const more = ignored.total - ignored.files.length;
  const names = ignored.files.join(', ');
  return more > 0 ? `${names} ${fill(t('worktree.ignoredMore'), { n: more })}` : names;
}

// The line of the question that names them; empty when there are none.
export function ignoredLine(t, ignored) {
  const list = ignoredList(t, ignored);
  return list ? fill(t('worktree.ignoredFiles'), { f: list }) : '';
}

// A question with its further lines, each a paragraph of its own.
export const withLines = (question, ...lines) => [question, ...lines.filter(Boolean)].join('\n\n');
