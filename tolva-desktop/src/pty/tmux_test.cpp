// tmux behind the panes: real tmux on a private server of each test.
#include "tolva-desktop/src/pty/tmux.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/files.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/session/manager.hpp"
#include "tolva-desktop/src/pty/registry.hpp"
#include "tolva-desktop/src/pty/testing/private_tmux.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::pty {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolva_desktop::testing::PrivateTmux;
using tolva_desktop::testing::RecordingSink;

TEST(TmuxSessionName, KeepsLettersDigitsAndDashes) {
  EXPECT_EQ(tmux_session_name("6f1c2a9e-0b7d-4c1e-9a55-3d2f8e7b1c40"),
            "tolva-6f1c2a9e-0b7d-4c1e-9a55-3d2f8e7b1c40");
  EXPECT_EQ(tmux_session_name("a.b:c d/e_f"), "tolva-a_b_c_d_e_f");
  EXPECT_EQ(tmux_session_name("caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-\xD9\xA3"),
            "tolva-caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC-\xD9\xA3");
  EXPECT_EQ(tmux_session_name("\xF0\x9F\x98\x80!"), "tolva-__");
}

TEST(TmuxAbsent, EveryOperationHasNothingToDo) {
  Tmux none(std::nullopt);
  EXPECT_FALSE(none.found());
  EXPECT_FALSE(none.run({"list-sessions"}));
  EXPECT_FALSE(none.has_session("s1"));
  EXPECT_FALSE(none.wait_for_client("tolva-s1", 100ms));
  EXPECT_FALSE(none.wait_until_quiet("tolva-s1"));
  EXPECT_EQ(none.send_to_agent("s1", "fix it"), Handoff::NoSession);
  EXPECT_EQ(none.clean_orphan_agents(), 0u);
}

