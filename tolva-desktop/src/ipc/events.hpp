#pragma once
// The events the host sends the page: the table of their names, each with the record its payload
// is written from, and the sink they go through. The page keeps the same table in its own words.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/json_writer.hpp"
#include "base/src/record.hpp"

// The launch parameters are the application's record (also the answer of get_init_params); the
// table only names them.
namespace tolva_desktop::app {
struct InitParams;
}  // namespace tolva_desktop::app

namespace tolva_desktop::ipc {

// One event of the table: its name as the page listens for it, and its payload record, which
// goes as compact JSON in the order of the record's field table.
template <class Payload>
struct Event {
  std::string_view name;
};

// Payload of "worktree:changed": something in the session's folder changed.
struct WorktreeChanged {
  std::string session_id;
};

// Payload of "worktree:partial": some folder of the session's could not be watched (the first
// one named); its changes are found by looking it over now and then.
struct WorktreePartial {
  std::string session_id;
  std::string folder;
};

// Payload of "pty:data": a decoded chunk of a terminal's output, never empty.
struct PtyOutput {
  std::string session_id;
  std::string data;
};

// Payload of "pty:exit": the terminal's child ended; code none when its status is unknown.
struct PtyExit {
  std::string session_id;
  std::optional<uint32_t> code;
};

// Payload of "pty:program": the tmux pane of the session's terminal is back at its shell (its
// program ended), or runs a program again.
struct PtyProgram {
  std::string session_id;
  bool shell = false;
};

// A check that did not pass, as the page shows it.
struct CheckDto {
  std::string command;
  std::string end;  // "failed", "timed_out", "not_run"
  std::optional<int32_t> exit_code;
  std::optional<std::string> signal;   // "SIGKILL"
  std::optional<std::string> program;  // not run: the program that could not start
  std::string output;                  // its last lines
};

// One finished converge round as the page shows it (also a row of the converge state).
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
  std::string net_lines;  // always signed, "+0" too
  uint64_t churn = 0;
  std::string verify;  // "pass", "fail", "timeout", "no checks", "skipped", "not run"
  std::vector<std::string> failing_tests;
  uint64_t duration_secs = 0;
  std::vector<CheckDto> checks;            // the checks that did not pass
  std::vector<std::string> ignored_files;  // ignored files the fix pass wrote
};

// Payload of "converge:round": a round of the session's run finished.
struct ConvergeRoundEvent {
  std::string session_id;
  LedgerRowDto row;
};

// Payload of "converge:migrated": the run dropped stale deny rules of the session's.
struct ConvergeMigratedEvent {
  std::string session_id;
  uint64_t dropped = 0;
};

// Payload of "converge:repo-config": the repository's verify commands could not be read.
struct ConvergeRepoConfigEvent {
  std::string session_id;
  std::string message;
};

// Payload of "converge:done": the session's run ended, with its exit.
struct ConvergeDoneEvent {
  std::string session_id;
  std::string exit_label;
  std::string exit_description;
  bool exit_is_clean = false;
};

// Payload of "stream:error": the session's converge run failed.
struct StreamErrorEvent {
  std::string session_id;
  std::string error;
};

// The table: every event the host sends the page, one a line.
namespace events {
inline constexpr Event<app::InitParams> kInitParams{"init-params"};
inline constexpr Event<WorktreeChanged> kWorktreeChanged{"worktree:changed"};
inline constexpr Event<WorktreePartial> kWorktreePartial{"worktree:partial"};
inline constexpr Event<PtyOutput> kPtyData{"pty:data"};
inline constexpr Event<PtyExit> kPtyExit{"pty:exit"};
inline constexpr Event<PtyProgram> kPtyProgram{"pty:program"};
inline constexpr Event<ConvergeRoundEvent> kConvergeRound{"converge:round"};
inline constexpr Event<ConvergeMigratedEvent> kConvergeMigrated{"converge:migrated"};
inline constexpr Event<ConvergeRepoConfigEvent> kConvergeRepoConfig{"converge:repo-config"};
inline constexpr Event<ConvergeDoneEvent> kConvergeDone{"converge:done"};
inline constexpr Event<StreamErrorEvent> kStreamError{"stream:error"};
}  // namespace events

// The payload text `payload_json` (a JSON object) with `data` as its last field, "data".
inline std::string payload_with_data(std::string_view payload_json, std::string_view data) {
  std::string out;
  // Room for a line end escaped every hundred bytes or so.
  out.reserve(payload_json.size() + data.size() + data.size() / 16 + 16);
  out.append(payload_json.substr(0, payload_json.rfind('}')));
  out += out.ends_with('{') ? "\"data\":" : ",\"data\":";
  base::append_json_string(out, data);
  out += '}';
  return out;
}

