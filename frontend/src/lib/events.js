// events.js: the events the host sends the page, as the host's table names them (its
// tolva-desktop/src/ipc/events.hpp), each with the keys of its payload in the host's order. The
// page listens by these entries, never by a name of its own.
export const EVENTS = {
  // The launch parameters (`lang` among them), as get_init_params answers too.
  initParams: { name: 'init-params', payload: null },
  // Something in the session's folder changed.
  worktreeChanged: { name: 'worktree:changed', payload: ['session_id'] },
  // Some folder of the session's is looked over on a timer, not watched: the first one named.
  worktreePartial: { name: 'worktree:partial', payload: ['session_id', 'folder'] },
  // A chunk of a terminal's output.
  ptyData: { name: 'pty:data', payload: ['session_id', 'data'] },
  // A terminal's child ended; `code` null when its status is unknown.
  ptyExit: { name: 'pty:exit', payload: ['session_id', 'code'] },
  // A terminal's tmux pane is back at its shell (`shell` true), or runs a program again.
  ptyProgram: { name: 'pty:program', payload: ['session_id', 'shell'] },
  // A round of the session's converge run finished; `row` is its ledger row.
  convergeRound: { name: 'converge:round', payload: ['session_id', 'row'] },
  // The run dropped stale deny rules of the session's.
  convergeMigrated: { name: 'converge:migrated', payload: ['session_id', 'dropped'] },
  // The repository's verify commands could not be read.
  convergeRepoConfig: { name: 'converge:repo-config', payload: ['session_id', 'message'] },
  // The session's converge run ended, with its exit.
  convergeDone: {
    name: 'converge:done',
    payload: ['session_id', 'exit_label', 'exit_description', 'exit_is_clean'],
  },
  // The session's converge run failed.
  streamError: { name: 'stream:error', payload: ['session_id', 'error'] },
};

// A stream's end, which the fleet refreshes on though the host sends none.
export const STREAM_DONE = 'stream:done';

// The events after which the fleet may have changed. Each names its session; that row is read.
export const FLEET_EVENTS = [
  EVENTS.convergeRound.name,
  EVENTS.convergeDone.name,
  STREAM_DONE,
  EVENTS.streamError.name,
];

// The events after which the decisions inbox may have changed.
export const INBOX_EVENTS = [EVENTS.convergeRound.name, EVENTS.convergeDone.name];
