// The table of events: each name and payload exactly as the page receives them.
#include "tolva-desktop/src/ipc/events.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tolva-desktop/src/app/init_params.hpp"

namespace tolva_desktop::ipc {
namespace {

// Name and payload are kept as plain text, so the tests compare the JSON byte for byte, key order
// included.
struct Sent {
  std::string name;
  std::string payload;
};

// Only `emit` is overridden: the other ways of sending used below run the base class's own code
// and end up here.
class Recording : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    // Thrown before anything is stored, so a failed send leaves `sent` as it was.
    if (fail) throw std::runtime_error("the page is gone");
    // The name arrives as a view, so it is copied into a string that outlives the call.
    sent.push_back({std::string(event), std::move(payload_json)});
  }
  std::vector<Sent> sent;
  bool fail = false;
};

TEST(EventTable, EveryEventGoesByItsNameWithItsPayload) {
  Recording sink;
  // Fields left unset here must still reach the page, as null.
  sink.send(events::kInitParams, app::InitParams{.lang = "ja", .machine_id = "m"});
  sink.send(events::kWorktreeChanged, {"s"});
  sink.send(events::kWorktreePartial, {"s", "/w/deep"});
  sink.send(events::kPtyData, {"s", "hi\r\n"});
  sink.send(events::kPtyExit, {"s", 3});
  // An exit without a code keeps its key: `code` is null here, where the send above gives 3.
  sink.send(events::kPtyExit, {"s", std::nullopt});
  sink.send(events::kPtyProgram, {"s", true});
  // Only two fields of the row are set; the rest must appear with their defaults: 0, "" or [].
  sink.send(events::kConvergeRound, {.session_id = "s", .row = {.round = 2, .verify = "pass"}});
  sink.send(events::kConvergeMigrated, {.session_id = "s", .dropped = 1});
  sink.send(events::kConvergeRepoConfig, {.session_id = "s", .message = "bad"});
  sink.send(events::kConvergeDone, {.session_id = "s",
                                    .exit_label = "converged",
                                    .exit_description = "d",
                                    .exit_is_clean = true});
  sink.send(events::kStreamError, {.session_id = "s", .error = "e"});

  // In the order of the sends above, since the two lists are compared index by index.
  const std::vector<Sent> want = {
      {"init-params", R"({"user_id":null,"question":null,"session_id":null,"lang":"ja","cwd":null,)"
                      R"("machine_id":"m"})"},
      {"worktree:changed", R"({"session_id":"s"})"},
      {"worktree:partial", R"({"session_id":"s","folder":"/w/deep"})"},
      {"pty:data", R"({"session_id":"s","data":"hi\r\n"})"},
      {"pty:exit", R"({"session_id":"s","code":3})"},
      {"pty:exit", R"({"session_id":"s","code":null})"},
      {"pty:program", R"({"session_id":"s","shell":true})"},
      {"converge:round",
       R"({"session_id":"s","row":{"round":2,"found_total":0,"found":"","fixed":0,)"
       R"("recurrent":0,"needs_decision":0,"suppressed":0,"added_lines":0,"removed_lines":0,)"
       R"("net_lines":"","churn":0,"verify":"pass","failing_tests":[],"duration_secs":0,)"
       R"("checks":[],"ignored_files":[]}})"},
      {"converge:migrated", R"({"session_id":"s","dropped":1})"},
      {"converge:repo-config", R"({"session_id":"s","message":"bad"})"},
      {"converge:done", R"({"session_id":"s","exit_label":"converged","exit_description":"d",)"
                        R"("exit_is_clean":true})"},
      {"stream:error", R"({"session_id":"s","error":"e"})"},
  };
  // Stops the test on a count mismatch, before the loop could index past the end of `sent`.
  ASSERT_EQ(sink.sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sink.sent[i].name, want[i].name) << i;
    EXPECT_EQ(sink.sent[i].payload, want[i].payload) << want[i].name;
  }
}

TEST(EventTable, TrySendReportsAPageThatIsGone) {
  Recording sink;
  EXPECT_TRUE(sink.try_send(events::kWorktreeChanged, {"s"}));
  // From here `emit` throws; `try_send` must turn that into false, and the count stays at the one
  // earlier event.
  sink.fail = true;
  EXPECT_FALSE(sink.try_send(events::kWorktreeChanged, {"s"}));
  EXPECT_EQ(sink.sent.size(), 1u);
}

TEST(EventTable, APacedEventToASinkThatCannotTellIsTakenAtOnce) {
  Recording sink;
  bool taken = false;
  // The callback must run before `send_paced` returns, because `taken` is checked right after.
  sink.send_paced(events::kPtyData, {"s", "x"}, [&] { taken = true; });
  EXPECT_TRUE(taken);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0].name, "pty:data");
}

// A sink that cannot send a payload's text apart sends it inside, as the record writes it.
TEST(EventTable, DataApartToASinkThatCannotKeepItApartGoesInsideThePayload) {
  Recording sink;
  int taken = 0;
  sink.emit_paced_data("pty:data", R"({"session_id":"s"})", "hi \"x\"\r\n", [&] { ++taken; });
  // The length 3 is given because a bare literal would end at the NUL. With an empty object,
  // `data` becomes the sole member, with no comma before it.
  sink.emit_paced_data("pty:data", "{}", std::string("a\0b", 3), [&] { ++taken; });
  EXPECT_EQ(taken, 2);
  ASSERT_EQ(sink.sent.size(), 2u);
  // The expected text comes from serializing the whole record, so joining the data in must give
  // the same bytes, escaped quotes included.
  EXPECT_EQ(sink.sent[0].payload, base::json::to_compact(PtyOutput{"s", "hi \"x\"\r\n"}));
  EXPECT_EQ(sink.sent[1].payload, R"({"data":"a\u0000b"})");
}

}  // namespace
}  // namespace tolva_desktop::ipc
