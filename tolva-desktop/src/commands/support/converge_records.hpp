#pragma once
// The records the converge commands answer.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/session/records.hpp"
#include "tolva-desktop/src/ipc/events.hpp"

namespace tolva_desktop::commands {

// A stored round as the page shows it.
ipc::LedgerRowDto ledger_row_dto(const tolva_core::converge::LedgerRow& row);
// A stored check that did not pass, as the page shows it.
ipc::CheckDto check_dto(const tolva_core::converge::CheckRecord& check);

// One open question of the decision queue, its reason as the sentence a person reads. Meant for
// open items only; the caller filters.
using QueueItemDto = tolva_core::session::ReviewFinding;
QueueItemDto queue_item_dto(const tolva_core::converge::QueueItem& item);

// Everything the page shows of a session's converge mode.
struct ConvergeStateDto {
  bool enabled = false;
  bool running = false;
  uint64_t max_rounds = 1;
  bool headless_fixer = false;
  std::vector<ipc::LedgerRowDto> rows;
  std::vector<QueueItemDto> queue;
  std::optional<std::string> exit_label;
  std::optional<std::string> exit_description;
  bool exit_is_clean = false;
  std::vector<ipc::CheckDto> exit_checks;  // the checks that could not start, when that ended it
};

// A switched-off or absent state shows nothing of what is stored.
ConvergeStateDto converge_state_dto(const std::optional<tolva_core::session::ConvergeState>& state,
                                    bool running);

}  // namespace tolva_desktop::commands

template <>
struct base::json::Record<tolva_desktop::commands::ConvergeStateDto> {
  using C = tolva_desktop::commands::ConvergeStateDto;
  static constexpr std::string_view name = "ConvergeStateDto";
  static inline const auto fields = std::tuple{
      required("enabled", &C::enabled),
      required("running", &C::running),
      required("max_rounds", &C::max_rounds),
      required("headless_fixer", &C::headless_fixer),
      required("rows", &C::rows),
      required("queue", &C::queue),
      nullable("exit_label", &C::exit_label),
      nullable("exit_description", &C::exit_description),
      required("exit_is_clean", &C::exit_is_clean),
      required("exit_checks", &C::exit_checks),
  };
};
