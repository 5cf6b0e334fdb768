/*
 * Turns the stored state of a session's converge mode into plain records for the page.
 * converge_state_dto is the outer step: it sends the ledger rows through ledger_row_dto and the
 * open questions through queue_item_dto, while the checks of rows and of the exit both end in
 * check_dto. Nothing here loads or saves, so the caller passes in a state it has already read. The
 * round event uses ledger_row_dto too, so a row heard live and one loaded later have the same
 * form.
 */
#include "tolva-desktop/src/commands/support/converge_records.hpp"

namespace tolva_desktop::commands {

using tolva_core::converge::LedgerExit;
using tolva_core::converge::LedgerRow;
using tolva_core::converge::QueueItem;

ipc::CheckDto check_dto(const tolva_core::converge::CheckRecord& check) {
  ipc::CheckDto dto{.command = check.command,
                    .end = std::string(base::json::enum_name(check.end)),
                    .exit_code = check.exit_code,
                    .program = check.program,
                    .output = check.output};
  // Stays null for a check without a signal; signal 9 goes out as "SIGKILL".
  if (check.signal) dto.signal = tolva_core::converge::signal_name(*check.signal);
  return dto;
}

namespace {

std::vector<ipc::CheckDto> check_dtos(
    const std::vector<tolva_core::converge::CheckRecord>& checks) {
  std::vector<ipc::CheckDto> dtos;
  dtos.reserve(checks.size());
  for (const auto& check : checks) dtos.push_back(check_dto(check));
  return dtos;
}

}  // namespace

// Derives sums the row does not store: 2 lines added and 9 removed give net_lines "-7" and churn
// 11.
ipc::LedgerRowDto ledger_row_dto(const LedgerRow& row) {
  return ipc::LedgerRowDto{
      .round = row.round,
      .found_total = row.found.total(),
      .found = row.found.compact(),
      .fixed = row.fixed,
      .recurrent = row.recurrent.count(),
      .needs_decision = row.needs_decision,
      .suppressed = row.suppressed,
      .added_lines = row.added_lines,
      .removed_lines = row.removed_lines,
      .net_lines = row.net_lines_display(),
      .churn = row.added_lines + row.removed_lines,
      .verify = std::string(tolva_core::converge::verify_status_label(row.verify)),
      .failing_tests = row.failing_tests,
      .duration_secs = row.duration_secs,
      .checks = check_dtos(row.checks),
      .ignored_files = row.ignored_written,
  };
}

QueueItemDto queue_item_dto(const QueueItem& item) {
  return QueueItemDto{
      .fingerprint = item.fingerprint,
      .question = item.question,
      .severity = item.severity,
      .file = item.file,
      .line = item.line,
      .symbol = item.symbol,
      .reason = item.reason.explain(),
      .round = item.round,
  };
}

ConvergeStateDto converge_state_dto(const std::optional<tolva_core::session::ConvergeState>& state,
                                    bool running) {
  ConvergeStateDto dto;
  dto.running = running;
  // Past this point only running is set; the rest keep their defaults, such as max_rounds 1.
  if (!state || !state->enabled) return dto;
  dto.enabled = true;
  // Not always the stored number: a stored 9 is shown as 5.
  dto.max_rounds = state->config.effective_max_rounds();
  dto.headless_fixer = state->config.headless_fixer;
  dto.rows.reserve(state->ledger.rows.size());
  for (const auto& row : state->ledger.rows) dto.rows.push_back(ledger_row_dto(row));
  // Must be filled before the exit is handled, which is worded by the size of this list.
  for (const auto& item : state->queue.open()) dto.queue.push_back(queue_item_dto(item));
  if (state->ledger.exit) {
    LedgerExit exit = tolva_core::converge::exit_as_now(*state->ledger.exit, dto.queue.size());
    dto.exit_label = std::move(exit.label);
    dto.exit_description = std::move(exit.description);
    dto.exit_is_clean = exit.is_clean;
    dto.exit_checks = check_dtos(exit.checks);
  }
  return dto;
}

}  // namespace tolva_desktop::commands