// Each test gets its own tmux server.
class TmuxTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    auto bin = PrivateTmux::find();
    if (!bin) GTEST_SKIP() << "tmux is not installed";
    bin_ = *bin;
    server_.emplace(bin_, home());
    shell_.emplace("SHELL", "/bin/sh");
    work_ = home() / "work";
    fs::create_directories(work_);
  }
  void TearDown() override {
    // A typing thread still starting tmux must not see the next test's environment.
    EXPECT_TRUE(wait_for_typing(std::chrono::seconds(15)));
    server_.reset();
  }

  base::Output tmux(std::vector<std::string> args) { return server_->run(args); }
  std::string capture(const std::string& name) { return server_->capture(name); }
  bool wait_for_pane(const std::string& name, const std::string& text,
                     std::chrono::milliseconds limit = 10s) {
    return server_->wait_for_pane(name, text, limit);
  }
  std::set<std::string> sessions() {
    std::set<std::string> out;
    std::string text = tmux({"list-sessions", "-F", "#{session_name}"}).out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) out.insert(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  void new_session(const std::string& name) {
    ASSERT_TRUE(tmux({"new-session", "-d", "-s", name, "-c", work_.string()}).status.success());
  }
  // A session whose pane runs `command` through the shell.
  void new_session_running(const std::string& name, const std::string& command) {
    ASSERT_TRUE(
        tmux({"new-session", "-d", "-s", name, "-c", work_.string(), command}).status.success());
  }
  // Polls `done` every 20 ms for up to 10 s; its last answer.
  template <class Pred>
  bool wait_until_in_tmux(Pred done) {
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  // A tmux of our own in front of the real one.
  std::string wrapper(const std::string& body) {
    fs::path path = home() / "bin" / "tmux";
    fs::create_directories(path.parent_path());
    base::write_file_atomic(path, "#!/bin/sh\n" + body + "\nexec " + bin_ + " \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  std::string bin_;
  std::optional<PrivateTmux> server_;
  std::optional<base::testing::ScopedEnv> shell_;
  fs::path work_;
  RecordingSink sink_;
};

TEST_F(TmuxTest, PaneRunsInItsOwnTmuxSessionThatOutlivesTheTerminal) {
  PtyRegistry registry{Tmux(bin_)};
  const std::string name = "tolva-s1";
  registry.pty_open(sink_, "s1", work_.string(), "  echo first-$((6*7))  ", 80, 24);
  // The first command is typed once the pane's client is attached and the shell is quiet.
  ASSERT_TRUE(wait_for_pane(name, "first-42")) << capture(name);
  EXPECT_TRUE(sink_.wait_for_output("s1", "first-42"));
  EXPECT_EQ(tmux({"show-options", "-t", "=" + name + ":", "status"}).out, "status off\n");
  EXPECT_EQ(tmux({"show-options", "-t", "=" + name + ":", "history-limit"}).out,
            "history-limit 50000\n");
  // What the pane keeps is the limit in force when it was made.
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=" + name + ":", "#{history_limit}"}).out,
            "50000\n");
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=" + name + ":", "#{pane_current_path}"}).out,
            fs::canonical(work_).string() + "\n");
  EXPECT_EQ(tmux({"show-options", "-w", "-t", "=" + name + ":", "remain-on-exit"}).out,
            "remain-on-exit on\n");
  EXPECT_EQ(tmux({"show-environment", "-t", "=" + name, "CLAUDE_CODE_NO_FLICKER"}).out,
            "CLAUDE_CODE_NO_FLICKER=1\n");
  EXPECT_EQ(base::json::to_compact(registry.agent_status("s1")),
            R"({"attached":true,"persisted":true,"tmux":true})");

  registry.pty_close("s1");
  EXPECT_FALSE(registry.pty_alive("s1"));
  EXPECT_EQ(base::json::to_compact(registry.agent_status("s1")),
            R"({"attached":false,"persisted":true,"tmux":true})");

  // Reopening attaches to the same session and types nothing.
  tmux({"set-option", "-t", "=" + name + ":", "status", "on"});
  registry.pty_open(sink_, "s1", work_.string(), "echo second-$((7*7))", 80, 24);
  EXPECT_TRUE(registry.pty_alive("s1"));
  EXPECT_EQ(tmux({"show-options", "-t", "=" + name + ":", "status"}).out, "status off\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(capture(name).find("second-49"), std::string::npos) << capture(name);
  EXPECT_EQ(capture(name).find("echo second"), std::string::npos) << capture(name);

  registry.pty_end("s1");
  EXPECT_FALSE(registry.pty_alive("s1"));
  EXPECT_FALSE(Tmux(bin_).has_session("s1"));
  registry.shutdown();
  EXPECT_EQ(sink_.count("pty:exit"), 0u);
}

// The agent quit or crashed, or the user typed exit: the pane's end reaches the page as it would
// without tmux, and the next open starts the session's command again, in the session's folder.
TEST_F(TmuxTest, APaneWhoseProgramEndsIsReportedAndMadeAfresh) {
  RecordingSink again, third;  // outlive the registry, whose readers write to them
  PtyRegistry registry{Tmux(bin_)};
  const std::string name = "tolva-s1";
  registry.pty_open(sink_, "s1", work_.string(), "echo first-$((6*7))", 80, 24);
  ASSERT_TRUE(wait_for_pane(name, "first-42")) << capture(name);
  registry.pty_write("s1", "exit 3\r");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1)) << capture(name);
  // Now and then tmux 3.3 marks the pane dead without ever keeping its program's status; the
  // end is then reported without a code.
  EXPECT_TRUE(sink_.named("pty:exit")[0].payload == R"({"session_id":"s1","code":3})" ||
              sink_.named("pty:exit")[0].payload == R"({"session_id":"s1","code":null})")
      << sink_.named("pty:exit")[0].payload;
  EXPECT_FALSE(registry.pty_alive("s1"));
  EXPECT_EQ(base::json::to_compact(registry.agent_status("s1")),
            R"({"attached":false,"persisted":false,"tmux":true})");

  registry.pty_open(again, "s1", work_.string(), "echo again-$((7*7)); pwd", 80, 24);
  EXPECT_TRUE(wait_for_pane(name, "again-49")) << capture(name);
  EXPECT_TRUE(wait_for_pane(name, "\n" + fs::canonical(work_).string())) << capture(name);
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=" + name + ":", "#{history_limit}"}).out,
            "50000\n");
  EXPECT_TRUE(registry.pty_alive("s1"));

  // Ended while no pane showed it: the next open makes it afresh too, and says nothing of it.
  registry.pty_close("s1");
  tmux({"send-keys", "-t", "=" + name + ":", "exit 4", "Enter"});
  auto dead = [&] {
    return tmux({"display-message", "-p", "-t", "=" + name + ":", "#{pane_dead}"}).out == "1\n";
  };
  for (auto end = std::chrono::steady_clock::now() + 10s;
       !dead() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dead()) << capture(name);
  EXPECT_FALSE(registry.pty_alive("s1"));
  registry.pty_open(third, "s1", work_.string(), "echo third-$((8*8))", 80, 24);
  EXPECT_TRUE(wait_for_pane(name, "third-64")) << capture(name);
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=" + name + ":", "#{pane_dead}"}).out, "0\n");
  registry.shutdown();
  EXPECT_EQ(again.count("pty:exit") + third.count("pty:exit"), 0u);
}

