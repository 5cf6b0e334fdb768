// The top bar's two counts over fleet rows, the same in every view: running (the state says
// running or the agent is running or waiting) and pending (open decisions).

export function isLive(row) {
  return row.state === 'running' || row.live_state === 'running' || row.live_state === 'waiting';
}

export function barCounts(rows) {
  return {
    running: rows.filter(isLive).length,
    pending: rows.reduce((sum, r) => sum + (r.needs_decision ?? 0), 0),
  };
}
