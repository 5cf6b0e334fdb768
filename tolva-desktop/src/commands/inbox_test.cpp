// The decision inbox against a real session store in a temporary HOME.
#include "tolva-desktop/src/commands/inbox.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/commands/testing/command_harness.hpp"

namespace tolva_desktop::commands {
namespace {

namespace fs = std::filesystem;
using base::testing::write_file;
using tolva_core::converge::Decision;
using tolva_core::converge::QueueItem;
using tolva_core::session::SessionManager;

// Question, file and reason are fixed, so tests vary only what sorting and filtering look at, and
// the fingerprint doubles as a readable label. Without a decision the item is undecided and counts
// as open. Line and symbol stay unset unless a test fills them in.
QueueItem item(std::string fingerprint, std::string severity, uint64_t round,
               std::optional<Decision> decision = std::nullopt) {
  QueueItem i;
  i.fingerprint = std::move(fingerprint);
  i.question = "Is this intended?";
  i.severity = std::move(severity);
  i.file = "src/lib.rs";
  i.reason = tolva_core::converge::Uncorroborated{};
  i.decision = std::move(decision);
  i.round = round;
  return i;
}

// Tests write through a SessionManager and read back through the command harness. decision_inbox
// opens its own SessionManager on each call, so a seed must be saved to the store before the call.
class InboxTest : public base::testing::HomeTest {
 protected:
  // A session whose queue holds `items`; created later means listed earlier.
  std::string seed(const std::string& title, std::vector<QueueItem> items,
                   std::optional<fs::path> root = std::nullopt, bool converge = true) {
    SessionManager store;
    std::string id = store.create_session(title).id;
    if (root) store.set_project_root(id, *root);
    if (converge) {
      // Loaded after the project root is set, so the record written back is not a copy from before
      // that change.
      auto data = store.get_session(id);
      data.converge.emplace();
      data.converge->queue.items = std::move(items);
      store.save_session_data(data);
    }
    return id;
  }

  // Keeps the order of the answer, which the sorting test depends on. A failed call is reported
  // and gives an empty list, so error text is never parsed as JSON.
  std::vector<std::string> fingerprints() {
    testing::Answer answer = harness_.call("decision_inbox");
    EXPECT_TRUE(answer.ok) << answer.text;
    std::vector<std::string> out;
    if (!answer.ok) return out;
    for (const auto& i : nlohmann::json::parse(answer.text)) out.push_back(i["fingerprint"]);
    return out;
  }