TEST_F(TmuxTest, APaneEndedByASignalHasNoCodeFromOlderTmux) {
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), std::nullopt, 80, 24);
  ASSERT_TRUE(Tmux(bin_).wait_for_client("tolva-s1", 5s));
  ASSERT_TRUE(Tmux(bin_).wait_until_quiet("tolva-s1"));
  registry.pty_write("s1", "kill -9 $$\r");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1)) << capture("tolva-s1");
  // tmux 3.4 and later tell the signal; older ones tell nothing.
  EXPECT_TRUE(sink_.named("pty:exit")[0].payload == R"({"session_id":"s1","code":137})" ||
              sink_.named("pty:exit")[0].payload == R"({"session_id":"s1","code":null})")
      << sink_.named("pty:exit")[0].payload;
  EXPECT_FALSE(Tmux(bin_).has_session("s1"));
}

// A pane that ends after its terminal has long been quiet, with no key that would echo, is
// noticed all the same: tmux tells its end.
TEST_F(TmuxTest, APaneEndingLongAfterItsLastOutputIsNoticed) {
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), std::nullopt, 80, 24);
  ASSERT_TRUE(Tmux(bin_).wait_for_client("tolva-s1", 5s));
  ASSERT_TRUE(Tmux(bin_).wait_until_quiet("tolva-s1"));
  std::this_thread::sleep_for(4s);
  const std::string pid = tmux({"display-message", "-p", "-t", "=tolva-s1:", "#{pane_pid}"}).out;
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0) << pid;
  EXPECT_TRUE(sink_.wait_for_count("pty:exit", 1, 10s)) << capture("tolva-s1");
  EXPECT_FALSE(registry.pty_alive("s1"));
}

// The pane's program reads its keys as bytes: `od` prints each byte it is given on a line.
constexpr const char* kByteReader =
    "stty raw -echo; echo rea''dy-$((2*3)); exec od -An -tx1 -w1 -v";

// The bytes the byte reader printed, in order, as hexadecimal pairs joined by " ".
std::string bytes_read(const std::string& output) {
  std::string out;
  size_t from = output.find("ready-6");
  if (from == std::string::npos) return out;
  for (size_t i = from; i + 2 < output.size(); ++i) {
    if (output[i] == ' ' && std::isxdigit(static_cast<unsigned char>(output[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(output[i + 2])) &&
        (i + 3 == output.size() || output[i + 3] == '\n' || output[i + 3] == '\r')) {
      if (!out.empty()) out += ' ';
      out += output.substr(i + 1, 2);
      i += 2;
    }
  }
  return out;
}

bool wait_for_bytes(RecordingSink& sink, const std::string& want) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (bytes_read(sink.output("s1")) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// No key of tmux's reaches the user: the prefix and every other key go to the program.
TEST_F(TmuxTest, ControlKeysArriveAtTheProgramAsTheirBytes) {
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), kByteReader, 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "ready-6")) << capture("tolva-s1");
  // Ctrl+B then c, d, x and &, which tmux's own keys would take; Ctrl+A, Ctrl+K, an arrow key,
  // a character of more than one byte.
  registry.pty_write("s1",
                     "\x02"
                     "c\x02"
                     "d\x02"
                     "x\x02&\x01\x0b\x1b[A\xc3\xa9");
  const std::string want = "02 63 02 64 02 78 02 26 01 0b 1b 5b 41 c3 a9";
  EXPECT_TRUE(wait_for_bytes(sink_, want)) << bytes_read(sink_.output("s1"));
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=tolva-s1:", "#{session_windows}"}).out, "1\n");
  EXPECT_EQ(tmux({"list-clients", "-F", "#{client_session}"}).out, "tolva-s1\n");
  EXPECT_EQ(tmux({"show-options", "-t", "=tolva-s1:", "prefix"}).out, "prefix None\n");
  EXPECT_EQ(tmux({"show-options", "-t", "=tolva-s1:", "prefix2"}).out, "prefix2 None\n");
  EXPECT_TRUE(registry.pty_alive("s1"));
}

