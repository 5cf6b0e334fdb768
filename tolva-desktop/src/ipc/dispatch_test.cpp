/*
 * Drives a real dispatcher, command table and thread pool with small test commands and compares
 * the exact reply texts. Synchronous calls go through call(), which demands an answer before
 * dispatch() returns. Asynchronous ones are followed by wait_idle(), after which the test takes
 * the queued reply from main_ and runs it itself, standing in for the main thread. The cases cover
 * name lookup, argument checks, optional arguments, body errors, reply order and nesting depth.
 */
#include "tolva-desktop/src/ipc/dispatch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tolva-desktop/src/app/app_state.hpp"
#include "tolva-desktop/src/app/init_params.hpp"

namespace tolva_desktop::ipc {
namespace {

// Keeps the emitted events without a lock, though start_converge emits from a pool thread; tests
// read them only after wait_idle() has returned.
struct Sink final : EventSink {
  std::vector<std::pair<std::string, std::string>> events;
  void emit(std::string_view e, std::string p) override { events.emplace_back(e, std::move(p)); }
};

// Result of pty_resize, there to show a record going out as JSON.
struct Record {
  std::string session_id;
  std::optional<uint32_t> max_rounds;
};

}  // namespace
}  // namespace tolva_desktop::ipc

// The specialization has to sit outside the test's namespaces and ahead of the fixture, whose
// pty_resize body makes write_result() need it. The order of the fields is the order of the keys
// in the expected text.
template <>
struct base::json::Record<tolva_desktop::ipc::Record> {
  using T = tolva_desktop::ipc::Record;
  static constexpr std::string_view name = "Record";
  static inline const auto fields =
      std::tuple{required("session_id", &T::session_id), nullable("max_rounds", &T::max_rounds)};
};

namespace tolva_desktop::ipc {
namespace {

// A table of test commands and a dispatcher whose "main thread" is a queue the test drains.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest()
      : context_{state_, init_, sink_},
        dispatcher_(table_, context_, pool_, [this](std::function<void()> fn) {
          // Pool workers push here while the test thread may be reading, hence the lock.
          std::lock_guard lock(mu_);
          main_.push_back(std::move(fn));
        }) {
    table_.add(sync("pty_resize", {"sessionId", "cols", "rows"},
                    [this](Context&, std::string id, uint16_t cols, uint16_t rows) {
                      // Set only when the body is entered, so a test can tell a refused call from
                      // one that ran.
                      ran_ = true;
                      // One factor is widened first: 65535 * 65535 is 4294836225, which fits in
                      // uint32_t but would overflow the int that two uint16_t promote to.
                      return Record{id, uint32_t(cols) * rows};
                    }));
    table_.add(sync("list_sessions", {"limit", "offset"},
                    [](Context&, std::optional<uint32_t> limit, std::optional<uint32_t> offset) {
                      // The fallbacks 20 and 0 differ, so the reply shows which of the two
                      // arguments was absent.
                      return std::vector<uint32_t>{limit.value_or(20), offset.value_or(0)};
                    }));
    table_.add(
        sync("set_agent_command", {"project", "command", "enabled"},
             [](Context&, std::optional<std::string> project, std::string command, bool enabled) {
               // The enabled flag picks the outcome: false throws an error with a context around
               // it, true falls through to a void result.
               if (!enabled) throw base::Error("disk full").context("Failed to save");
               (void)project;
               (void)command;
             }));
    table_.add(
        async("start_converge", {"sessionId"}, [](Context& ctx, std::string id) -> nlohmann::json {
          // The event doubles as proof that the body ran, which the nesting test relies on.
          ctx.events.emit("converge:done", "{}");
          return {{"session_id", id}};
        }));
    table_.add(sync(
        "adopt_agent_commands", {"commands"},
        [](Context&, std::map<std::string, std::string> commands) { return commands.size(); }));
  }

  // Dispatches and gives the answer of a call that must be answered before dispatch returns.
  std::pair<bool, std::string> call(std::string_view name, std::string_view args) {
    // The reply captures this local by reference, so call() suits synchronous commands only; an
    // asynchronous reply would run after the local is gone.
    std::optional<std::pair<bool, std::string>> answer;
    bool handled = dispatcher_.dispatch(
        name, args, [&](bool ok, std::string text) { answer.emplace(ok, std::move(text)); });
    EXPECT_TRUE(handled) << name;
    EXPECT_TRUE(answer) << name;
    return answer.value_or(std::pair{false, std::string("no answer")});
  }

