// The cockpit tools over small session stores written into a temporary HOME.
#include "tolva-core/src/tools/cockpit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace converge = tolva_core::converge;
using nlohmann::json;
using tolva_core::agent::Tool;
using tolva_core::agent::ToolResult;
using tolva_core::session::ConvergeState;
using tolva_core::session::ReviewFinding;
using tolva_core::session::ReviewRun;
using tolva_core::session::Session;
using tolva_core::session::SessionData;
using tolva_core::session::SessionIndex;
using tolva_core::session::SessionManager;
using tolva_core::tools::cockpit_tools;
using tolva_core::tools::CockpitScope;
using tolva_core::tools::project_root_within;
using tolva_core::tools::same_project_root;

// The text must be a valid time, since the parsed optional is dereferenced as it is.
base::Time at(const char* text) { return *base::parse_rfc3339(text); }

// Three lengths of fraction, so that printed times are checked with milliseconds, with none and
// with microseconds.
const base::Time kMillis = at("2026-03-01T10:20:30.123Z");
const base::Time kWhole = at("2026-03-01T10:20:30Z");
const base::Time kMicros = at("2026-03-01T10:20:30.000123Z");

// Shares the prefix "a1b2" with the next id. The two sit in different repositories, so the prefix
// is ambiguous unscoped and unique within one repository; "a1b2c" and "a1b2f" tell them apart.
const std::string kFixParser = "a1b2c3d4-1111-4000-8000-000000000001";
const std::string kOtherRepo = "a1b2ffff-2222-4000-8000-000000000002";
// A whole id shorter than the eight characters a listing shows, so it is printed uncut.
const std::string kLoose = "abc";
const std::string kGone = "c0ffee00-3333-4000-8000-000000000003";
const std::string kReviewOnly = "d00d0000-4444-4000-8000-000000000004";
const std::string kPlainReview = "e0e0e0e0-5555-4000-8000-000000000005";

// Writes records and the index in the order given.
class StoreWriter {
 public:
  // The reference points into data_ and holds until the next add, which may move the elements.
  // Fill in one record before adding another.
  SessionData& add(std::string id, std::string title, std::optional<std::string> root,
                   base::Time updated = kMillis) {
    data_.push_back(SessionData{.session = {.id = std::move(id),
                                            .title = std::move(title),
                                            .created_at = updated,
                                            .updated_at = updated,
                                            .message_count = 0,
                                            .project_root = std::move(root)}});
    with_record_.push_back(true);
    return data_.back();
  }
  // An index entry whose record file is missing.
  void add_entry_only(std::string id, std::string title, std::optional<std::string> root,
                      base::Time updated) {
    add(std::move(id), std::move(title), std::move(root), updated);
    // add has just pushed true for this session, so the last flag is the one to clear.
    with_record_.back() = false;
  }
  // Opens the store of the current HOME, so the temporary home has to be in place before this is
  // called.
  void write() const {
    SessionManager store;
    SessionIndex index;
    for (size_t i = 0; i < data_.size(); ++i) {
      // An entry without a record still goes into the index below, which is how a listed session
      // that cannot be read is made.
      if (with_record_[i]) store.save_session_data(data_[i]);
      index.sessions.push_back(data_[i].session);
    }
    // Saved after the records, so the index on disk ends up with exactly the sessions gathered
    // here, in the order they were added.
    store.save_index(index);
  }

 private:
  std::vector<SessionData> data_;
  // Runs parallel to data_: flag i tells whether record i gets a file.
  std::vector<bool> with_record_;
};

converge::QueueItem item(std::string severity, std::string file, std::optional<uint64_t> line,
                         std::string question, std::string reason,
                         std::optional<converge::Decision> decision = std::nullopt) {
  // Designated members are initialised in order, so the fingerprint is built from `question`
  // before the next line moves it away.
  return converge::QueueItem{.fingerprint = "fp-" + question,
                             .question = std::move(question),
                             .severity = std::move(severity),
                             .file = std::move(file),
                             .line = line,
                             .reason = converge::CheckConfigTouched{std::move(reason)},
                             .decision = std::move(decision),
                             .raised_at = kMillis,
                             .round = 1};
}

