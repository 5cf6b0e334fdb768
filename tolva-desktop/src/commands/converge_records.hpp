/*
 * Carries converge results from the core types to the page as plain structs, with the JSON mapping
 * of each one kept next to it. Ledger rows and queue items are first turned into display form,
 * then gathered into one state record that answers the commands. During a run the same row type
 * travels inside an event, so a row has one shape on both paths. The struct definitions and their
 * mappings must change together, because a member that is not in its mapping never reaches the
 * page.
 */
#pragma once
// The records the converge commands answer and the payloads of the events a converge run emits.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/session/records.hpp"

namespace tolva_desktop::commands {

// One finished round as the page shows it.
struct LedgerRowDto {
  uint64_t round = 0;
  uint64_t found_total = 0;
  std::string found;  // "blocking/high/medium/low"
  uint64_t fixed = 0;
  uint64_t recurrent = 0;
  uint64_t needs_decision = 0;
  uint64_t suppressed = 0;
  uint64_t added_lines = 0;
  uint64_t removed_lines = 0;
  // Text rather than a number because the sign is part of what is shown, and an integer would lose
  // the plus.
  std::string net_lines;  // always signed, "+0" too
  uint64_t churn = 0;
  std::string verify;  // "pass", "fail", "timeout", "no checks", "skipped"
  std::vector<std::string> failing_tests;
  uint64_t duration_secs = 0;

  // Builds the display form of one stored row; every member has an in-class default, so one left
  // unset still has a defined value.
  static LedgerRowDto from(const tolva_core::converge::LedgerRow& row);
};

// One open question of the decision queue, its reason as the sentence a person reads. Meant for
// open items only; the caller filters.
using QueueItemDto = tolva_core::session::ReviewFinding;
// Converts without looking at whether the item is still open, so a caller that skips the filter
// would show decided items as questions.
QueueItemDto queue_item_dto(const tolva_core::converge::QueueItem& item);

// Everything the page shows of a session's converge mode.
struct ConvergeStateDto {
  bool enabled = false;
  bool running = false;
  // One is also what a disabled session shows: with 3 stored, the disabled answer reads 1, and
  // enabling again brings 3 back.
  uint64_t max_rounds = 1;
  bool headless_fixer = false;
  std::vector<LedgerRowDto> rows;
  std::vector<QueueItemDto> queue;
  // Label and description are empty while the ledger has no exit, and both go out as JSON null
  // rather than being left out.
  std::optional<std::string> exit_label;
  std::optional<std::string> exit_description;
  bool exit_is_clean = false;
};

// A switched-off or absent state shows nothing of what is stored.
ConvergeStateDto converge_state_dto(const std::optional<tolva_core::session::ConvergeState>& state,
                                    bool running);

// Names the session along with the row, so a listener can tell apart the runs of several sessions.
struct ConvergeRoundEvent {
  std::string session_id;
  LedgerRowDto row;
};
struct ConvergeMigratedEvent {
  std::string session_id;
  uint64_t dropped = 0;
};
struct ConvergeRepoConfigEvent {
  std::string session_id;
  std::string message;
};
// The exit texts are plain strings here but optional in ConvergeStateDto: this event describes a
// run that has ended, while the state may be read before any exit exists.
struct ConvergeDoneEvent {
  std::string session_id;
  std::string exit_label;
  std::string exit_description;
  bool exit_is_clean = false;
};
struct StreamErrorEvent {
  std::string session_id;
  std::string error;
};

}  // namespace tolva_desktop::commands

// The strings are the JSON keys and the member pointers say where each value lives, so renaming a
// string changes what the page receives even when the member keeps its name. This specialization
// has to be visible before the first conversion of the type, here also for the rows nested in the
// state and in the round event.
template <>
struct base::json::Record<tolva_desktop::commands::LedgerRowDto> {
  using R = tolva_desktop::commands::LedgerRowDto;
  static constexpr std::string_view name = "LedgerRowDto";
  static inline const auto fields = std::tuple{
      required("round", &R::round),
      required("found_total", &R::found_total),
      required("found", &R::found),
      required("fixed", &R::fixed),
      required("recurrent", &R::recurrent),
      required("needs_decision", &R::needs_decision),
      required("suppressed", &R::suppressed),
      required("added_lines", &R::added_lines),
      required("removed_lines", &R::removed_lines),
      required("net_lines", &R::net_lines),
      required("churn", &R::churn),
      required("verify", &R::verify),
      required("failing_tests", &R::failing_tests),
      required("duration_secs", &R::duration_secs),
  };
};

// The queue entries are converted through the mapping of ReviewFinding, since QueueItemDto is only
// an alias for it. A mapping written for the alias would therefore define the same specialization
// a second time.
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
  };
};

// The row is nested as an object under its own key, written through the LedgerRowDto mapping
// above, not flattened next to the session id.
template <>
struct base::json::Record<tolva_desktop::commands::ConvergeRoundEvent> {
  using E = tolva_desktop::commands::ConvergeRoundEvent;
  static constexpr std::string_view name = "ConvergeRoundEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("row", &E::row),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::ConvergeMigratedEvent> {
  using E = tolva_desktop::commands::ConvergeMigratedEvent;
  static constexpr std::string_view name = "ConvergeMigratedEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("dropped", &E::dropped),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::ConvergeRepoConfigEvent> {
  using E = tolva_desktop::commands::ConvergeRepoConfigEvent;
  static constexpr std::string_view name = "ConvergeRepoConfigEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("message", &E::message),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::ConvergeDoneEvent> {
  using E = tolva_desktop::commands::ConvergeDoneEvent;
  static constexpr std::string_view name = "ConvergeDoneEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("exit_label", &E::exit_label),
      required("exit_description", &E::exit_description),
      required("exit_is_clean", &E::exit_is_clean),
  };
};

template <>
struct base::json::Record<tolva_desktop::commands::StreamErrorEvent> {
  using E = tolva_desktop::commands::StreamErrorEvent;
  static constexpr std::string_view name = "StreamErrorEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("error", &E::error),
  };
};
