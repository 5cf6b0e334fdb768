#pragma once
// tolva_core::session records: the index, a session's entry and record, messages and reviews.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/src/record.hpp"
#include "base/src/time.hpp"
#include "pelrin-core/src/review/left_out.hpp"
#include "tolva-core/src/converge/records.hpp"

namespace tolva_core::session {

// One session's entry: an element of index.json and the head of the session's own file.
struct Session {
  std::string id;
  std::string title;
  base::Time created_at{};
  base::Time updated_at{};
  uint32_t message_count = 0;  // as last set by the store; not checked against the messages
  std::optional<std::string> project_root;
  std::optional<std::string> profile;
  std::optional<std::string> agent_command;
};

// The whole of index.json, newest activity first.
struct SessionIndex {
  std::vector<Session> sessions;
};

struct ToolCallInfo {
  std::string id;
  std::string name;
  std::string arguments;
};

struct SessionMessage {
  std::string id;
  std::string role;
  std::string content;
  base::Time timestamp{};
  std::optional<std::vector<ToolCallInfo>> tool_calls;
  std::optional<std::string> tool_call_id;
};

// One finding as a person is shown it: a finding of a stored review, or an open question of the
// decision queue as the page gets it (QueueItemDto). `line` and `symbol` are always written, as
// null when none. A stored finding's round is read as 32 bits; the queue's rounds are 64.
struct ReviewFinding {
  std::string fingerprint;
  std::string question;
  std::string severity;
  std::string file;
  std::optional<uint64_t> line;
  std::optional<std::string> symbol;
  std::string reason;  // the sentence that says why a human must decide; empty for a review's
  uint64_t round = 0;  // the converge round that raised it; 0 for a review's
  bool operator==(const ReviewFinding&) const = default;
};

// The stored review of a session's diff, handed out only for an equal diff key.
struct ReviewRun {
  std::vector<ReviewFinding> findings;
  std::string summary;
  std::string recommendation;
  std::string diff_key;
  std::optional<uint64_t> elapsed_ms;
  std::vector<std::string> dismissed;  // fingerprints, each at most once
  // The changed files the reviewer was not given; none when it was given every one.
  std::optional<pelrin_core::review::LeftOut> not_reviewed;
};

// The mark of a converge run in flight: the process that runs it and since when. A mark whose
// run lock nobody holds any more belongs to a process that is gone.
struct RunInFlight {
  // The worktree as the run's last stored row (or its start) left it: its tracked files' tree
  // and its untracked files' hashes (converge::Snapshot), so that the next start after the
  // process died can count what changed after that row.
  struct Baseline {
    std::string worktree;
    std::optional<std::string> stash;
    std::map<std::string, std::string> untracked;
    // The ignored files git lists one by one, by their hashes; none in a mark that did not note
    // them, whose pass's ignored writes cannot be told.
    std::optional<std::map<std::string, std::string>> ignored;
  };
  // A fix pass under way: its round as stored, what the round's review found and triage made of
  // it, and the other checkouts as they were before it (converge::OutsideState::to_text), so
  // that the next start after the process died can count the round and ask about its writes.
  struct Pass {
    uint64_t round = 0;
    converge::SeverityCounts found;
    uint64_t needs_decision = 0;
    uint64_t suppressed = 0;
    std::optional<std::string> outside;
  };
  uint64_t pid = 0;
  base::Time since{};
  std::optional<Baseline> baseline;
  std::optional<Pass> pass;  // none between passes
};

// A session's converge settings, latest ledger and decision queue. The default value is what an
// empty object reads as: enabled, default settings, an empty ledger, an empty current queue, no
// run in flight.
struct ConvergeState {
  bool enabled = true;
  converge::ConvergeConfig config;
  converge::Ledger ledger;
  converge::DecisionQueue queue;
  std::optional<RunInFlight> in_flight;
};

// The whole of a session's own file.
struct SessionData {
  Session session;
  std::vector<SessionMessage> messages;
  std::vector<std::string> command_history;
  std::optional<std::string> claude_sdk_session_id;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  std::optional<double> total_cost_usd;
  std::optional<ReviewRun> review;
  std::optional<ConvergeState> converge;
  // The name Tolva renamed the session's own branch to, so that discarding the worktree deletes
  // that branch too. Kept here and never in the worktree, whose git folder the agent can write.
  std::optional<std::string> renamed_branch;
};

// The page's copy of a review: compact JSON.
std::string review_to_compact(const ReviewRun& review);
// The same, or the text null when there is none.
std::string optional_review_to_compact(const std::optional<ReviewRun>& review);

}  // namespace tolva_core::session

template <>
struct base::json::Record<tolva_core::session::Session> {
  using S = tolva_core::session::Session;
  static constexpr std::string_view name = "Session";
  static inline const auto fields = std::tuple{
      required("id", &S::id),
      required("title", &S::title),
      required("created_at", &S::created_at),
      required("updated_at", &S::updated_at),
      required("message_count", &S::message_count),
      optional("project_root", &S::project_root),
      optional("profile", &S::profile),
      optional("agent_command", &S::agent_command),
  };
};