// The page's emulator gets the program's own output: a program that asks for the mouse has it
// asked of the emulator, and the emulator's reports reach the program, also after a re-attach.
TEST_F(TmuxTest, AProgramThatAsksForTheMouseGetsItsReports) {
  RecordingSink again;  // outlives the registry, whose reader writes to it
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(),
                    std::string("printf '\\033[?1000h\\033[?1006h'; ") + kByteReader, 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "ready-6")) << "SINK[" << sink_.output("s1") << "]";
  EXPECT_NE(sink_.output("s1").find("\x1b[?1000h\x1b[?1006h"), std::string::npos);
  registry.pty_write("s1", "\x1b[<64;10;5M");
  EXPECT_TRUE(wait_for_bytes(sink_, "1b 5b 3c 36 34 3b 31 30 3b 35 4d"))
      << bytes_read(sink_.output("s1"));

  registry.pty_close("s1");
  registry.pty_open(again, "s1", work_.string(), std::nullopt, 80, 24);
  ASSERT_TRUE(again.wait_for_output("s1", "\x1b[?1006h")) << again.output("s1");
  EXPECT_NE(again.output("s1").find("\x1b[?1000h"), std::string::npos);
  EXPECT_EQ(again.output("s1").find("\x1b[?1003h"), std::string::npos) << "not asked for";
}

// What a terminal shows of a kept pane that printed 1 to 300: drawn from a reset emulator, with
// its first, middle and last lines.
void expect_whole_history(const std::string& shown) {
  EXPECT_TRUE(
      shown.starts_with("\x1b"
                        "c"))
      << shown.substr(0, 200);
  for (const char* line : {"\r\n1\x1b[0m\r\n", "\r\n150\x1b[0m\r\n", "\r\n300\x1b[0m\r\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line;
  }
}

// The pane's history comes back whole when a pane attaches again (after a restart, or another
// session was shown), into the emulator's scrollback, with the screen as it is below it.
TEST_F(TmuxTest, AReattachedPaneShowsItsWholeHistory) {
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), "seq 1 300; echo do''ne-$((3*3))", 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "done-9")) << capture("tolva-s1");
  // The first attach showed the new pane's screen, then its output as the program wrote it.
  EXPECT_TRUE(
      sink_.output("s1").starts_with("\x1b"
                                     "c"))
      << sink_.output("s1").substr(0, 200);
  EXPECT_NE(sink_.output("s1").find("\r\n299\r\n300\r\n"), std::string::npos);
  registry.pty_close("s1");

  RecordingSink again;            // outlives the registry, whose reader writes to it
  PtyRegistry later{Tmux(bin_)};  // as after a restart
  later.pty_open(again, "s1", work_.string(), "never typed", 100, 30);
  ASSERT_TRUE(again.wait_for_output("s1", "done-9")) << "AGAIN[" << again.output("s1") << "]";
  expect_whole_history(again.output("s1"));
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=tolva-s1:", "#{pane_width}x#{pane_height}"}).out,
            "100x30\n");
  later.pty_resize("s1", 90, 20);
  for (int i = 0; i < 100; ++i) {
    if (tmux({"display-message", "-p", "-t", "=tolva-s1:", "#{pane_width}x#{pane_height}"}).out ==
        "90x20\n") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "=tolva-s1:", "#{pane_width}x#{pane_height}"}).out,
            "90x20\n");
  EXPECT_EQ(capture("tolva-s1").find("never typed"), std::string::npos);
}

// Started again, the window may open a kept pane twice in a moment (its page loads again to take
// the user's language and theme), and sizes it each time before the pane's client has attached
// (held back here, as on a loaded machine): the pane that stays shows its whole history and what
// comes after it, never a blank screen.
TEST_F(TmuxTest, APaneOpenedTwiceAfterARestartShowsItsWholeHistory) {
  {
    PtyRegistry before{Tmux(bin_)};
    before.pty_open(sink_, "s1", work_.string(), "seq 1 300; echo do''ne-$((3*3))", 80, 24);
    ASSERT_TRUE(sink_.wait_for_output("s1", "done-9")) << capture("tolva-s1");
  }
  // The sinks outlive the registry, whose readers may still be writing to them as it ends.
  RecordingSink first, second;
  PtyRegistry later{Tmux(wrapper(R"(case "$*" in *"-C attach-session"*) sleep 0.3;; esac)"))};
  later.pty_open(first, "s1", work_.string(), std::nullopt, 100, 30);
  later.pty_resize("s1", 100, 30);
  later.pty_open(second, "s1", work_.string(), std::nullopt, 100, 30);
  later.pty_resize("s1", 101, 30);
  ASSERT_TRUE(second.wait_for_output("s1", "done-9")) << "[" << second.output("s1") << "]";
  expect_whole_history(second.output("s1"));
  later.pty_write("s1", "echo after-$((6*7))\r");
  EXPECT_TRUE(second.wait_for_output("s1", "after-42")) << second.output("s1");
  // The first terminal was replaced, which tells no end.
  EXPECT_EQ(first.count("pty:exit"), 0u);
  EXPECT_EQ(first.output("s1").find("after-42"), std::string::npos);
}