  // Order matters here: context_ refers to the three members above it, and dispatcher_ comes after
  // everything its tasks use. Members are destroyed in reverse, so its destructor waits for the
  // workers while the queue, mutex, pool and sink still exist.
  app::AppState state_;
  app::InitParams init_;
  Sink sink_;
  CommandTable table_;
  Context context_;
  base::ThreadPool pool_{2};
  std::mutex mu_;
  std::deque<std::function<void()>> main_;
  Dispatcher dispatcher_;
  bool ran_ = false;
};

TEST_F(DispatchTest, UnknownNamesAreNotHandled) {
  // Near misses of pty_resize: other case, one letter short, a trailing space; then the empty name
  // and names unlike any command.
  for (const char* name : {"Pty_resize", "PTY_RESIZE", "pty_resiz", "pty_resize ", "", "x",
                           "a_name_that_is_far_too_long_to_be_one"}) {
    bool replied = false;
    EXPECT_FALSE(dispatcher_.dispatch(name, "{}", [&](bool, std::string) { replied = true; }))
        << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(unknown_command_text("Initialize"), "unknown command `Initialize`");
}

TEST_F(DispatchTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // Pairs of argument text and expected error. Arguments are read in parameter order, so each row
  // spoils one of them and leaves the others valid; the last row is not an object and fails before
  // any key is read.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"cols":80,"rows":24})",
       "invalid argument `sessionId` of command `pty_resize`: missing required key"},
      {R"({"sessionId":null,"cols":80,"rows":24})",
       "invalid argument `sessionId` of command `pty_resize`: invalid type: null, expected a "
       "string"},
      {R"({"sessionId":7,"cols":80,"rows":24})",
       "invalid argument `sessionId` of command `pty_resize`: invalid type: integer `7`, expected "
       "a string"},
      {R"({"sessionId":"s","cols":70000,"rows":24})",
       "invalid argument `cols` of command `pty_resize`: invalid value: integer `70000`, expected "
       "u16"},
      {R"({"sessionId":"s","cols":-1,"rows":24})",
       "invalid argument `cols` of command `pty_resize`: invalid value: integer `-1`, expected "
       "u16"},
      {R"({"sessionId":"s","cols":80,"rows":2.5})",
       "invalid argument `rows` of command `pty_resize`: invalid type: floating point `2.5`, "
       "expected u16"},
      {R"([1,2])", "invalid arguments of command `pty_resize`: expected a JSON object"},
  };
  for (const auto& [args, text] : refused) {
    auto [ok, error] = call("pty_resize", args);
    EXPECT_FALSE(ok) << args;
    EXPECT_EQ(error, text) << args;
  }
  // Holds for all the refused calls above, since the flag is never reset.
  EXPECT_FALSE(ran_);
  // 65535 is the largest cols accepted, and 65535 * 1 gives the max_rounds below. The unknown key
  // "extra" is ignored.
  auto [ok, result] = call("pty_resize", R"({"sessionId":"s","cols":65535,"rows":1,"extra":1})");
  EXPECT_TRUE(ok) << result;
  EXPECT_EQ(result, R"({"session_id":"s","max_rounds":65535})");
}

TEST_F(DispatchTest, AbsentOrNullOptionalsAreNone) {
  // Empty text and a JSON null both leave run() with null arguments, in which read_arg() finds no
  // keys, so both optionals are none.
  EXPECT_EQ(call("list_sessions", "").second, "[20,0]");
  EXPECT_EQ(call("list_sessions", "null").second, "[20,0]");
  EXPECT_EQ(call("list_sessions", R"({"limit":null,"offset":5})").second, "[20,5]");
  EXPECT_EQ(call("list_sessions", R"({"limit":3})").second, "[3,0]");
  // Optional means absent or null, not lenient: a number in quotes is still refused.
  auto [ok, error] = call("list_sessions", R"({"limit":"3"})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error,
            "invalid argument `limit` of command `list_sessions`: invalid type: string "
            "\"3\", expected u32");
}