// Where the host's senders put their events; callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // For output that can come faster than the page takes it: `taken` runs, on any thread, once
  // the page has taken the event and has room for more, or the event was dropped. A sink that
  // cannot tell runs it at once.
  virtual void emit_paced(std::string_view event, std::string payload_json,
                          std::function<void()> taken) {
    emit(event, std::move(payload_json));
    taken();
  }
  // As emit_paced, for a payload whose last field "data" is a long text (a terminal's output):
  // `payload_json` comes without it and the text apart, so that a window can hand the page the
  // text as it is, neither escaped here nor parsed there. A sink that cannot keep them apart
  // sends the whole payload.
  virtual void emit_paced_data(std::string_view event, std::string payload_json, std::string data,
                               std::function<void()> taken) {
    emit_paced(event, payload_with_data(payload_json, data), std::move(taken));
  }

  // Sends one event of the table with its payload.
  template <class Payload>
  void send(Event<Payload> event, const Payload& payload) {
    emit(event.name, base::json::to_compact(payload));
  }
  template <class Payload>
  void send_paced(Event<Payload> event, const Payload& payload, std::function<void()> taken) {
    emit_paced(event.name, base::json::to_compact(payload), std::move(taken));
  }
  // As send, for a sender that goes on when the page is gone: false when the event could not go.
  template <class Payload>
  bool try_send(Event<Payload> event, const Payload& payload) {
    try {
      send(event, payload);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace tolva_desktop::ipc

template <>
struct base::json::Record<tolva_desktop::ipc::WorktreeChanged> {
  using T = tolva_desktop::ipc::WorktreeChanged;
  static constexpr std::string_view name = "WorktreeChanged";
  static inline const auto fields = std::tuple{required("session_id", &T::session_id)};
};

template <>
struct base::json::Record<tolva_desktop::ipc::WorktreePartial> {
  using T = tolva_desktop::ipc::WorktreePartial;
  static constexpr std::string_view name = "WorktreePartial";
  static inline const auto fields =
      std::tuple{required("session_id", &T::session_id), required("folder", &T::folder)};
};

template <>
struct base::json::Record<tolva_desktop::ipc::PtyOutput> {
  using T = tolva_desktop::ipc::PtyOutput;
  static constexpr std::string_view name = "PtyOutput";
  static inline const auto fields =
      std::tuple{required("session_id", &T::session_id), required("data", &T::data)};
};

template <>
struct base::json::Record<tolva_desktop::ipc::PtyExit> {
  using T = tolva_desktop::ipc::PtyExit;
  static constexpr std::string_view name = "PtyExit";
  static inline const auto fields =
      std::tuple{required("session_id", &T::session_id), nullable("code", &T::code)};
};

template <>
struct base::json::Record<tolva_desktop::ipc::PtyProgram> {
  using T = tolva_desktop::ipc::PtyProgram;
  static constexpr std::string_view name = "PtyProgram";
  static inline const auto fields =
      std::tuple{required("session_id", &T::session_id), required("shell", &T::shell)};
};

template <>
struct base::json::Record<tolva_desktop::ipc::CheckDto> {
  using C = tolva_desktop::ipc::CheckDto;
  static constexpr std::string_view name = "CheckDto";
  static inline const auto fields = std::tuple{
      required("command", &C::command),     required("end", &C::end),
      nullable("exit_code", &C::exit_code), nullable("signal", &C::signal),
      nullable("program", &C::program),     required("output", &C::output),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::LedgerRowDto> {
  using R = tolva_desktop::ipc::LedgerRowDto;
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
      required("checks", &R::checks),
      required("ignored_files", &R::ignored_files),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::ConvergeRoundEvent> {
  using E = tolva_desktop::ipc::ConvergeRoundEvent;
  static constexpr std::string_view name = "ConvergeRoundEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("row", &E::row),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::ConvergeMigratedEvent> {
  using E = tolva_desktop::ipc::ConvergeMigratedEvent;
  static constexpr std::string_view name = "ConvergeMigratedEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("dropped", &E::dropped),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::ConvergeRepoConfigEvent> {
  using E = tolva_desktop::ipc::ConvergeRepoConfigEvent;
  static constexpr std::string_view name = "ConvergeRepoConfigEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("message", &E::message),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::ConvergeDoneEvent> {
  using E = tolva_desktop::ipc::ConvergeDoneEvent;
  static constexpr std::string_view name = "ConvergeDoneEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("exit_label", &E::exit_label),
      required("exit_description", &E::exit_description),
      required("exit_is_clean", &E::exit_is_clean),
  };
};

template <>
struct base::json::Record<tolva_desktop::ipc::StreamErrorEvent> {
  using E = tolva_desktop::ipc::StreamErrorEvent;
  static constexpr std::string_view name = "StreamErrorEvent";
  static inline const auto fields = std::tuple{
      required("session_id", &E::session_id),
      required("error", &E::error),
  };
};
