/*
 * Gives an agent a plain-text view of stored sessions, limited to those a scope admits. A constant
 * table pairs each tool name with a schema builder and a function, and cockpit_tools wraps each
 * row with a copy of the scope in a tool object that forwards execute to that function. The
 * functions open a session store on each call and keep nothing between calls. The two listing
 * functions walk the index and skip what the scope does not admit; the other two resolve a
 * session_id through lookup. Refusals and empty states are successful answers, while bad arguments
 * and unknown or ambiguous ids are thrown.
 */
#include "tolva-core/src/tools/cockpit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/lines.hpp"
#include "base/src/time.hpp"
#include "base/src/unicode.hpp"
#include "tolva-core/src/converge/ledger.hpp"
#include "tolva-core/src/converge/records.hpp"
#include "tolva-core/src/session/id.hpp"

namespace tolva_core::tools {

namespace fs = std::filesystem;
using session::Session;
using session::SessionData;
using session::SessionManager;

namespace {

// Every list reaches no further than this many index entries.
constexpr size_t kListLimit = 500;

constexpr std::string_view kOtherRepository =
    "That session belongs to a different repository. This cockpit is scoped to the repository "
    "you are working in.";

// The components that decide whether two roots are one: empty ones and inner "." go; a leading
// "." of a relative path stays, as does every "..".
std::vector<std::string_view> root_components(std::string_view text) {
  std::vector<std::string_view> parts;
  // Marks an absolute path, so that "/work" and "work" differ. No other part can be "/", since the
  // rest is split at slashes.
  if (!text.empty() && text.front() == '/') parts.emplace_back("/");
  size_t i = 0;
  // At i == size, find returns npos and substr an empty view, so a trailing slash just yields one
  // more empty part to drop.
  while (i <= text.size()) {
    size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(i, end - i);
    // An absolute path has an empty part at position 0, so "/./work" loses its dot while "./work"
    // keeps it.
    if (part == "." && i == 0) {
      parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  return parts;
}

// Also carries refusals and empty states, which therefore count as success. The words go in
// `output`; `text` stays empty.
agent::ToolResult answer(std::string output) {
  return agent::ToolResult{
      .text = {}, .output = std::move(output), .error = std::nullopt, .success = true};
}

nlohmann::json empty_object_schema() {
  return nlohmann::json{{"type", "object"},
                        {"properties", nlohmann::json::object()},
                        {"required", nlohmann::json::array()}};
}

nlohmann::json session_id_schema() {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"session_id",
         {{"type", "string"}, {"description", "Session id, full or an unambiguous prefix."}}}}},
      {"required", nlohmann::json::array({"session_id"})}};
}

// The arguments can be any JSON, so null, an array or a number under the key all end in the same
// message. An empty string passes here and is judged by find_session.
std::string session_id_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) throw base::Error("session_id is required");
  auto it = arguments.find("session_id");
  if (it == arguments.end() || !it->is_string()) throw base::Error("session_id is required");
  return it->get<std::string>();
}

// The record a ledger or findings call is about, or the refusal text when the scope does not
// show it.
std::variant<SessionData, agent::ToolResult> lookup(const CockpitScope& scope,
                                                    const nlohmann::json& arguments) {
  // Errors from the argument, the store and the search pass through uncaught; just the scope
  // refusal comes back as a value.
  std::string id = session_id_argument(arguments);
  SessionManager store;
  SessionData data = find_session(store, scope, id);
  // find_session returns the record of a whole id whatever repository it belongs to, so without
  // this test a foreign session would be shown.
  if (!scope.admits(data.session)) return answer(std::string(kOtherRepository));
  return data;
}