// write still saves an index after this, so the "empty store" cases read one with no entries.
void fill_nothing(StoreWriter&) {}

void fill_foreign_only(StoreWriter& w) { w.add(kOtherRepo, "Other repo work", "/work/other"); }

// Two repositories, an unbound session, a missing record, reviews and a converge run.
void fill_fleet(StoreWriter& w) {
  ConvergeState& fix = w.add(kFixParser, "Fix parser", "/work/repo").converge.emplace();
  // Holds a named recurrence with a symbol and one without, which prints no "::". 3 lines added
  // and 5 removed show as net -2, and the two lines of check output must each get their own
  // indent.
  converge::LedgerRow r1{
      .round = 1,
      .found = {.blocking = 1, .high = 2, .medium = 3, .low = 4},
      .fixed = 5,
      .recurrent = std::vector<converge::RecurrentFinding>{{"fp1", "src/parse.rs", "parse_expr"},
                                                           {"fp2", "src/lex.rs", {}}},
      .needs_decision = 1,
      .added_lines = 3,
      .removed_lines = 5,
      .verify = converge::VerifyStatus::Failed,
      .checks = {converge::CheckRecord{.command = "npm run --silent test",
                                       .exit_code = 1,
                                       .output = "1 failing\nparse_expr: expected 2"}},
      .ignored_written = {".env"}};
  // The recurrences are a bare count here, which gives the placeholder line in place of names. 4
  // added and 4 removed show as "+0", sign included.
  converge::LedgerRow r2{.round = 2,
                         .found = {.medium = 1},
                         .fixed = 1,
                         .recurrent = uint64_t{2},
                         .added_lines = 4,
                         .removed_lines = 4,
                         .verify = converge::VerifyStatus::Passed};
  // An empty list of names must print no recurrence line at all, unlike the count in round 2. 12
  // added and none removed show as "+12".
  converge::LedgerRow r3{.round = 3,
                         .recurrent = std::vector<converge::RecurrentFinding>{},
                         .added_lines = 12,
                         .verify = converge::VerifyStatus::NoChecks};
  fix.ledger.rows = {r1, r2, r3};
  fix.ledger.exit = converge::LedgerExit{"needs-decision", "One question is open.", false};
  // The undecided and the deferred question stay open, the approved and the denied one do not, so
  // the listing shows 2 awaiting. The deferred one has no line number and prints "?".
  fix.queue.items = {
      item("high", "src/parse.rs", 42, "Is the empty input case handled?", "lint config changed"),
      item("medium", "src/lex.rs", {}, "Should tabs count as blanks?", "needs a call",
           converge::Defer{}),
      item("low", "src/a.rs", 1, "Approved one", "x", converge::Approve{}),
      item("low", "src/b.rs", 2, "Denied one", "y", converge::Deny{"no"}),
  };
  // fp-z goes in before fp-a, so the expected text, with fp-a first, shows that the order follows
  // the fingerprint and not the insertion.
  fix.queue.deny_rules["fp-z"] = {"fp-z", "intentional", "Q?", kMillis};
  fix.queue.deny_rules["fp-a"] = {"fp-a", "we keep the old API", "Q?", kMillis};

  // The foreign session has an open question of its own, so one that slipped past the scope would
  // show up in the decisions as well as in the session list.
  ConvergeState& other = w.add(kOtherRepo, "Other repo work", "/work/other").converge.emplace();
  other.queue.items = {item("low", "a.go", 1, "Rename?", "style")};

  // No root at all: no repository's cockpit admits this session, but its own and the unscoped one
  // do.
  w.add(kLoose, "Loose", std::nullopt, kWhole);
  // Covers two things at once: the trailing slash must not keep the root from matching, and the
  // missing record must still give a row with the default values.
  w.add_entry_only(kGone, "Gone", "/work/repo/", kMicros);

  SessionData& reviewed = w.add(kReviewOnly, "Review only", "/work//repo");
  // The converge state exists but is empty, which has to read "No rounds recorded." and not the
  // answer for a session without converge state.
  reviewed.converge.emplace();
  // Two findings with fp2 dismissed: one is listed, and the note below the list counts one
  // dismissal.
  reviewed.review = ReviewRun{.findings = {ReviewFinding{.fingerprint = "fp1",
                                                         .question = "Unchecked index?",
                                                         .severity = "high",
                                                         .file = "src/a.rs",
                                                         .line = 7},
                                           ReviewFinding{.fingerprint = "fp2",
                                                         .question = "Style nit?",
                                                         .severity = "low",
                                                         .file = "src/b.rs",
                                                         .line = 9}},
                              .summary = "Two issues found.",
                              .recommendation = "request_changes",
                              .diff_key = "abc123",
                              .dismissed = {"fp2"}};

  // Leaves out summary, recommendation, line number and dismissals, so the output must drop the
  // lines for them and print the file name alone. It has no converge state either, which the
  // ledger case relies on.
  w.add(kPlainReview, "Plain review", "/work/./repo").review =
      ReviewRun{.findings = {ReviewFinding{.fingerprint = "fp3",
                                           .question = "Typo in heading?",
                                           .severity = "low",
                                           .file = "README.md"}},
                .diff_key = "k2"};
}