// Opening a pane again the moment it ended runs its command again, every time, and tells the end
// once.
TEST_F(TmuxTest, APaneOpenedAgainRightAfterItsEndRunsAfresh) {
  std::deque<RecordingSink> sinks;  // outlive the registry, whose readers write to them
  PtyRegistry registry{Tmux(bin_)};
  for (int round = 1; round <= 8; ++round) {
    RecordingSink& sink = sinks.emplace_back();
    const std::string mark = fmt::format("round-{}", round);
    // tmux 3.3 now and then keeps nothing of what a program wrote the instant before it ended
    // (the dead pane's own screen lacks it): the mark is written a moment before the end.
    registry.pty_open(sink, "s1", work_.string(),
                      fmt::format("echo round-$(({}+0)); sleep 0.2; exit 5", round), 80, 24);
    ASSERT_TRUE(sink.wait_for_output("s1", mark)) << round << capture("tolva-s1");
    ASSERT_TRUE(sink.wait_for_count("pty:exit", 1)) << round;
    EXPECT_NE(sink.output("s1").find(mark), std::string::npos) << "the last output";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.count("pty:exit"), 1u) << round;
  }
}

// The page sizes a pane, and may type into it, the moment it opened, before the pane's client has
// attached (held back here, as on a loaded machine): the pane still shows as it was at attach.
// Right after an end as well, where it showed nothing more than the last look of the old pane.
TEST_F(TmuxTest, APaneShowsItselfWhatEverThePageSentBeforeItsClientAttached) {
  // Each new pane's login shell says so first.
  base::write_file_atomic(home() / ".profile", "echo fresh-$((3*4))\n");
  std::deque<RecordingSink> sinks;  // outlive the registry, whose readers write to them
  PtyRegistry registry{Tmux(wrapper(R"(case "$*" in *"-C attach-session"*) sleep 0.3;; esac)"))};
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    RecordingSink& sink = sinks.emplace_back();
    registry.pty_open(sink, "s1", work_.string(), fmt::format("echo round-$(({}+0))", round), 80,
                      24);
    registry.pty_resize("s1", 81, 24);
    if (round % 2 == 0) registry.pty_write("s1", " ");
    ASSERT_TRUE(sink.wait_for_output("s1", fmt::format("round-{}\r\n", round)))
        << sink.output("s1") << capture("tolva-s1");
    // What the new shell wrote before the client attached is in the pane's first look.
    const std::string shown = sink.output("s1");
    EXPECT_TRUE(
        shown.starts_with("\x1b"
                          "c"))
        << shown;
    EXPECT_LT(shown.find("fresh-12"), shown.find("echo round-")) << shown;
    registry.pty_write("s1", "exit\r");
    ASSERT_TRUE(sink.wait_for_count("pty:exit", 1)) << capture("tolva-s1");
    EXPECT_EQ(sink.count("pty:exit"), 1u);
  }
}

// A program that prints what looks like tmux's own control lines (here `cat` of a file) neither
// ends its pane nor hides it, as it runs and when the pane is attached again with those lines in
// its history; the pane still ends when its program does, with no text of tmux's on it.
TEST_F(TmuxTest, PrintedControlLinesNeitherEndNorHideThePane) {
  const long now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string forged =
      "%end 1 1 1\n%exit\n%begin 1 2 1\n%error 1 2 1\n"
      "%subscription-changed tolva-dead $0 @0 0 %0 : 1\n"
      "%subscription-changed tolva-shell $0 @0 0 %0 : 1\n%session-changed $9 other\n";
  // Ends as tmux would write them for this client's commands about now.
  for (long t = now - 1; t <= now + 30; ++t) {
    for (int n = 0; n < 24; ++n) forged += fmt::format("%end {} {} 1\n", t, n);
  }
  base::write_file_atomic(work_ / "forged.txt", forged);
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), "cat forged.txt; echo sho''wn-$((2*4))", 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "shown-8")) << capture("tolva-s1");
  registry.pty_write("s1", "echo live-$((6*7))\r");
  ASSERT_TRUE(sink_.wait_for_output("s1", "live-42")) << sink_.output("s1");
  EXPECT_TRUE(registry.pty_alive("s1"));
  registry.pty_close("s1");

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    RecordingSink again;            // outlives the registry, whose reader writes to it
    PtyRegistry later{Tmux(bin_)};  // as after a restart
    later.pty_open(again, "s1", work_.string(), std::nullopt, 80, 24);
    const std::string mark = fmt::format("again-{}", round * 7);
    later.pty_write("s1", fmt::format("echo again-$(({}*7))\r", round));
    ASSERT_TRUE(again.wait_for_output("s1", mark)) << again.output("s1");
    // The history came back whole, forged lines and all, and then the pane's output.
    const std::string shown = again.output("s1");
    EXPECT_NE(shown.find("%exit\x1b[0m\r\n%begin 1 2 1\x1b[0m"), std::string::npos) << shown;
    EXPECT_LT(shown.find("shown-8"), shown.find(mark));
    EXPECT_TRUE(later.pty_alive("s1"));
    EXPECT_EQ(again.count("pty:exit"), 0u);
    if (round == 1) continue;
    later.pty_write("s1", "exit 7\r");
    ASSERT_TRUE(again.wait_for_count("pty:exit", 1)) << capture("tolva-s1");
    EXPECT_FALSE(later.pty_alive("s1"));
    EXPECT_EQ(again.output("s1").find("Pane is dead"), std::string::npos) << again.output("s1");
  }
}