  testing::CommandHarness harness_;
};

TEST_F(InboxTest, NothingQueuedIsAnEmptyList) {
  EXPECT_EQ(harness_.call("decision_inbox"), testing::ok("[]"));
  // The two seeds give no items in different ways: this session is skipped for having no converge
  // state, the next has one with an empty queue.
  seed("no converge", {}, std::nullopt, false);
  seed("empty queue", {});
  EXPECT_EQ(harness_.call("decision_inbox"), testing::ok("[]"));
}

// Ranks come first, then rounds: BLOCKING r5 leads critical r9 because both rank 0 and 5 < 9. The
// two low items tie on rank 3 and round 1, so the session listed earlier wins. The deferred item
// stays open, while the approved and denied ones drop out.
TEST_F(InboxTest, MostSevereFirstThenEarliestRoundThenStoreOrder) {
  using tolva_core::converge::Approve;
  using tolva_core::converge::Defer;
  using tolva_core::converge::Deny;
  seed("listed second", {
                            item("HIGH r3", "HIGH", 3),
                            item("high r1", "high", 1, Defer{}),
                            item("LOW r1 (second)", "LOW", 1),
                            item("MEDIUM r2", "MEDIUM", 2),
                            item("BLOCKING r5", "BLOCKING", 5),
                            item("unknown r0", "nit", 0),
                            item("approved", "critical", 1, Approve{}),
                            item("denied", "critical", 1, Deny{"fine as is"}),
                            item("critical r9", "Critical", 9),
                        });
  seed("listed first", {
                           item("empty r2", "", 2),
                           item("low r1 (first)", "low", 1),
                       });
  seed("unreadable", {item("lost", "critical", 1)});
  // Must directly follow the seed, since front() is the newest session. If its record could still
  // be read, "lost" would lead the list with rank 0 and round 1.
  write_file(
      SessionManager().sessions_dir() / (SessionManager().list_sessions(1, 0).front().id + ".json"),
      "not json");

  EXPECT_EQ(fingerprints(), (std::vector<std::string>{
                                "BLOCKING r5", "critical r9", "high r1", "HIGH r3", "MEDIUM r2",
                                "low r1 (first)", "LOW r1 (second)", "unknown r0", "empty r2"}));
}

// Positions run from 0 to 500, so a limit of 500 ends at position 499 and leaves out 500.
TEST_F(InboxTest, LooksAtTheFirstFiveHundredListedSessions) {
  tolva_core::session::SessionIndex index;
  for (int i = 0; i < 501; ++i) {
    tolva_core::session::Session s;
    s.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    s.title = fmt::format("s{}", i);
    s.created_at = s.updated_at = base::now();
    index.sessions.push_back(s);
  }
  SessionManager store;
  store.save_index(index);
  // Only the two sessions on either side of the limit get a record; the others add no items.
  for (size_t i : {size_t{499}, size_t{500}}) {
    tolva_core::session::SessionData data;
    data.session = index.sessions[i];
    data.converge.emplace();
    data.converge->queue.items.push_back(item(i == 499 ? "listed" : "beyond", "high", 1));
    store.save_session_data(data);
  }
  EXPECT_EQ(fingerprints(), std::vector<std::string>{"listed"});
}

// Compares raw text because parsing into nlohmann::json would sort the keys and hide their order.
// MEDIUM precedes LOW by rank, although the bare session is newer and listed first.
TEST_F(InboxTest, EveryKeyOfAnItemIsWrittenInOrder) {
  QueueItem full = item("fp-1", "MEDIUM", 2);
  full.line = 42;
  full.symbol = "parse";
  std::string with_root = seed("with root", {full}, fs::path("/src/app"));
  std::string bare = seed("bare", {item("fp-2", "LOW", 1)});
  // Dumped as JSON so the explanation is quoted and escaped before it is spliced into the expected
  // text.
  const std::string reason =
      nlohmann::json(
          tolva_core::converge::QueueReason{tolva_core::converge::Uncorroborated{}}.explain())
          .dump();
  EXPECT_EQ(harness_.call("decision_inbox"),
            testing::ok(R"([{"session_id":")" + with_root +
                        R"(","session_title":"with root","repo":"app","fingerprint":"fp-1",)"
                        R"("question":"Is this intended?","severity":"MEDIUM","file":"src/lib.rs",)"
                        R"("line":42,"symbol":"parse","reason":)" +
                        reason + R"(,"round":2},{"session_id":")" + bare +
                        R"(","session_title":"bare","repo":null,"fingerprint":"fp-2",)"
                        R"("question":"Is this intended?","severity":"LOW","file":"src/lib.rs",)"
                        R"("line":null,"symbol":null,"reason":)" +
                        reason + R"(,"round":1}])"));
}

TEST(SeverityRankTest, RanksBySeverityIgnoringAsciiCase) {
  // The whole string must match, so a non-ASCII letter before "high" gives 4, as does an empty
  // severity.
  const std::pair<std::string, int> cases[] = {
      {"critical", 0}, {"CRITICAL", 0}, {"blocking", 0}, {"BLOCKING", 0}, {"High", 1},
      {"medium", 2},   {"LOW", 3},      {"nit", 4},      {"", 4},         {"\u0130high", 4},
  };
  for (const auto& [severity, want] : cases) EXPECT_EQ(rank(severity), want) << severity;
}

}  // namespace
}  // namespace tolva_desktop::commands