struct Case {
  std::string name;
  // A plain function pointer, so the store is filled anew inside the loop, after that case's home
  // has been made.
  void (*fill)(StoreWriter&);
  std::string scope;  // "repo" (/work/repo), "all" (unscoped) or "own:<id>" (a session's own)
  std::string tool;
  json args;
  std::string want;
};

// Other names must start with "own:", whose four characters are cut off: "own:abc" looks up "abc".
// The store is read at that moment, so it has to be written first.
CockpitScope scope_named(const std::string& name) {
  if (name == "repo") return CockpitScope::for_repository("/work/repo");
  if (name == "all") return CockpitScope::unscoped();
  return CockpitScope::for_session(SessionManager(), name.substr(4));
}

// Builds the scope and the tools anew on each call, so nothing is carried from one run to the
// next.
ToolResult run(const std::string& scope, const std::string& tool_name, const json& args) {
  for (auto& tool : cockpit_tools(scope_named(scope))) {
    if (tool->name() == tool_name) return tool->execute(args);
  }
  // Not a base::Error, so error_of lets it through and a mistyped tool name cannot pass for a
  // tool's own failure.
  throw std::runtime_error("no tool " + tool_name);
}

std::string error_of(const std::string& scope, const std::string& tool, const json& args) {
  try {
    run(scope, tool, args);
  } catch (const base::Error& e) {
    return e.what();
  }
  // An ordinary text in place of an exception, so a call that wrongly succeeds shows up as a
  // mismatch in the comparison.
  return "no error";
}

// Expected for the whole id and for the prefix "a1b2" alike, since both must reach the same
// record.
const std::string kFleetLedger =
    "Session: Fix parser\n"
    "round 1 | found b1/h2/m3/l4 | fixed 5 | recurrent 2 | asked 1 | net -2 | verify Failed\n"
    "    ↻ src/parse.rs::parse_expr\n"
    "    ↻ src/lex.rs\n"
    "    ✗ `npm run --silent test`: exit status 1\n"
    "      | 1 failing\n"
    "      | parse_expr: expected 2\n"
    "    ignored files the fix pass wrote: .env\n"
    "round 2 | found b0/h0/m1/l0 | fixed 1 | recurrent 2 | asked 0 | net +0 | verify Passed\n"
    "    ↻ (recorded before this ledger named recurrences)\n"
    "round 3 | found b0/h0/m0/l0 | fixed 0 | recurrent 0 | asked 0 | net +12 | verify NoChecks\n"
    "\n"
    "Exit: needs-decision — One question is open.\n";

// Holds the open and the deferred question but neither the approved nor the denied one. The
// denials come from the rules, so the denied question's own "no" does not appear.
const std::string kRepoDecisions =
    "AWAITING A DECISION\n"
    "[high] Fix parser — src/parse.rs:42 — Is the empty input case handled? (lint config "
    "changed)\n"
    "[medium] Fix parser — src/lex.rs:? — Should tabs count as blanks? (needs a call)\n"
    "\n"
    "PREVIOUSLY DENIED, WITH REASONS\n"
    "[Fix parser] we keep the old API\n"
    "[Fix parser] intentional\n";

const std::string kNoDecisions =
    "AWAITING A DECISION\n(none)\n\nPREVIOUSLY DENIED, WITH REASONS\n(none)\n";