// The page's header says what runs in the pane: tmux tells when the pane's program (here `cat`)
// runs and when the pane is back at its shell, and says nothing before the command was typed.
TEST_F(TmuxTest, APaneBackAtItsShellIsTold) {
  RecordingSink again;  // outlives the registry, whose reader writes to it
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), "echo typ''ed-$((3*3)); cat", 80, 24);
  // What the events told, in order.
  auto shells = [](const std::vector<tolva_desktop::testing::RecordedEvent>& all) {
    std::vector<bool> out;
    for (const auto& e : all) {
      if (e.name == "pty:program") out.push_back(e.json().at("shell"));
    }
    return out;
  };
  ASSERT_TRUE(sink_.wait_until([&](const auto& all) { return shells(all) == std::vector{false}; }))
      << sink_.output("s1");
  EXPECT_NE(sink_.output("s1").find("typed-9"), std::string::npos);
  registry.pty_write("s1", "\x04");  // cat's input ends
  EXPECT_TRUE(sink_.wait_until([&](const auto& all) {
    return shells(all) == std::vector{false, true};
  })) << sink_.output("s1");
  registry.pty_close("s1");
  // Attached again: the pane says where it is at once.
  registry.pty_open(again, "s1", work_.string(), "never typed", 80, 24);
  EXPECT_TRUE(again.wait_until([&](const auto& all) { return shells(all) == std::vector{true}; }))
      << again.output("s1");
}

// A quiet pane costs no process: its end is told by tmux, not asked for.
TEST_F(TmuxTest, AQuietPaneRunsNoTmuxCommand) {
  const fs::path log = home() / "tmux-runs";
  PtyRegistry registry{Tmux(wrapper("echo \"$1\" >> " + log.string()))};
  registry.pty_open(sink_, "s1", work_.string(), "echo qui''et-$((4*4))", 80, 24);
  ASSERT_TRUE(sink_.wait_for_output("s1", "quiet-16")) << capture("tolva-s1");
  ASSERT_TRUE(wait_for_typing(15s));
  const std::string before = base::read_file_if_exists(log).value_or("");
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(base::read_file_if_exists(log).value_or(""), before);
  registry.pty_write("s1", "exit 2\r");
  ASSERT_TRUE(sink_.wait_for_count("pty:exit", 1)) << capture("tolva-s1");
}

// tmux reads an argument that starts with "-" as a flag, and one that ends in ";" as the end of
// a command.
TEST_F(TmuxTest, ACommandIsTypedAsItIs) {
  struct Row {
    std::string command, shown, ran;
  };
  const Row rows[] = {
      {"-v-not-a-flag; echo typed-$((5*5))", "-v-not-a-flag", "typed-25"},
      {"echo semi-$((2*3));", "echo semi-$((2*3));", "semi-6"},
      {"echo back\\;", "echo back\\;", "back;"},
  };
  int n = 0;
  for (const Row& row : rows) {
    PtyRegistry registry{Tmux(bin_)};
    const std::string id = "s" + std::to_string(++n);
    const std::string name = "tolva-" + id;
    registry.pty_open(sink_, id, work_.string(), row.command, 80, 24);
    EXPECT_TRUE(wait_for_pane(name, "\n" + row.ran)) << capture(name);
    EXPECT_NE(capture(name).find(row.shown), std::string::npos) << capture(name);
    registry.pty_end(id);
  }
}