TEST_F(DispatchTest, BodyErrorsAreTheirMessageChainAndNoneIsNull) {
  // The project key is missing, which its optional parameter allows, so the call gets as far as
  // the body's throw.
  auto [ok, text] = call("set_agent_command", R"({"command":"claude","enabled":false})");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Failed to save: disk full");
  auto done = call("set_agent_command", R"({"project":null,"command":"claude","enabled":true})");
  EXPECT_TRUE(done.first);
  EXPECT_EQ(done.second, "null");
  // The two map entries come back as a bare number, the map's size.
  EXPECT_EQ(call("adopt_agent_commands", R"({"commands":{"*":"claude","/p":"codex"}})").second,
            "2");
  // A value inside the map is checked as strictly as a plain argument: 1 is not a string.
  EXPECT_FALSE(call("adopt_agent_commands", R"({"commands":{"*":1}})").first);
}

TEST_F(DispatchTest, AsynchronousAnswersComeBackThroughTheMainThread) {
  std::optional<std::pair<bool, std::string>> answer;
  ASSERT_TRUE(dispatcher_.dispatch("start_converge", R"({"sessionId":"abc"})",
                                   [&](bool ok, std::string text) { answer.emplace(ok, text); }));
  // Once this returns true the reply is already in main_, because the worker queues it before
  // lowering the running count.
  ASSERT_TRUE(dispatcher_.wait_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(answer);  // nothing is answered off the main thread
  std::deque<std::function<void()>> queued;
  {
    // Swapped out under the lock and run outside it; this also leaves main_ empty for the second
    // half.
    std::lock_guard lock(mu_);
    queued.swap(main_);
  }
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->first);
  EXPECT_EQ(answer->second, R"({"session_id":"abc"})");
  ASSERT_EQ(sink_.events.size(), 1u);
  EXPECT_EQ(sink_.events[0].first, "converge:done");

  // A refused argument of an asynchronous command is answered the same way.
  answer.reset();
  ASSERT_TRUE(dispatcher_.dispatch("start_converge", "{}",
                                   [&](bool ok, std::string text) { answer.emplace(ok, text); }));
  ASSERT_TRUE(dispatcher_.wait_idle(std::chrono::seconds(10)));
  // The lock may stay held while the reply runs, as that only fills answer and takes no lock.
  std::lock_guard lock(mu_);
  ASSERT_EQ(main_.size(), 1u);
  main_.front()();
  EXPECT_EQ(answer->second,
            "invalid argument `sessionId` of command `start_converge`: missing required key");
}

// A page that sends arrays nested without end gets an error, not a window process that ran out
// of stack; what no command needs is refused before any of it is parsed.
TEST_F(DispatchTest, ArgumentsNestedTooDeeplyAreRefused) {
  // For example, nested(3) gives "[[[]]]".
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The object around the arrays adds a level, so 128 arrays make 129, just past the limit of 127;
  // 100000 is far past it.
  for (size_t levels : {size_t{128}, size_t{100000}}) {
    // The keys include ones this command does not take, and the error is the same, since depth is
    // checked on the raw text before keys matter.
    for (const char* key : {"sessionId", "commands", "limit", "unknown"}) {
      std::string args = std::string(R"({")") + key + R"(":)" + nested(levels) + "}";
      auto [ok, error] = call("adopt_agent_commands", args);
      EXPECT_FALSE(ok);
      EXPECT_EQ(error,
                "invalid arguments of command `adopt_agent_commands`: nested more than 127 levels "
                "deep")
          << key << " " << levels;
    }
  }
  // Up to the limit the arguments are read as ever.
  auto [ok, error] = call("adopt_agent_commands", R"({"commands":)" + nested(126) + "}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(error,
            "invalid argument `commands` of command `adopt_agent_commands`: invalid type: "
            "sequence, expected a map");
  EXPECT_EQ(call("adopt_agent_commands", R"({"commands":{"a":"b"}})").second, "1");

  // An asynchronous command is refused the same way.
  std::optional<std::pair<bool, std::string>> answer;
  ASSERT_TRUE(dispatcher_.dispatch("start_converge", R"({"sessionId":)" + nested(100000) + "}",
                                   [&](bool ok, std::string text) { answer.emplace(ok, text); }));
  ASSERT_TRUE(dispatcher_.wait_idle(std::chrono::seconds(10)));
  std::lock_guard lock(mu_);
  ASSERT_EQ(main_.size(), 1u);
  main_.front()();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second,
            "invalid arguments of command `start_converge`: nested more than 127 levels deep");
  // The body would have emitted converge:done, so an empty sink shows it never started.
  EXPECT_TRUE(sink_.events.empty());
}

}  // namespace
}  // namespace tolva_desktop::ipc