// Written out again because the constant in cockpit.cpp is local to that source, so a change of
// wording has to be made in both places.
const std::string kRefusal =
    "That session belongs to a different repository. This cockpit is scoped to the repository "
    "you are working in.";

TEST(CockpitToolsTest, GoldenOutputs) {
  const json none = json::object();
  // The expected text is the whole output, blank lines included. The listing tools ignore their
  // arguments, so both {} and null are passed to them. Refusals are tested with whole ids, because
  // a foreign prefix is an error and not an answer.
  const std::vector<Case> cases = {
      {"empty store lists nothing", fill_nothing, "repo", "cockpit_sessions", none,
       "No sessions.\n"},
      {"empty store unscoped", fill_nothing, "all", "cockpit_sessions", json(nullptr),
       "No sessions.\n"},
      {"only other repositories", fill_foreign_only, "repo", "cockpit_sessions", none,
       "No sessions.\n"},
      {"empty store has no decisions", fill_nothing, "repo", "cockpit_decisions", none,
       kNoDecisions},
      {"sessions of the scope's repository only", fill_fleet, "repo", "cockpit_sessions", none,
       "a1b2c3d4 | Fix parser | repo: /work/repo | exit: needs-decision | rounds: 3 | awaiting "
       "decision: 2 | updated: 2026-03-01T10:20:30.123+00:00\n"
       "c0ffee00 | Gone | repo: /work/repo/ | exit: — | rounds: 0 | awaiting decision: 0 | "
       "updated: 2026-03-01T10:20:30.000123+00:00\n"
       "d00d0000 | Review only | repo: /work//repo | exit: — | rounds: 0 | awaiting decision: 0 "
       "| updated: 2026-03-01T10:20:30.123+00:00\n"
       "e0e0e0e0 | Plain review | repo: /work/./repo | exit: — | rounds: 0 | awaiting decision: "
       "0 | updated: 2026-03-01T10:20:30.123+00:00\n"},
      {"unscoped lists every repository and unbound sessions", fill_fleet, "all",
       "cockpit_sessions", none,
       "a1b2c3d4 | Fix parser | repo: /work/repo | exit: needs-decision | rounds: 3 | awaiting "
       "decision: 2 | updated: 2026-03-01T10:20:30.123+00:00\n"
       "a1b2ffff | Other repo work | repo: /work/other | exit: — | rounds: 0 | awaiting "
       "decision: 1 | updated: 2026-03-01T10:20:30.123+00:00\n"
       "abc | Loose | repo: (unbound) | exit: — | rounds: 0 | awaiting decision: 0 | updated: "
       "2026-03-01T10:20:30+00:00\n"
       "c0ffee00 | Gone | repo: /work/repo/ | exit: — | rounds: 0 | awaiting decision: 0 | "
       "updated: 2026-03-01T10:20:30.000123+00:00\n"
       "d00d0000 | Review only | repo: /work//repo | exit: — | rounds: 0 | awaiting decision: 0 "
       "| updated: 2026-03-01T10:20:30.123+00:00\n"
       "e0e0e0e0 | Plain review | repo: /work/./repo | exit: — | rounds: 0 | awaiting decision: "
       "0 | updated: 2026-03-01T10:20:30.123+00:00\n"},
      {"an unbound session's own cockpit shows it alone", fill_fleet, "own:abc", "cockpit_sessions",
       none,
       "abc | Loose | repo: (unbound) | exit: — | rounds: 0 | awaiting decision: 0 | updated: "
       "2026-03-01T10:20:30+00:00\n"},
      {"ledger with rows, recurrences and an exit",
       fill_fleet,
       "repo",
       "cockpit_ledger",
       {{"session_id", kFixParser}},
       kFleetLedger},
      {"a prefix resolves among the scope's sessions only",
       fill_fleet,
       "repo",
       "cockpit_ledger",
       {{"session_id", "a1b2"}},
       kFleetLedger},
      {"ledger without rows",
       fill_fleet,
       "repo",
       "cockpit_ledger",
       {{"session_id", "d00d"}},
       "Session: Review only\nNo rounds recorded.\n"},
      {"ledger without converge state",
       fill_fleet,
       "repo",
       "cockpit_ledger",
       {{"session_id", kPlainReview}},
       "This session has no converge state — the loop has never run on it."},
      {"ledger of another repository is refused",
       fill_fleet,
       "repo",
       "cockpit_ledger",
       {{"session_id", kOtherRepo}},
       kRefusal},
      {"unscoped ledger of any repository",
       fill_fleet,
       "all",
       "cockpit_ledger",
       {{"session_id", "a1b2f"}},
       "Session: Other repo work\nNo rounds recorded.\n"},
      {"findings with a dismissed one",
       fill_fleet,
       "repo",
       "cockpit_findings",
       {{"session_id", kReviewOnly}},
       "Session: Review only\n"
       "Verdict: request_changes\n"
       "\n"
       "Two issues found.\n"
       "\n"
       "Findings: 1\n"
       "- [high] src/a.rs:7 — Unchecked index?\n"
       "\n"
       "(1 finding(s) dismissed by the human and not listed.)\n"
       "\n"
       "Reviewed diff: abc123\n"},
      {"findings without verdict or summary",
       fill_fleet,
       "repo",
       "cockpit_findings",
       {{"session_id", kPlainReview}},
       "Session: Plain review\n"
       "\n"
       "Findings: 1\n"
       "- [low] README.md — Typo in heading?\n"
       "\n"
       "Reviewed diff: k2\n"},
      {"findings without a review",
       fill_fleet,
       "repo",
       "cockpit_findings",
       {{"session_id", kFixParser}},
       "No review has been run on this session's diff."},
      {"findings of another repository are refused before anything else",
       fill_fleet,
       "repo",
       "cockpit_findings",
       {{"session_id", kLoose}},
       kRefusal},
      {"open and deferred questions, denials in fingerprint order", fill_fleet, "repo",
       "cockpit_decisions", none, kRepoDecisions},
      {"unscoped decisions gather every repository", fill_fleet, "all", "cockpit_decisions", none,
       "AWAITING A DECISION\n"
       "[high] Fix parser — src/parse.rs:42 — Is the empty input case handled? (lint config "
       "changed)\n"
       "[medium] Fix parser — src/lex.rs:? — Should tabs count as blanks? (needs a call)\n"
       "[low] Other repo work — a.go:1 — Rename? (style)\n"
       "\n"
       "PREVIOUSLY DENIED, WITH REASONS\n"
       "[Fix parser] we keep the old API\n"
       "[Fix parser] intentional\n"},
      {"only other repositories have decisions", fill_foreign_only, "repo", "cockpit_decisions",
       none, kNoDecisions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, made before the store is opened, so no records carry over from the
    // case before.
    base::testing::TempHome home;
    StoreWriter w;
    c.fill(w);
    w.write();
    ToolResult result = run(c.scope, c.tool, c.args);
    // These hold for refusals and empty states too: a tool that has nothing to show still
    // succeeds, and its words are in `output` alone.
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.output, c.want);
  }
}

