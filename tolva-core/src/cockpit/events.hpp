#pragma once
// The hook event log under ~/.tolva/cockpit, its fold into the latest state of every agent
// session, and the list of live agent CLI processes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/record.hpp"

namespace tolva_core::cockpit::events {

// What a hook reported, in the order an agent session usually goes through them.
enum class Kind { Start, Prompt, Stop, Wait, End };

std::string_view kind_text(Kind kind);

// One line of the log. The log is written by the agent CLI's hooks, never by Tolva.
struct Event {
  double t = 0;  // seconds since 1970, the clock of file modification times
  Kind ev = Kind::Start;
  std::string sid;  // the agent CLI's session id (its transcript's file stem)
  std::string cwd;
  std::string cfg;
  std::optional<uint32_t> pid;
  std::optional<std::string> msg;  // for "wait": the notification shown to the user

  bool operator==(const Event&) const = default;
};

// The live set from alive(): process ids of running agent CLI processes.
using PidSet = std::set<uint32_t>;

// The folded state of one agent session.
struct Latest {
  Kind ev = Kind::Start;
  double since = 0;                 // time of the event that set `ev` to its present kind
  double at = 0;                    // time of the last event
  std::optional<std::string> msg;   // of the last "prompt" or "wait", cleared by "stop"
  std::optional<uint32_t> pid;      // of the last event that carried one
  std::map<uint32_t, double> pids;  // every id seen within a day of `at`, with its last time
  double pid_at = 0;  // time of the last event that carried a process id; 0 when none did

  // Whether any recorded process id is in the live set.
  bool any_process_alive(const PidSet& alive) const;

  bool operator==(const Latest&) const = default;
};

// $HOME/.tolva/cockpit ("./.tolva/cockpit" when HOME is not set).
std::filesystem::path state_dir();

// Longest log line read; a longer one is skipped while reading, so a runaway writer cannot make
// a rebuild of the fleet view hold a huge line in memory.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// The events of events.jsonl.1 and then events.jsonl in the state folder, stably sorted by `t`.
// A missing or unreadable file counts as empty, and every line that is not one well-formed
// event (a half-written last line, invalid UTF-8, a wrong or missing key...) is skipped.
// Never throws.
std::vector<Event> load();

// One log line as an event, or none when it is not a well-formed one. A carriage return before
// the line feed belongs to the line ending, not to the event.
std::optional<Event> parse_line(std::string_view line);

// Folds time-sorted events into a map from agent session id to its latest state; events with
// an empty sid are skipped, and each entry forgets process ids last seen more than a day before
// its last event.
std::map<std::string, Latest> latest(const std::vector<Event>& events);

// Process ids of live agent CLI processes, from `ps -axo pid=,comm=`. Empty when ps cannot be
// run. Never throws.
PidSet alive();

// The agent CLI processes named in ps output: lines "<pid> <command>" whose command's last
// "/"-separated component ends with "claude".
PidSet parse_ps(std::string_view out);

// Whether a notification asks the human to permit, approve or confirm something.
bool blocks_the_turn(const std::optional<std::string>& msg);

}  // namespace tolva_core::cockpit::events

template <>
struct base::json::EnumNames<tolva_core::cockpit::events::Kind> {
  using Kind = tolva_core::cockpit::events::Kind;
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<Kind, std::string_view>, 5> names{{
      {Kind::Start, "start"},
      {Kind::Prompt, "prompt"},
      {Kind::Stop, "stop"},
      {Kind::Wait, "wait"},
      {Kind::End, "end"},
  }};
};

template <>
struct base::json::Record<tolva_core::cockpit::events::Event> {
  using Event = tolva_core::cockpit::events::Event;
  static constexpr std::string_view name = "Event";
  static inline const auto fields = std::tuple{
      required("t", &Event::t),      required("ev", &Event::ev),    defaulted("sid", &Event::sid),
      defaulted("cwd", &Event::cwd), defaulted("cfg", &Event::cfg), optional("pid", &Event::pid),
      optional("msg", &Event::msg),
  };
};
