// End-to-end: the real tolva-desktop under Xvfb, driven through WebKitWebDriver, with a private
// HOME. Starts its own X server and driver; keeps a screenshot under the build folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
#include "base/testing/git_repo.hpp"
#include "tolva-desktop/e2e/harness.hpp"

namespace tolva_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Null until the suite has set up, and it stays null where can_run() says no, which is how SetUp
// knows to skip. The suite owns it: made in SetUpTestSuite, deleted in TearDownTestSuite.
World* world = nullptr;
// The one browser session the tests share. The last test closes it and puts a new one here, so
// nothing may keep a reference to it across tests.
std::unique_ptr<WebDriverSession> session;
// Time from just before the window is asked for until its page has the product element; -1 stands
// for a page that never showed.
long page_ms = -1;

// Dereferences the shared session, so it may be called only once SetUp has checked that there is
// one.
Invoked invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
  return tolva_e2e::invoke(*session, cmd, args);
}

// One application serves the whole suite, so the tests share its store, its window and the page's
// record of events. Their order in the file therefore matters: the empty-store cases must run
// before any that creates a session.
class DesktopWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!can_run()) return;
    world = new World();
    world->start("e2e");
    auto t0 = Clock::now();
    session = world->open_window({"--lang", "ja", "--user-id", "e2e-user"});
    bool shown = wait_until(
        [] {
          // A script that fails counts as a page not shown yet, so the polling goes on instead of
          // the error ending the suite's setup.
          try {
            return session->execute("return !!document.getElementById('product');") == true;
          } catch (const base::Error&) {
            return false;
          }
        },
        30s);
    // A timeout is only noted here; the first test turns the -1 into a failure.
    page_ms = shown
                  ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()
                  : -1;
    std::printf("tolva-desktop showed the page %ld ms after start\n", page_ms);
  }

  static void TearDownTestSuite() {
    // The session goes first, while the world it was opened from still exists. After a skipped
    // setup both are null, and the reset and the delete do nothing.
    session.reset();
    if (world) world->stop();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
    // A fatal failure in SetUp keeps the test body from running, so the bodies use the session
    // without checking it.
    ASSERT_TRUE(session);
  }
};

TEST_F(DesktopWindow, ShowsThePageUnderItsTitle) {
  EXPECT_GE(page_ms, 0) << "the page never showed";
  EXPECT_FALSE(world->window_id().empty()) << "no window titled " << kWindowTitle;
  EXPECT_EQ(session->execute("return document.getElementById('product').textContent.trim();"),
            "Tolva");
  EXPECT_EQ(session->execute("return document.title;"), "Tolva Desktop");
}

TEST_F(DesktopWindow, InitParamsArriveOnceAndMatchTheCommand) {
  ASSERT_TRUE(wait_until(
      [] { return session->execute("return !!window.__TOLVA__.seen['init-params'];") == true; },
      15s))
      << "no init-params event reached the page";
  std::this_thread::sleep_for(1s);  // a second event would have come by now
  auto seen = session->execute("return window.__TOLVA__.seen['init-params'];");
  EXPECT_EQ(seen["count"], 1);
  const auto& payload = seen["last"];
  // A JSON object iterates in key order here, so the expected list is alphabetical, and an added
  // key fails the test just as a missing one does.
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "lang", "machine_id", "question", "session_id",
                                            "user_id"}));
  EXPECT_EQ(payload["lang"], "ja");
  EXPECT_EQ(payload["user_id"], "e2e-user");
  // The window was opened with a language and a user id but no folder, hence the null.
  EXPECT_TRUE(payload["cwd"].is_null());
  EXPECT_TRUE(payload["machine_id"].is_string());

  auto answered = invoke("get_init_params");
  ASSERT_TRUE(answered.ok) << answered.error;
  EXPECT_EQ(answered.value, payload);
}