TEST(CockpitToolsTest, FailuresAreErrorsWithTheStoresMessage) {
  StoreWriter w;
  fill_fleet(w);
  w.write();
  for (const char* tool : {"cockpit_ledger", "cockpit_findings"}) {
    SCOPED_TRACE(tool);
    // In turn: the key is absent, its value is not a string, and the arguments are null, an array
    // or a bare string instead of an object.
    for (const json& args : {json::object(), json{{"session_id", 42}}, json(nullptr),
                             json::array({"x"}), json("abc")}) {
      EXPECT_EQ(error_of("repo", tool, args), "session_id is required");
    }
    // The store does hold a session with this prefix, in the other repository. It must read as
    // unknown, not as refused, so that a prefix tells nothing about sessions outside the scope.
    EXPECT_EQ(error_of("repo", tool, {{"session_id", "a1b2f"}}), "Session not found: a1b2f");
    // Unscoped, both a1b2 sessions match; the same prefix is unique in the repository's scope.
    EXPECT_EQ(error_of("all", tool, {{"session_id", "a1b2"}}),
              "Ambiguous session ID 'a1b2' matches 2 sessions. Please provide more characters.");
    // The empty prefix matches each admitted session: of the six in the fleet, the foreign and the
    // unbound one fall out and four remain.
    EXPECT_EQ(error_of("repo", tool, {{"session_id", ""}}),
              "Ambiguous session ID '' matches 4 sessions. Please provide more characters.");
    EXPECT_EQ(error_of("repo", tool, {{"session_id", "../x"}}), "Session not found: ../x");
    // The whole id is in the index, so the look-up goes to the store and fails on the missing
    // file. Just the start of the message is compared, as the rest carries details of the failure.
    std::string gone = error_of("repo", tool, {{"session_id", kGone}});
    EXPECT_TRUE(gone.starts_with("Failed to read session: ")) << gone;
  }
}

