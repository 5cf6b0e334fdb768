// A host for component tests: commands answered from a table, every call recorded, and the
// native confirmation answered from a queue that keeps each prompt's text.
import { setTransport, dispatch } from '../../lib/host.js';
import { diffKey, fileRows, parseDiff } from '../../lib/diff/diff.js';
import { Fleet } from '../../lib/fleet.svelte.js';
import { ConvergeModel } from './convergeState.svelte.js';
import { ErrorLine } from './errorLine.svelte.js';
import { ProjectScope } from './scope.svelte.js';
import { Selection } from './selection.svelte.js';
import { SessionActions } from './sessions.svelte.js';
import { WorktreeActions } from './worktree.svelte.js';

export function mockHost(answers = {}) {
  const calls = [];
  const prompts = [];
  const confirmAnswers = [];
  const transport = {
    invoke(cmd, args, { record = true } = {}) {
      if (record) calls.push({ cmd, args });
      // One session's row, as the whole fleet's answer has it, unless the test answers it.
      if (cmd === 'fleet_row' && !(cmd in answers) && 'fleet_state' in answers) {
        return transport
          .invoke('fleet_state', {}, { record: false })
          .then((f) => f?.rows?.find((r) => r.session_id === args.sessionId) ?? null);
      }
      if (!(cmd in answers)) return Promise.reject(`unknown command ${cmd}`);
      const answer = answers[cmd];
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : structuredClone(answer));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    shell(op, params) {
      calls.push({ op, params });
      if (op === 'confirm') {
        prompts.push(params);
        return Promise.resolve(confirmAnswers.shift() ?? false);
      }
      if (op === 'open_folder' || `shell:${op}` in answers) {
        const answer = answers[`shell:${op}`];
        try {
          return Promise.resolve(typeof answer === 'function' ? answer(params) : (answer ?? null));
        } catch (error) {
          return Promise.reject(error);
        }
      }
      return Promise.resolve(null);
    },
  };
  const previous = setTransport(transport);
  return {
    calls,
    prompts,
    answers,
    // Queues the answers of the next confirmation prompts.
    answerConfirm: (...values) => confirmAnswers.push(...values),
    commands: (name) => calls.filter((c) => c.cmd === name),
    emit: (event, payload) => dispatch(event, JSON.stringify(payload)),
    restore: () => setTransport(previous),
  };
}

// Waits until `check` stops throwing (or returns true), for the page's promise chains to settle.
export async function until(check, { timeout = 5000 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const ok = check();
      if (ok !== false && ok !== null && ok !== undefined) return ok;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw last ?? new Error('condition not met');
    await new Promise((r) => setTimeout(r, 5));
  }
}

export function fleetRow(id, extra = {}) {
  return {
    session_id: id,
    title: `Session ${id}`,
    repo: 'proj',
    repo_path: '/work/proj',
    branch: `tolva/session-${id}`,
    added: 0,
    removed: 0,
    verify: 'none',
    needs_decision: 0,
    profile: null,
    adopted: false,
    agent_command: null,
    state: 'idle',
    updated_at: '2026-12-16T00:00:00Z',
    live_state: null,
    ctx_tokens: null,
    ctx_window: null,
    ...extra,
  };
}

export function fleet(rows) {
  return { rows, need_you: 0, running: 0, converged: 0, repos: 1, total: rows.length };
}

export function sessionInfo(id, title = `Session ${id}`) {
  const at = '2026-12-16T00:00:00Z';
  return { session_key: id, session_id: id, title, created_at: at, updated_at: at, message_count: 0 };
}

// A diff text's files as the host cuts them: each "diff --git " line starts one.
function diffSections(text) {
  return String(text)
    .split(/(?=^diff --git )/m)
    .filter((part) => part.startsWith('diff --git '));
}

// The host's index of a diff text (`worktree_diff_index`): its key and each file's path, counts,
// rows, shown new lines and key.
export function diffIndex(text) {
  const files = diffSections(text).map((section) => {
    const [file] = parseDiff(section);
    const shown = file.hunks
      .map((h) => ({ start: h.newStart, count: h.lines.filter((l) => l.kind !== 'del').length }))
      .filter((r) => r.count > 0);
    const { path, added, removed } = file;
    return { path, added, removed, rows: fileRows(file).length, shown, key: diffKey(section) };
  });
  return { diff_key: diffKey(text), files };
}

// The host's answer to `worktree_diff_files` over a diff text: the text of files [from, to), or
// null for another diff's key.
export function diffFiles(text, { diffKey: key, from, to }) {
  if (key !== diffKey(text)) return null;
  return diffSections(text).slice(from, to).join('');
}

// Both diff commands answering from one diff text, or from `text(args)`.
export function diffAnswers(text) {
  const of = (args) => (typeof text === 'function' ? text(args) : text);
  return {
    worktree_diff_index: (args) => diffIndex(of(args)),
    worktree_diff_files: (args) => diffFiles(of(args), args),
  };
}

// The cockpit's models over a fleet of the rows, the first row selected, nothing mounted.
export async function modelsOver(rows) {
  const fleetModel = new Fleet();
  await fleetModel.reload();
  const errors = new ErrorLine();
  const converge = new ConvergeModel();
  const selection = new Selection(fleetModel, converge, errors);
  const sessions = new SessionActions(fleetModel, selection, new ProjectScope(fleetModel, errors), errors);
  const worktree = new WorktreeActions(fleetModel, selection, converge, errors, sessions);
  await sessions.reloadSessions();
  if (rows[0]) await selection.select(rows[0].session_id);
  return { errors, selection, sessions, worktree };
}