template <>
struct base::json::Record<tolva_core::session::SessionIndex> {
  using I = tolva_core::session::SessionIndex;
  static constexpr std::string_view name = "SessionIndex";
  static inline const auto fields = std::tuple{required("sessions", &I::sessions)};
};

template <>
struct base::json::Record<tolva_core::session::ToolCallInfo> {
  using T = tolva_core::session::ToolCallInfo;
  static constexpr std::string_view name = "ToolCallInfo";
  static inline const auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("arguments", &T::arguments),
  };
};

template <>
struct base::json::Record<tolva_core::session::SessionMessage> {
  using M = tolva_core::session::SessionMessage;
  static constexpr std::string_view name = "SessionMessage";
  static inline const auto fields = std::tuple{
      required("id", &M::id),
      required("role", &M::role),
      required("content", &M::content),
      required("timestamp", &M::timestamp),
      optional("tool_calls", &M::tool_calls),
      optional("tool_call_id", &M::tool_call_id),
  };
};

template <>
struct base::json::Record<tolva_core::session::ReviewFinding> {
  using F = tolva_core::session::ReviewFinding;
  static constexpr std::string_view name = "ReviewFinding";
  static inline const auto fields = std::tuple{
      required("fingerprint", &F::fingerprint),
      required("question", &F::question),
      required("severity", &F::severity),
      required("file", &F::file),
      nullable("line", &F::line),
      nullable("symbol", &F::symbol),
      defaulted("reason", &F::reason),
      defaulted("round", &F::round).read_as<uint32_t>(),
  };
};

template <>
struct base::json::Record<tolva_core::session::ReviewRun> {
  using R = tolva_core::session::ReviewRun;
  static constexpr std::string_view name = "ReviewRun";
  static inline const auto fields = std::tuple{
      required("findings", &R::findings),
      defaulted("summary", &R::summary),
      defaulted("recommendation", &R::recommendation),
      required("diff_key", &R::diff_key),
      optional("elapsed_ms", &R::elapsed_ms),
      defaulted("dismissed", &R::dismissed),
      optional("not_reviewed", &R::not_reviewed),
  };
};

template <>
struct base::json::Record<pelrin_core::review::LeftOut> {
  using R = pelrin_core::review::LeftOut;
  static constexpr std::string_view name = "LeftOut";
  static inline const auto fields = std::tuple{
      defaulted("excluded", &R::excluded),
      defaulted("over_cap", &R::over_cap),
      defaulted("over_budget", &R::over_budget),
  };
};

template <>
struct base::json::Record<tolva_core::session::RunInFlight> {
  using R = tolva_core::session::RunInFlight;
  static constexpr std::string_view name = "RunInFlight";
  static inline const auto fields = std::tuple{
      required("pid", &R::pid),
      required("since", &R::since),
      optional("baseline", &R::baseline),
      optional("pass", &R::pass),
  };
};

template <>
struct base::json::Record<tolva_core::session::RunInFlight::Pass> {
  using P = tolva_core::session::RunInFlight::Pass;
  static constexpr std::string_view name = "RunPass";
  static inline const auto fields = std::tuple{
      required("round", &P::round),
      defaulted("found", &P::found),
      defaulted("needs_decision", &P::needs_decision),
      defaulted("suppressed", &P::suppressed),
      optional("outside", &P::outside),
  };
};

template <>
struct base::json::Record<tolva_core::session::RunInFlight::Baseline> {
  using B = tolva_core::session::RunInFlight::Baseline;
  static constexpr std::string_view name = "RunBaseline";
  static inline const auto fields = std::tuple{
      required("worktree", &B::worktree),
      optional("stash", &B::stash),
      defaulted("untracked", &B::untracked),
      optional("ignored", &B::ignored),
  };
};

template <>
struct base::json::Record<tolva_core::session::ConvergeState> {
  using C = tolva_core::session::ConvergeState;
  static constexpr std::string_view name = "ConvergeState";
  static inline const auto fields = std::tuple{
      defaulted("enabled", &C::enabled),    defaulted("config", &C::config),
      defaulted("ledger", &C::ledger),      defaulted("queue", &C::queue),
      optional("in_flight", &C::in_flight),
  };
};

template <>
struct base::json::Record<tolva_core::session::SessionData> {
  using D = tolva_core::session::SessionData;
  static constexpr std::string_view name = "SessionData";
  static inline const auto fields = std::tuple{
      required("session", &D::session),
      required("messages", &D::messages),
      defaulted("command_history", &D::command_history),
      optional("claude_sdk_session_id", &D::claude_sdk_session_id),
      defaulted("total_input_tokens", &D::total_input_tokens),
      defaulted("total_output_tokens", &D::total_output_tokens),
      optional("total_cost_usd", &D::total_cost_usd),
      optional("review", &D::review),
      optional("converge", &D::converge),
      optional("renamed_branch", &D::renamed_branch),
  };
};