TEST(CockpitToolsTest, AStoreThatCannotBeBuiltFailsEveryTool) {
  fs::create_directories(fs::path(getenv("HOME")) / ".tolva");
  // A plain file where the store's folder belongs, so creating that folder fails.
  base::testing::write_file(fs::path(getenv("HOME")) / ".tolva" / "sessions", "not a folder");
  // Making the tools opens no store, so this call succeeds and the failure comes from execute.
  for (auto& tool : cockpit_tools(CockpitScope::unscoped())) {
    SCOPED_TRACE(tool->name());
    try {
      // The argument is valid so that the two tools that need a session_id get past that check and
      // reach the store.
      tool->execute({{"session_id", "x"}});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_TRUE(e.outermost().starts_with("Failed to create sessions directory: ")) << e.what();
    }
  }
}

TEST(CockpitToolsTest, OnlyTheFirstFiveHundredIndexEntriesCount) {
  StoreWriter w;
  // Exactly as many foreign entries as the listing limit, so the session added after them is entry
  // 501.
  for (int i = 0; i < 500; ++i) {
    // Zero-padded to twelve digits, so number 7 ends in 000000000007 and each id is distinct and
    // equally long. No record files are needed, since a listing copes without them.
    w.add_entry_only(fmt::format("00000000-0000-4000-8000-{:012}", i), "filler", "/work/other",
                     kMillis);
  }
  w.add("late0000-0000-4000-8000-000000000000", "Late", "/work/repo")
      .converge.emplace()
      .queue.items = {item("high", "x.rs", 1, "Late question?", "r")};
  w.write();
  // The session does belong to this repository; it is missing because the limit is applied before
  // the scope test.
  EXPECT_EQ(run("repo", "cockpit_sessions", json::object()).output, "No sessions.\n");
  EXPECT_EQ(run("repo", "cockpit_decisions", json::object()).output, kNoDecisions);
  std::string all = run("all", "cockpit_sessions", json::object()).output;
  // One line per entry. 501 would mean that the late session was counted.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 500);
  // The late session is still there to be read by id.
  EXPECT_EQ(run("repo", "cockpit_ledger", {{"session_id", "late"}}).output,
            "Session: Late\nNo rounds recorded.\n");
}

TEST(CockpitToolsTest, ListInFixedOrderWithTheirDescriptionsAndSchemas) {
  // The folder need not exist: names, descriptions and schemas are answered without touching the
  // store.
  auto tools = cockpit_tools(CockpitScope::for_repository("/nowhere"));
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"cockpit_sessions", "cockpit_ledger", "cockpit_findings",
                         "cockpit_decisions"};
  // Keys come out in alphabetical order, not in the order the code writes them, because
  // nlohmann::json sorts object keys.
  const std::string empty = R"({"properties":{},"required":[],"type":"object"})";
  const std::string by_id =
      R"({"properties":{"session_id":{"description":"Session id, full or an unambiguous )"
      R"(prefix.","type":"string"}},"required":["session_id"],"type":"object"})";
  const std::string schemas[] = {empty, by_id, by_id, empty};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i]->name(), names[i]);
    EXPECT_EQ(base::to_compact_json(tools[i]->parameters_schema()), schemas[i]);
    // The definition must agree with the three getters.
    auto def = tools[i]->definition();
    EXPECT_EQ(def.kind, "function");
    EXPECT_EQ(def.function.name, names[i]);
    EXPECT_EQ(def.function.description, tools[i]->description());
    EXPECT_EQ(def.function.parameters, tools[i]->parameters_schema());
  }
  // The descriptions are spelled out in full because the agent picks a tool by them, so a change
  // of wording has to be made here as well.
  EXPECT_EQ(tools[0]->description(),
            "List the tolva sessions in this repository with their converge state, pending "
            "decision count and last activity. Use for questions about work in progress across "
            "branches — which sessions need attention, what is running, what is finished — not "
            "for reading code.");
  EXPECT_EQ(tools[1]->description(),
            "Read a session's converge ledger: per-round findings by severity, fixes applied, "
            "which findings recurred (named, with the file and symbol whose fix did not hold), "
            "questions raised, net line change, verify result, and how the run ended. Use to "
            "explain what a run did or why it stopped.");
  EXPECT_EQ(tools[2]->description(),
            "Read the reviewer's findings on a session's current diff: its verdict, its summary, "
            "and each finding with severity and location. Use to see what a review asked for, or "
            "to check what is left after fixing some of it.");
  EXPECT_EQ(tools[3]->description(),
            "List questions in this repository that are waiting on a human decision, and the "
            "deny rules already recorded with the reasons given for them. Use to answer 'what "
            "needs me?' and 'why did I reject this before?'.");
}