TEST_F(DesktopWindow, RejectsUnknownCommandsAndBadArgumentsWithTheirText) {
  // The first name differs from a real command only in the case of one letter, so this also pins
  // that names match by case.
  for (const char* name : {"Get_init_params", "no_such_command", "x"}) {
    auto r = invoke(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, fmt::format("unknown command `{}`", name));
  }
  auto bad = invoke("get_claude_sdk_session_id", {{"sessionId", 5}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error,
            "invalid argument `sessionId` of command `get_claude_sdk_session_id`: "
            "invalid type: integer `5`, expected a string");
  auto missing = invoke("update_claude_sdk_session_id", {{"sessionId", "abc"}});
  EXPECT_EQ(missing.error,
            "invalid argument `sdkSessionId` of command "
            "`update_claude_sdk_session_id`: missing required key");
  // A good command after the refused ones shows that a refusal leaves the page able to go on
  // asking.
  auto id = invoke("get_machine_id");
  ASSERT_TRUE(id.ok) << id.error;
  EXPECT_TRUE(id.value.is_string());
}

TEST_F(DesktopWindow, AnEmptyStoreCountsNoSessions) {
  auto count = invoke("get_session_count");
  ASSERT_TRUE(count.ok) << count.error;
  EXPECT_EQ(count.value, 0);
  auto unknown = invoke("get_claude_sdk_session_id", {{"sessionId", "no-such-session"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "Session not found: no-such-session");
}

TEST_F(DesktopWindow, AnEmptyStoreHasAnEmptyFleetAndInbox) {
  auto fleet = invoke("fleet_state");
  ASSERT_TRUE(fleet.ok) << fleet.error;
  // Compared as parsed JSON: the order of the keys does not matter, but an extra field would fail.
  EXPECT_EQ(fleet.value, nlohmann::json::parse(R"({"rows":[],"need_you":0,"running":0,)"
                                               R"("converged":0,"repos":0,"total":0})"));
  auto inbox = invoke("decision_inbox");
  ASSERT_TRUE(inbox.ok) << inbox.error;
  EXPECT_EQ(inbox.value, nlohmann::json::array());
}

// After the empty-store cases: it leaves a session behind.
TEST_F(DesktopWindow, CreatesListsAndRetitlesASessionInTheStore) {
  auto created = invoke("create_session", {{"title", nullptr}});
  ASSERT_TRUE(created.ok) << created.error;
  // A reference into created, which must outlive the comparisons below; the id is copied out as a
  // string.
  const auto& info = created.value["session"];
  std::string id = info["session_id"];
  EXPECT_EQ(info["session_key"], id);
  EXPECT_EQ(info["title"], "Untitled session");
  EXPECT_EQ(info["message_count"], 0);

  auto listed = invoke("list_sessions");
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value["sessions"].size(), 1u) << listed.value;
  EXPECT_EQ(listed.value["sessions"][0], info);
  EXPECT_EQ(listed.value["has_more"], false);

  auto retitled = invoke("update_session_title", {{"sessionId", id}, {"title", "Fix the build"}});
  ASSERT_TRUE(retitled.ok) << retitled.error;
  EXPECT_TRUE(retitled.value.is_null());

  // Reads the file itself rather than asking the application, so the new title is shown to have
  // reached the disk. The store calls the field id where the commands say session_id.
  auto text = base::read_file_if_exists(world->home / ".tolva" / "sessions" / "index.json");
  ASSERT_TRUE(text) << "no index.json in the application's HOME";
  auto index = nlohmann::json::parse(*text);
  ASSERT_EQ(index["sessions"].size(), 1u) << *text;
  EXPECT_EQ(index["sessions"][0]["id"], id);
  EXPECT_EQ(index["sessions"][0]["title"], "Fix the build");
  EXPECT_EQ(index["sessions"][0]["message_count"], 0);
  // The first eight characters of the id are enough to find the session.
  auto read = invoke("get_session", {{"sessionId", id.substr(0, 8)}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value[0]["title"], "Fix the build");
  EXPECT_EQ(read.value[1], nlohmann::json::array());
}

// A converge run started from the page on a session of a clean repository: one round finds
// nothing, so the run stalls, and the page hears the round and the end through its events.
TEST_F(DesktopWindow, AConvergeRunFromThePageReportsItsRoundAndItsEnd) {
  fs::path repo = base::testing::make_git_repo(world->home / "src" / "converge");
  auto root = invoke("set_project_root", {{"path", repo.string()}});
  ASSERT_TRUE(root.ok) << root.error;
  auto created = invoke("create_session", {{"title", "converge"}});
  ASSERT_TRUE(created.ok) << created.error;
  std::string id = created.value["session"]["session_id"];
  // Two rounds are allowed, yet the state read at the end holds one row: the run ended by
  // stalling, not by using up its rounds.
  auto enabled =
      invoke("set_converge_enabled", {{"sessionId", id}, {"enabled", true}, {"maxRounds", 2}});
  ASSERT_TRUE(enabled.ok) << enabled.error;
  EXPECT_EQ(enabled.value["max_rounds"], 2);

  auto started = invoke("start_converge", {{"sessionId", id}});
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(started.value.is_null());
  // The command's null answer carries no outcome, so the test waits for the event. The script in
  // the failure message runs only if the wait fails, and shows the last stream error, if there was
  // one.
  ASSERT_TRUE(wait_until(
      [] { return session->execute("return !!window.__TOLVA__.seen['converge:done'];") == true; },
      60s))
      << session->execute("return window.__TOLVA__.seen['stream:error'] || null;");
  // Read without a wait of its own: it relies on the round's event having arrived before the
  // end's.
  auto round = session->execute("return window.__TOLVA__.seen['converge:round'].last;");
  EXPECT_EQ(round["session_id"], id);
  EXPECT_EQ(round["row"]["found"], "0/0/0/0");
  EXPECT_EQ(round["row"]["net_lines"], "+0");
  auto done = session->execute("return window.__TOLVA__.seen['converge:done'].last;");
  EXPECT_EQ(done["session_id"], id);
  EXPECT_EQ(done["exit_label"], "stalled");
  EXPECT_EQ(done["exit_is_clean"], false);

  auto state = invoke("get_converge_state", {{"sessionId", id}});
  ASSERT_TRUE(state.ok) << state.error;
  EXPECT_EQ(state.value["running"], false);
  EXPECT_EQ(state.value["exit_label"], "stalled");
  EXPECT_EQ(state.value["rows"].size(), 1u);
}

TEST_F(DesktopWindow, KeepsAScreenshot) {
  fs::path file = keep_screenshot(*session, *world, "window");
  auto png = base::read_file_if_exists(file);
  ASSERT_TRUE(png && png->size() > 8);
  // A PNG file begins with an eight-byte signature whose first byte is not a letter, so the name
  // is read from the second byte on.
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

// Last: it closes the window and opens it again.
TEST_F(DesktopWindow, SavesTheWindowStateAtMostOnceASecondAndRestoresIt) {
  std::string id = world->window_id();
  ASSERT_FALSE(id.empty());
  fs::path file = world->state_file();
  // Identifies one save by inode and modification time in nanoseconds, so a file replaced by
  // another is noticed even if the times were equal. No file gives nullopt, which compares unlike
  // any stamp.
  auto stamp = [&]() -> std::optional<std::pair<ino_t, long>> {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
  };
  // Resizes keep coming until the burst has been saved a few times: a loaded machine may take
  // longer to deliver them, so the count is not tied to a time. What holds under any load is
  // the spacing: no two saves of the burst less than a second apart.
  auto last = stamp();
  // The file's own modification times, not the moments the loop noticed them, so the 30 ms polling
  // does not blur the spacing.
  std::vector<long> saved_at;
  auto end = Clock::now() + 30s;
  for (int i = 0; saved_at.size() < 3 && Clock::now() < end; ++i) {
    // Each step asks for a size unlike the one before: 900x600, 901x601, up to 999x699 at i = 99,
    // then 1000x600 at i = 100, and 900x600 again at i = 200.
    world->xdotool(
        {"windowsize", id, std::to_string(900 + i % 200), std::to_string(600 + i % 100)});
    std::this_thread::sleep_for(30ms);
    if (auto now = stamp(); now != last) {
      // A file that is gone for a moment changes the stamp but is not counted as a save.
      if (now) saved_at.push_back(now->second);
      last = now;
    }
  }
  ASSERT_GE(saved_at.size(), 2u) << "a burst of resizes was not saved while it went on";
  for (size_t k = 1; k < saved_at.size(); ++k) {
    // The bound leaves a tenth of a second of tolerance: saves 950 ms apart pass, 850 ms apart
    // fail.
    EXPECT_GE(saved_at[k] - saved_at[k - 1], 900'000'000L) << "saves " << k - 1 << " and " << k;
  }

  // One more resize after a quiet second is saved at once. A loaded machine may still be
  // working through the burst's events, the last of them saved late: the file is first left
  // alone for two seconds, so that resize comes more than a second after the last save.
  auto quiet_since = Clock::now();
  // The result is not checked: if the file never rests for two seconds, the test goes on after
  // twenty.
  wait_until(
      [&] {
        if (auto now = stamp(); now != last) {
          last = now;
          quiet_since = Clock::now();
        }
        return Clock::now() - quiet_since >= 2s;
      },
      20s);
  // The burst never asks for this size, since its heights end at 699.
  world->xdotool({"windowsize", id, "1000", "700"});
  ASSERT_TRUE(wait_until(
      [&] {
        auto text = base::read_file_if_exists(file);
        // Matches the text as written, so it depends on the file keeping one space after the
        // colon.
        return text && text->find("\"width\": 1000") != std::string::npos;
      },
      10s))
      << base::read_file_if_exists(file).value_or("(no file)")
      << "\nthe window: " << world->xdotool({"getwindowgeometry", id}).out;

  ASSERT_TRUE(world->close_window(session)) << "the application did not end";
  // Opened with no arguments, so the test passes no size, and the geometry checked below has to
  // come from what was saved.
  session = world->open_window({});
  ASSERT_TRUE(wait_until([&] { return !world->window_id().empty(); }, 10s));
  // The window id is asked for again, because the one held in id belonged to the closed window.
  auto geometry = world->xdotool({"getwindowgeometry", world->window_id()}).out;
  EXPECT_NE(geometry.find("Geometry: 1000x700"), std::string::npos) << geometry;
}

}  // namespace
}  // namespace tolva_e2e