// A record that cannot be read is shown as one without converge state.
std::optional<SessionData> read_quietly(const SessionManager& store, const std::string& id) {
  // Keeps one missing or damaged record from failing a whole listing. list_sessions still prints a
  // row from the index entry, while list_decisions passes over the session.
  try {
    return store.get_session(id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool names_record(const SessionManager& store, std::string_view id) {
  // The id becomes part of a file name below, so text that is_session_id turns down must not get
  // that far.
  if (!session::is_session_id(id)) return false;
  std::error_code ec;
  // Links are not followed, so a link counts as a record even if its target is gone. With `ec` a
  // folder that cannot be examined gives false, not an exception.
  auto status = fs::symlink_status(store.sessions_dir() / (std::string(id) + ".json"), ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

// ---- Scope ------------------------------------------------------------------------------------

CockpitScope CockpitScope::for_session(const SessionManager& store, std::string_view id) {
  // `within` stays false: sessions with the same root are admitted, those rooted in its subfolders
  // are not.
  CockpitScope scope{.scoped = true};
  try {
    SessionData data = store.get_session(id);
    // A session without a project root leaves `repo` empty, and its cockpit then shows that
    // session alone.
    if (data.session.project_root) scope.repo = fs::path(*data.session.project_root);
    // The full id from the record replaces a prefix, because admits compares whole ids.
    scope.session = data.session.id;
  } catch (const std::exception&) {
    // `scoped` is still true here, so a failed read narrows the cockpit. An unscoped value at this
    // point would open it to every session.
    scope.session = std::string(id);
  }
  return scope;
}

CockpitScope CockpitScope::for_repository(fs::path repo) {
  return CockpitScope{
      .repo = std::move(repo), .session = std::nullopt, .scoped = true, .within = true};
}

// The own-id test comes before the root test so that an unbound session still shows in its own
// cockpit. A root missing on either side admits nothing; two missing roots do not count as equal.
bool CockpitScope::admits(const Session& s) const {
  if (!scoped) return true;
  if (session && *session == s.id) return true;
  if (!s.project_root || !repo) return false;
  if (within) return project_root_within(fs::path(*s.project_root), *repo);
  return same_project_root(fs::path(*s.project_root), *repo);
}

bool same_project_root(const fs::path& a, const fs::path& b) {
  // Works on the raw text because fs::path's own comparison tells "/work/repo/" and "/work/repo"
  // apart.
  return root_components(a.native()) == root_components(b.native());
}

bool project_root_within(const fs::path& root, const fs::path& folder) {
  // Must come before `inside`, which turns down any root holding "..": a root and a folder both
  // written "/work/../x" still match here.
  if (same_project_root(root, folder)) return true;
  const auto outer = root_components(folder.native());
  // Compares whole components, so "/work/mono2" is not inside "/work/mono" although its text
  // starts the same.
  auto inside = [&](const fs::path& candidate) {
    const auto parts = root_components(candidate.native());
    // "/work/mono/../other" starts with the components of "/work/mono" yet leads out of it.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return false;
    // The size test guards std::equal, which reads as many parts as `outer` has.
    return parts.size() >= outer.size() && std::equal(outer.begin(), outer.end(), parts.begin());
  };
  // A root written through a link names its folder only once resolved.
  return inside(root) || inside(base::canonical_or_same(root));
}

// A whole id is tried first, then a prefix among admitted sessions. With a1b2c3d4-… admitted and
// a1b2ffff-… foreign, "a1b2" gives the first, "a1b2f" is not found, and the whole foreign id gives
// its record for the caller to refuse.
SessionData find_session(const SessionManager& store, const CockpitScope& scope,
                         std::string_view id) {
  if (!scope.scoped) return store.get_session(id);
  session::SessionIndex index = store.load_index();
  // Either a record file or an index entry makes an id whole. A whole id so wins over longer ids
  // that start with it, and an entry whose file is gone gets the store's read error, not "not
  // found".
  bool exact = names_record(store, id);
  for (const auto& s : index.sessions) exact = exact || s.id == id;
  if (exact) return store.get_session(id);

  const Session* match = nullptr;
  size_t count = 0;
  // Empty text is a prefix of every admitted id: it finds a lone session and is ambiguous among
  // several. Other text that is_session_id turns down skips the search and ends as not found.
  if (id.empty() || session::is_session_id(id)) {
    for (const auto& s : index.sessions) {
      if (!s.id.starts_with(id) || !scope.admits(s)) continue;
      // Points into `index`, which must stay unchanged until the id is read at the end.
      if (!match) match = &s;
      ++count;
    }
  }
  if (count == 0) throw base::Error(fmt::format("Session not found: {}", id));
  if (count > 1) {
    throw base::Error(fmt::format(
        "Ambiguous session ID '{}' matches {} sessions. Please provide more characters.", id,
        count));
  }
  return store.get_session(match->id);
}

namespace {

// ---- cockpit_sessions -------------------------------------------------------------------------

agent::ToolResult list_sessions(const CockpitScope& scope, const nlohmann::json&) {
  SessionManager store;
  std::string out;
  // The limit applies before the scope test, so admitted sessions beyond the first 500 entries are
  // not listed, even when few of the 500 are admitted.
  for (const Session& s : store.list_sessions(kListLimit, 0)) {
    if (!scope.admits(s)) continue;
    std::optional<SessionData> data = read_quietly(store, s.id);
    // Points into `data`, so both live for one turn of the loop. Null covers an unreadable record
    // as well as one without converge state, and leaves the defaults below.
    const session::ConvergeState* converge = data && data->converge ? &*data->converge : nullptr;
    std::string exit = "—";
    size_t rounds = 0;
    size_t awaiting = 0;
    if (converge) {
      if (converge->ledger.exit) exit = converge->ledger.exit->label;
      rounds = converge->ledger.rows.size();
      awaiting = converge->queue.open_count();
    }
    // Title, root and time come from the index entry, which is why a row needs no readable record.
    // The eight characters of the id can be given back to the other tools as a prefix.
    out += fmt::format(
        "{} | {} | repo: {} | exit: {} | rounds: {} | awaiting decision: {} | updated: {}\n",
        base::take_chars(s.id, 8), s.title, s.project_root.value_or("(unbound)"), exit, rounds,
        awaiting, base::format_rfc3339_offset(s.updated_at));
  }
  if (out.empty()) out = "No sessions.\n";
  return answer(std::move(out));
}

// ---- cockpit_ledger ---------------------------------------------------------------------------

// Each check that did not pass: its command, why, and its last lines indented below.
void append_checks(std::string& out, const std::vector<converge::CheckRecord>& checks) {
  for (const converge::CheckRecord& check : checks) {
    out += fmt::format("    ✗ `{}`: {}\n", check.command, check.why());
    // Splitting gives each output line its own indent and bar, so check output cannot be taken for
    // lines of the ledger.
    for (std::string_view line : base::split_lines(check.output)) {
      out += "      | ";
      out += line;
      out += "\n";
    }
  }
}

agent::ToolResult read_ledger(const CockpitScope& scope, const nlohmann::json& arguments) {
  auto found = lookup(scope, arguments);
  if (auto* refusal = std::get_if<agent::ToolResult>(&found)) return std::move(*refusal);
  const SessionData& data = std::get<SessionData>(found);
  if (!data.converge) {
    return answer("This session has no converge state — the loop has never run on it.");
  }
  const converge::Ledger& ledger = data.converge->ledger;
  std::string out = fmt::format("Session: {}\n", data.session.title);
  if (ledger.rows.empty()) out += "No rounds recorded.\n";
  for (const converge::LedgerRow& row : ledger.rows) {
    out += fmt::format(
        "round {} | found b{}/h{}/m{}/l{} | fixed {} | recurrent {} | asked {} | net {} | "
        "verify {}\n",
        row.round, row.found.blocking, row.found.high, row.found.medium, row.found.low, row.fixed,
        row.recurrent.count(), row.needs_decision, row.net_lines_display(),
        converge::verify_status_display_name(row.verify));
    // Recurrences are held either as a list of names or as a bare count. A count above zero gets
    // the placeholder line; an empty list or a zero count prints nothing.
    if (const auto* named = std::get_if<std::vector<converge::RecurrentFinding>>(&row.recurrent)) {
      for (const auto& r : *named) {
        out += "    ↻ " + r.file;
        if (r.symbol) out += "::" + *r.symbol;
        out += "\n";
      }
    } else if (row.recurrent.count() > 0) {
      out += "    ↻ (recorded before this ledger named recurrences)\n";
    }
    append_checks(out, row.checks);
    if (!row.ignored_written.empty()) {
      out += "    ignored files the fix pass wrote:";
      for (const auto& path : row.ignored_written) out += " " + path;
      out += "\n";
    }
  }
  // Without a stored exit the text simply ends after the last round.
  if (ledger.exit) {
    out += fmt::format("\nExit: {} — {}\n", ledger.exit->label, ledger.exit->description);
    append_checks(out, ledger.exit->checks);
  }
  return answer(std::move(out));
}

// ---- cockpit_findings -------------------------------------------------------------------------

agent::ToolResult read_findings(const CockpitScope& scope, const nlohmann::json& arguments) {
  auto found = lookup(scope, arguments);
  if (auto* refusal = std::get_if<agent::ToolResult>(&found)) return std::move(*refusal);
  const SessionData& data = std::get<SessionData>(found);
  if (!data.review) return answer("No review has been run on this session's diff.");
  const session::ReviewRun& review = *data.review;
  std::string out = fmt::format("Session: {}\n", data.session.title);
  if (!review.recommendation.empty()) out += fmt::format("Verdict: {}\n", review.recommendation);
  if (!review.summary.empty()) out += "\n" + review.summary + "\n";
  // Pointers into the review, which lives in `found` until the function returns.
  std::vector<const session::ReviewFinding*> shown;
  for (const auto& f : review.findings) {
    bool dismissed = false;
    for (const auto& d : review.dismissed) dismissed = dismissed || d == f.fingerprint;
    if (!dismissed) shown.push_back(&f);
  }
  // Dismissed findings are already left out: two findings with one of them dismissed give 1.
  out += fmt::format("\nFindings: {}\n", shown.size());
  for (const auto* f : shown) {
    std::string location = f->line ? fmt::format("{}:{}", f->file, *f->line) : f->file;
    out += fmt::format("- [{}] {} — {}\n", f->severity, location, f->question);
  }
  if (!review.dismissed.empty()) {
    out += fmt::format("\n({} finding(s) dismissed by the human and not listed.)\n",
                       review.dismissed.size());
  }
  out += fmt::format("\nReviewed diff: {}\n", review.diff_key);
  return answer(std::move(out));
}

// ---- cockpit_decisions ------------------------------------------------------------------------

agent::ToolResult list_decisions(const CockpitScope& scope, const nlohmann::json&) {
  SessionManager store;
  // One pass over the sessions fills both sections, which are joined at the end because each must
  // be printed whole.
  std::string waiting;
  std::string denied;
  for (const Session& s : store.list_sessions(kListLimit, 0)) {
    if (!scope.admits(s)) continue;
    std::optional<SessionData> data = read_quietly(store, s.id);
    if (!data || !data->converge) continue;
    const converge::DecisionQueue& queue = data->converge->queue;
    const std::string& title = data->session.title;
    for (const converge::QueueItem& item : queue.open()) {
      std::string line = item.line ? std::to_string(*item.line) : "?";
      waiting += fmt::format("[{}] {} — {}:{} — {} ({})\n", item.severity, title, item.file, line,
                             item.question, item.reason.explain());
    }
    // Rules come in the order of their fingerprints, not of the time they were recorded.
    for (const auto& [fingerprint, rule] : queue.deny_rules) {
      denied += fmt::format("[{}] {}\n", title, rule.reason);
    }
  }
  std::string out = "AWAITING A DECISION\n";
  out += waiting.empty() ? "(none)\n" : waiting;
  out += "\nPREVIOUSLY DENIED, WITH REASONS\n";
  out += denied.empty() ? "(none)\n" : denied;
  return answer(std::move(out));
}

// One cockpit tool: its name, its description for the agent, its argument schema and its work.
struct CockpitToolRow {
  std::string_view name;
  std::string_view description;
  // Plain function pointers keep a row free of state; scope and arguments arrive with each call.
  nlohmann::json (*parameters_schema)();
  agent::ToolResult (*execute)(const CockpitScope& scope, const nlohmann::json& arguments);
};

// The cockpit's tools, in the order they are listed.
const CockpitToolRow kCockpitTools[] = {
    {
        .name = "cockpit_sessions",
        .description =
            "List the tolva sessions in this repository with their converge state, pending "
            "decision count and last activity. Use for questions about work in progress across "
            "branches — which sessions need attention, what is running, what is finished — not "
            "for reading code.",
        .parameters_schema = empty_object_schema,
        .execute = list_sessions,
    },
    {
        .name = "cockpit_ledger",
        .description =
            "Read a session's converge ledger: per-round findings by severity, fixes applied, "
            "which findings recurred (named, with the file and symbol whose fix did not hold), "
            "questions raised, net line change, verify result, and how the run ended. Use to "
            "explain what a run did or why it stopped.",
        .parameters_schema = session_id_schema,
        .execute = read_ledger,
    },
    {
        .name = "cockpit_findings",
        .description =
            "Read the reviewer's findings on a session's current diff: its verdict, its summary, "
            "and each finding with severity and location. Use to see what a review asked for, or "
            "to check what is left after fixing some of it.",
        .parameters_schema = session_id_schema,
        .execute = read_findings,
    },
    {
        .name = "cockpit_decisions",
        .description =
            "List questions in this repository that are waiting on a human decision, and the deny "
            "rules already recorded with the reasons given for them. Use to answer 'what needs "
            "me?' and 'why did I reject this before?'.",
        .parameters_schema = empty_object_schema,
        .execute = list_decisions,
    },
};

// A row of the table with its own copy of the scope.
class CockpitTool final : public agent::Tool {
 public:
  CockpitTool(const CockpitToolRow& row, CockpitScope scope)
      : row_(row), scope_(std::move(scope)) {}
  std::string name() const override { return std::string(row_.name); }
  std::string description() const override { return std::string(row_.description); }
  nlohmann::json parameters_schema() const override { return row_.parameters_schema(); }
  agent::ToolResult execute(const nlohmann::json& arguments) const override {
    return row_.execute(scope_, arguments);
  }

 private:
  // Refers into the static table, which outlives the tools. A row built on the spot would leave
  // this dangling.
  const CockpitToolRow& row_;
  CockpitScope scope_;
};

}  // namespace

std::vector<std::unique_ptr<agent::Tool>> cockpit_tools(CockpitScope scope) {
  std::vector<std::unique_ptr<agent::Tool>> tools;
  for (const CockpitToolRow& row : kCockpitTools) {
    // Copied on purpose: moving the scope into the first tool would leave the later ones with a
    // moved-from value.
    tools.push_back(std::make_unique<CockpitTool>(row, scope));
  }
  return tools;
}

}  // namespace tolva_core::tools