TEST(CockpitScopeTest, ForSessionTakesTheRecordsRootAndFullId) {
  StoreWriter w;
  fill_fleet(w);
  w.write();
  SessionManager store;
  // One character more than the shared "a1b2" makes the prefix unique in the whole store. The
  // scope must then hold the full id, since later comparisons are between whole ids.
  CockpitScope scope = CockpitScope::for_session(store, "a1b2c");
  EXPECT_EQ(scope.repo, fs::path("/work/repo"));
  EXPECT_EQ(scope.session, kFixParser);
  EXPECT_TRUE(scope.scoped);

  // for_session looks ids up without a scope, so "a1b2" matches two sessions here and cannot be
  // settled.
  for (const char* id : {"nope", "a1b2"}) {  // unknown, ambiguous
    SCOPED_TRACE(id);
    CockpitScope lost = CockpitScope::for_session(store, id);
    EXPECT_EQ(lost.repo, std::nullopt);
    EXPECT_EQ(lost.session, id);
    EXPECT_TRUE(lost.scoped);
    // With no repository in the scope even a session that starts with the given text is refused,
    // because ids are compared whole.
    EXPECT_FALSE(lost.admits(Session{.id = kFixParser, .project_root = "/work/repo"}));
    // Just a session whose whole id equals the given text would be admitted.
    EXPECT_TRUE(lost.admits(Session{.id = id}));
  }
}

TEST(CockpitScopeTest, AdmitsByOwnIdOrEqualRoot) {
  CockpitScope repo = CockpitScope::for_repository("/work/repo");
  // Built by hand with `within` left false, as for_session does.
  CockpitScope own{.repo = fs::path("/work/repo"), .session = "s1", .scoped = true};
  Session unbound{.id = "s1"};
  EXPECT_TRUE(CockpitScope::unscoped().admits(unbound));
  // Admitted by its id although it has no root; the repository's cockpit, which has no session of
  // its own, refuses the same session.
  EXPECT_TRUE(own.admits(unbound));
  EXPECT_FALSE(repo.admits(unbound));
  // "s1" is a prefix of "s10", which must not be enough.
  EXPECT_FALSE(own.admits(Session{.id = "s10"}));
  // Scoped but with neither a session nor a repository: nothing is left to match on, which must
  // mean refusal and not a free pass.
  EXPECT_FALSE(CockpitScope{.scoped = true}.admits(Session{.id = "x", .project_root = "/a"}));
  EXPECT_TRUE(repo.admits(Session{.id = "x", .project_root = "/work/repo/"}));
  EXPECT_FALSE(repo.admits(Session{.id = "x", .project_root = "/work/other"}));
}