// tmux would start the session in a folder of its own and keep it for the next open, which would
// then attach to a shell in the wrong folder without typing the command.
TEST_F(TmuxTest, AFolderThatCannotBeEnteredMakesNoSession) {
  PtyRegistry registry{Tmux(bin_)};
  base::write_file_atomic(home() / "a-file", "");
  struct Row {
    fs::path folder;
    std::string error;
  };
  const Row rows[] = {
      {home() / "missing", "could not start the terminal: No such file or directory (os error 2)"},
      {home() / "a-file", "could not start the terminal: Not a directory (os error 20)"},
      {"", "could not start the terminal: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    try {
      registry.pty_open(sink_, "s1", row.folder.string(), "echo typed-$((3*3))", 80, 24);
      ADD_FAILURE() << "opened in " << row.folder;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), row.error);
    }
    EXPECT_FALSE(registry.pty_alive("s1"));
    EXPECT_EQ(sessions(), std::set<std::string>{}) << row.folder;
  }
  registry.pty_open(sink_, "s1", work_.string(), "echo typed-$((3*3)); pwd", 80, 24);
  EXPECT_TRUE(wait_for_pane("tolva-s1", "typed-9")) << capture("tolva-s1");
  EXPECT_TRUE(wait_for_pane("tolva-s1", "\n" + fs::canonical(work_).string()))
      << capture("tolva-s1");
}

TEST_F(TmuxTest, TmuxWithoutNewSessionVariables) {
  PtyRegistry registry{Tmux(wrapper(R"(for a; do [ "$a" = -e ] && exit 1; done)"))};
  ::testing::internal::CaptureStderr();
  registry.pty_open(sink_, "s1", work_.string(), std::nullopt, 80, 24);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tolva: tmux rejected `new-session -e` (needs 3.2+); the agent will run "
                     "without tolva's terminal tuning\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(Tmux(bin_).has_session("s1"));
  EXPECT_TRUE(registry.pty_alive("s1"));
  EXPECT_NE(tmux({"show-environment", "-t", "=tolva-s1", "CLAUDE_CODE_NO_FLICKER"}).out,
            "CLAUDE_CODE_NO_FLICKER=1\n");
}

TEST_F(TmuxTest, FailuresOfTmux) {
  {
    PtyRegistry registry{Tmux(wrapper("exit 1"))};
    try {
      registry.pty_open(sink_, "s1", work_.string(), "claude", 80, 24);
      ADD_FAILURE() << "opened";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "could not create the tmux session");
    }
    EXPECT_FALSE(registry.pty_alive("s1"));
  }
  {
    // Options that do not apply are a diagnostic only.
    PtyRegistry registry{Tmux(wrapper(R"(for a; do [ "$a" = focus-events ] && exit 1; done)"))};
    ::testing::internal::CaptureStderr();
    registry.pty_open(sink_, "s2", work_.string(), std::nullopt, 80, 24);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("tolva: could not apply tmux options to tolva-s2; the terminal will work "
                       "but may show a status bar, fight the mouse, or redraw coarsely\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(registry.pty_alive("s2"));
  }
}

TEST_F(TmuxTest, SessionsAreAddressedByExactName) {
  new_session("tolva-abc-2");
  Tmux t(bin_);
  EXPECT_FALSE(t.has_session("abc"));
  EXPECT_FALSE(t.has_session(""));
  EXPECT_EQ(t.send_to_agent("abc", "fix"), Handoff::NoSession);
  PtyRegistry registry{t};
  registry.pty_end("abc");
  EXPECT_EQ(sessions(), (std::set<std::string>{"tolva-abc-2"}));
  EXPECT_TRUE(t.has_session("abc-2"));
}

TEST_F(TmuxTest, AnOuterTmuxDoesNotCaptureOurs) {
  // Inside a tmux of the user's, TMUX names that server; ours must not talk to it.
  base::testing::ScopedEnv outer("TMUX", (home() / "outer-socket").string() + ",1,0");
  base::testing::ScopedEnv pane("TMUX_PANE", "%3");
  PtyRegistry registry{Tmux(bin_)};
  registry.pty_open(sink_, "s1", work_.string(), "echo inside-$((2*21))", 80, 24);
  EXPECT_TRUE(sink_.wait_for_output("s1", "inside-42"));
  EXPECT_TRUE(registry.pty_alive("s1"));
}

TEST_F(TmuxTest, HandingTextToTheAgent) {
  Tmux t(bin_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t.send_to_agent("s1", "echo x"), Handoff::NoSession);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "answers without waiting";

  // A program that reads lines stands in for the agent.
  new_session_running("tolva-s1", "exec awk '{ print \"got: \" $0; fflush() }'");
  ASSERT_EQ(t.send_to_agent("s1", "fix the finding"), Handoff::Sent);
  EXPECT_TRUE(wait_for_pane("tolva-s1", "got: fix the finding")) << capture("tolva-s1");
  // A text that starts like a flag of send-keys is still typed as text.
  ASSERT_TRUE(wait_for_typing(15s));
  ASSERT_EQ(t.send_to_agent("s1", "-l --help me"), Handoff::Sent);
  EXPECT_TRUE(wait_for_pane("tolva-s1", "got: -l --help me")) << capture("tolva-s1");

  // A pane that keeps printing is busy, and nothing is typed into it.
  new_session_running("tolva-s2",
                      "exec awk 'BEGIN { for (i = 0; ; i++) { print i; fflush(); "
                      "system(\"sleep 0.05\") } }'");
  EXPECT_EQ(t.send_to_agent("s2", "never-typed"), Handoff::Busy);
  EXPECT_EQ(capture("tolva-s2").find("never-typed"), std::string::npos);
}

// Once the agent has exited the pane is back at its shell: a fix typed there would run as shell
// commands, so the hand-off says there is no session to take it.
TEST_F(TmuxTest, APaneBackAtItsShellTakesNoText) {
  Tmux t(bin_);
  new_session("tolva-s1");
  const fs::path marker = work_ / "ran";
  EXPECT_EQ(t.send_to_agent("s1", "touch " + marker.string()), Handoff::NoSession);
  // A login shell shows as "-sh", and a shell started by path with its folder.
  new_session_running("tolva-s2", R"(exec perl -e 'exec {"/bin/sh"} "-sh", "-i"')");
  new_session_running("tolva-s3", "exec /bin/sh -i");
  // Once each pane's shell runs (perl is there a moment first).
  for (const char* name : {"=tolva-s2:", "=tolva-s3:"}) {
    EXPECT_TRUE(wait_until_in_tmux([&] {
      return tmux({"display-message", "-p", "-t", name, "#{pane_current_command}"}).out == "sh\n";
    })) << name;
  }
  // Once each pane's program is the shell itself (the first moments run the starter).
  for (const char* name : {"tolva-s2", "tolva-s3"}) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto command = [&] {
      return base::trim(tmux({"display-message", "-p", "-t", std::string("=") + name + ":",
                              "#{pane_current_command}"})
                            .out);
    };
    while (command() != "sh" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(command(), "sh") << name;
  }
  EXPECT_EQ(t.send_to_agent("s2", "touch " + marker.string()), Handoff::NoSession);
  EXPECT_EQ(t.send_to_agent("s3", "touch " + marker.string()), Handoff::NoSession);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(marker));
  for (const char* name : {"tolva-s1", "tolva-s2", "tolva-s3"}) {
    EXPECT_EQ(capture(name).find("touch"), std::string::npos) << capture(name);
  }
}

TEST_F(TmuxTest, WaitingForAClientEndsAtItsTimeLimit) {
  new_session("tolva-s1");
  EXPECT_FALSE(Tmux(bin_).wait_for_client("tolva-s1", 200ms));
}

TEST_F(TmuxTest, OrphanAgentsAreEndedOnlyWhenTheirSessionIsGone) {
  Tmux t(bin_);
  EXPECT_EQ(t.clean_orphan_agents(), 0u) << "no server runs";
  tolva_core::session::SessionManager store;
  auto kept = store.create_session(std::string("kept"));
  auto gone = store.create_session(std::string("gone"));
  for (const auto& name : {tmux_session_name(kept.id), tmux_session_name(gone.id),
                           std::string("tolva-unknown"), std::string("mine")}) {
    new_session(name);
  }
  store.delete_session(gone.id);
  EXPECT_EQ(t.clean_orphan_agents(), 2u);
  EXPECT_EQ(sessions(), (std::set<std::string>{tmux_session_name(kept.id), "mine"}));

  // A store that cannot be read ends nothing: every agent could be an orphan then.
  base::write_file_atomic(store.sessions_dir() / "index.json", "not json");
  EXPECT_THROW(t.clean_orphan_agents(), base::Error);
  EXPECT_EQ(sessions(), (std::set<std::string>{tmux_session_name(kept.id), "mine"}));
}

}  // namespace
}  // namespace tolva_desktop::pty