TEST(CockpitScopeTest, ProjectRootsCompareByComponents) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  // "/work/x/../repo" stays different although it may lead to the same folder, as ".." is not
  // resolved in this comparison. "/" and "//" both come down to the single root part.
  const Pair pairs[] = {
      {"/work/repo/", "/work/repo", true},
      {"/work//repo", "/work/repo", true},
      {"/work/./repo", "/work/repo", true},
      {"/work/repo/.", "/work/repo", true},
      {"/work/x/../repo", "/work/repo", false},
      {"/Work/repo", "/work/repo", false},
      {"work/repo", "/work/repo", false},
      {"./repo", "repo", false},
      {"/", "//", true},
      {"/work/repo", "/work/repo2", false},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(same_project_root(p.a, p.b), p.same) << p.a << " vs " << p.b;
    // Compared the other way round as well, so the result cannot depend on which root comes first.
    EXPECT_EQ(same_project_root(p.b, p.a), p.same) << p.b << " vs " << p.a;
  }
}

// A monorepo's projects are its subfolders: a repository's cockpit shows the sessions of every
// one of them, and nothing beside or above the repository.
TEST(CockpitScopeTest, ARepositoryAdmitsTheRootsInsideIt) {
  CockpitScope repo = CockpitScope::for_repository("/work/mono");
  struct Row {
    const char* root;
    bool admitted;
  };
  // "/work/mono/pkg/../../other" begins with the folder's components but leads out of it, and
  // "/work/mono2" shares its text but not its last component. A relative root matches nothing
  // under an absolute folder.
  const Row rows[] = {
      {"/work/mono", true},
      {"/work/mono/", true},
      {"/work/mono/pkg", true},
      {"/work/mono//pkg/./sub/", true},
      {"/work/mono/pkg/../../other", false},
      {"/work/mono/..", false},
      {"/work/mono2", false},
      {"/work/mono2/pkg", false},
      {"/work", false},
      {"/", false},
      {"work/mono/pkg", false},
      {"/Work/mono/pkg", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(repo.admits(Session{.id = "x", .project_root = row.root}), row.admitted) << row.root;
  }
  // A pane's own cockpit keeps to its session's root.
  CockpitScope own{.repo = fs::path("/work/mono"), .session = "s1", .scoped = true};
  // `within` is false here, so a root in a subfolder is not enough, unlike in the repository's
  // cockpit above.
  EXPECT_FALSE(own.admits(Session{.id = "x", .project_root = "/work/mono/pkg"}));
}

TEST(CockpitScopeTest, RootsThroughLinksCountWhereTheyLead) {
  base::testing::TempHome home;
  // Resolved first because the temporary folder may itself be reached through a link. Roots are
  // compared in resolved form, so `mono` has to be in that form too.
  const fs::path top = fs::canonical(home.path());
  const fs::path mono = top / "mono";
  fs::create_directories(mono / "pkg");
  fs::create_directories(top / "other");
  // The link lies outside `mono` and points into it, so its text alone would not match.
  fs::create_symlink(mono / "pkg", top / "pkg-link");
  EXPECT_TRUE(project_root_within(top / "pkg-link", mono));
  // Refused as written because of the "..", accepted once resolved to mono/pkg. The next line
  // resolves to `mono` itself.
  EXPECT_TRUE(project_root_within(mono / "pkg" / ".." / "pkg", mono));
  EXPECT_TRUE(project_root_within(top / "other" / ".." / "mono", mono));
  // The text starts with the components of `mono`, but the path leads to `other`, so both the
  // written and the resolved form must be refused.
  EXPECT_FALSE(project_root_within(mono / ".." / "other", mono));
  EXPECT_FALSE(project_root_within(top / "other", mono));
}

TEST(ToolResultTest, FailureTextIsNeverEmpty) {
  struct Row {
    std::optional<std::string> error;
    std::string output;
    std::string want;
  };
  // Error and output are trimmed, blank parts are dropped and the rest is joined by a line break:
  // " bad \n" with "\nout\n" gives "bad\nout". With nothing left on either side a fixed sentence
  // takes their place.
  const Row rows[] = {
      {"   ", "x\n", "x"},
      {"bad", "", "bad"},
      {std::nullopt, "", "the tool reported failure without saying why"},
      {" \n", " \t", "the tool reported failure without saying why"},
      {" bad \n", "\nout\n", "bad\nout"},
  };
  for (const auto& r : rows) {
    ToolResult result{.output = r.output, .error = r.error, .success = false};
    EXPECT_EQ(result.failure_text(), r.want);
  }
}

}  // namespace
