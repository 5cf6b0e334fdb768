// What a tmux control client writes, turned into the pane's output, without tmux: tmux itself
// is in tmux_test.
#include "tolva-desktop/src/pty/control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tolva_desktop::pty {
namespace {

TEST(ControlTest, OutputIsUnescaped) {
  EXPECT_EQ(control_unescape(R"(a\015\012b\134c\033[0m)"), "a\r\nb\\c\x1b[0m");
  // What is not an escape of three octal digits stays.
  EXPECT_EQ(control_unescape(R"(\9x \01 end\)"), R"(\9x \01 end\)");
  EXPECT_EQ(control_unescape("h\xc3\xa9"), "h\xc3\xa9");
}

TEST(ControlTest, KeysGoAsTheirBytes) {
  EXPECT_EQ(control_keys("=tolva-s1:",
                         "\x02"
                         "a\xc3\xa9\r"),
            "send-keys -t '=tolva-s1:' -H 02 61 c3 a9 0d\n");
  std::string keys = control_keys("=t:", std::string(300, 'x'));
  EXPECT_EQ(keys.find("send-keys", 1), keys.find('\n') + 1) << "two commands";
  EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 2);
  EXPECT_EQ(control_keys("=t:", ""), "");
  EXPECT_EQ(control_resize(120, 40), "refresh-client -C 120x40\n");
  EXPECT_TRUE(control_attach_commands("=t:", 100, 30, "#{pane_dead}")
                  .starts_with("display-message -p 'tolva-attach' ; refresh-client -C 100x30 ; "));
}

// The answer of this client's command `n`.
std::string block(int n, const std::vector<std::string>& lines) {
  std::string out = fmt::format("%begin 1 {} 1\n", n);
  for (const auto& l : lines) out += l + "\n";
  return out + fmt::format("%end 1 {} 1\n", n);
}

// The answers to the attach commands. The state line: dead, alternate, cursor x and y, cursor
// shown, cursor keys, keypad, the five mouse flags, history lines, height, scroll region, and
// the pane's id, "%0" unless the state names one.
std::string answer(std::string state, const std::vector<std::string>& pane,
                   const std::vector<std::string>& main = {""}) {
  if (state.find('%') == std::string::npos) state += " %0";
  return block(11, {"tolva-attach"}) + block(12, {}) + block(13, {}) + block(14, {}) +
         block(15, {state}) + block(16, pane) + block(17, main);
}

TEST(ControlTest, TheHistoryAndScreenComeFirstAndEarlierOutputIsInThem) {
  ControlStream stream;
  EXPECT_FALSE(stream.take_request());
  std::string out = stream.feed(
      "%begin 1 1 0\n%end 1 1 0\n%session-changed $0 tolva-s1\n%output %0 before\\015\\012\n");
  EXPECT_EQ(out, "") << "before the captures, output is in them";
  EXPECT_TRUE(stream.take_request());
  EXPECT_FALSE(stream.take_request()) << "once";
  stream.feed("%session-changed $1 other\n");
  EXPECT_FALSE(stream.take_request());
  // Split anywhere, the stream reads the same.
  std::string text =
      answer("0 0 2 1 1 0 0 0 0 0 0 0 2 3 0 2", {"old 1", "\x1b[31mold 2", "$ ls", "$ ", ""});
  out = stream.feed(text.substr(0, 10));
  out += stream.feed(text.substr(10) + "%output %0 after\\015\\012\n");
  EXPECT_EQ(out,
            "\x1b"
            "cold 1\x1b[0m\r\n\x1b[31mold 2\x1b[0m\r\n$ ls\x1b[0m\r\n$ \x1b[0m\r\n\x1b[0m"
            "\x1b[2;3Hafter\r\n");
  EXPECT_FALSE(stream.ended());
  // Answers to later commands say nothing.
  EXPECT_EQ(stream.feed("%begin 1 3 1\n%end 1 3 1\n%output %0 x\n"), "x");
}

// Keys typed and sizes set before the client attached are answered before the attach commands:
// those answers are not taken for theirs, at the first attach nor when the pane ended.
TEST(ControlTest, AnswersToEarlierCommandsAreNotTheAttachAnswers) {
  ControlStream stream;
  std::string out = stream.feed(block(1, {}) + "%session-changed $0 tolva-s1\n" + block(2, {}) +
                                block(3, {"a line"}));
  EXPECT_TRUE(stream.take_request());
  out += stream.feed(block(4, {}) + answer("0 0 2 0 1 0 0 0 0 0 0 0 0 1 0 0", {"$ "}) +
                     "%output %0 ls\n");
  EXPECT_EQ(out,
            "\x1b"
            "c$ \x1b[0m\x1b[1;3Hls");
  stream.feed("%subscription-changed tolva-dead $0 @0 0 %0 : 1\n");
  EXPECT_TRUE(stream.take_request());
  out = stream.feed(block(20, {}) + block(21, {}));
  EXPECT_FALSE(stream.ended());
  out += stream.feed(answer("1 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {"bye"}));
  EXPECT_EQ(out,
            "\x1b"
            "cbye\x1b[0m\x1b[1;1H");
  EXPECT_TRUE(stream.ended());
}

TEST(ControlTest, AProgramOnItsOwnScreenGetsItBackWithItsModes) {
  ControlStream stream;
  // History of one line, the alternate screen (two lines), then the main screen under it.
  std::string out = stream.feed(
      answer("0 1 0 0 0 1 1 1 0 0 1 0 1 2 0 0", {"hist", "vim 1", "vim 2"}, {"main 1", "main 2"}));
  EXPECT_EQ(out,
            "\x1b"
            "chist\x1b[0m\r\nmain 1\x1b[0m\r\nmain 2\x1b[0m\x1b[?1049h\x1b[Hvim 1\x1b[0m\r\n"
            "vim 2\x1b[0m\x1b[1;1r\x1b[1;1H\x1b[?25l\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h");
}

TEST(ControlTest, OnlyTmuxTellingThePaneDeadEndsTheStream) {
  {
    ControlStream stream;
    stream.feed(answer("1 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {""}));
    EXPECT_TRUE(stream.ended()) << "dead at attach";
  }
  {
    ControlStream stream;
    stream.feed(answer("0 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {""}));
    stream.feed("%subscription-changed tolva-dead $0 @0 0 %0 : 0\n");
    EXPECT_FALSE(stream.ended());
    stream.feed("%subscription-changed other $0 @0 0 %0 : 1\n");
    EXPECT_FALSE(stream.ended());
    stream.feed("%subscription-changed tolva-dead $0 @0 0 %0 : 1\n");
    EXPECT_FALSE(stream.ended()) << "the pane is shown once more first";
    EXPECT_TRUE(stream.take_request());
    EXPECT_EQ(stream.feed("%output %0 lost\n"), "");
    std::string last = stream.feed(answer("1 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {"bye"}));
    EXPECT_EQ(last,
              "\x1b"
              "cbye\x1b[0m\x1b[1;1H");
    EXPECT_TRUE(stream.ended());
  }
  {
    ControlStream stream;
    stream.feed(
        "%begin 1 1 1\ntolva-attach\n%end 1 1 1\n"
        "%begin 1 2 1\n%end 1 2 1\n%begin 1 3 1\n%end 1 3 1\n%begin 1 4 1\n%end 1 4 1\n"
        "%begin 1 5 1\nno pane\n%error 1 5 1\n%begin 1 6 1\n%error 1 6 1\n"
        "%begin 1 7 1\n%error 1 7 1\n");
    EXPECT_FALSE(stream.ended());
    EXPECT_EQ(stream.feed("%output %1 late\n"), "late") << "output flows after a failed capture";
    stream.feed("%exit\n");
    EXPECT_FALSE(stream.ended()) << "the client going is not the pane's end";
  }
}

// What a pane's program printed, and answers tmux never gives, found by feeding the reader
// streams made at random: none ends the stream, none reads past what came, none shows text of
// a block as a notification.
TEST(ControlTest, PrintedTextAndImpossibleAnswersAreNeitherNotificationsNorSizes) {
  const std::string live = "0 0 0 1 1 0 0 0 0 0 0 0 1 2 0 1";
  // A program's lines as a capture holds them: unescaped, one a line.
  const std::vector<std::string> printed = {
      "%end 1 16 0",
      "%end 2 16 1",
      "%end 1 16 1 ",
      "%error 1 16",
      "%exit",
      "%exit reason",
      "%begin 1 2 1",
      "%begin 1 2",
      "%session-changed $1 other",
      "%subscription-changed tolva-dead $0 @0 0 %0 : 1",
      "%subscription-changed tolva-shell $0 @0 0 %0 : 1",
      "%output %0 \\033c",
  };
  std::vector<std::string> pane = printed;
  pane.push_back("$ ");
  struct Case {
    const char* name;
    std::string stream;
    std::string shown;  // what the stream shows, "*" for the printed lines
    bool ended;
  };
  const std::string lines = [&] {
    std::string out;
    for (const auto& l : printed) out += l + "\x1b[0m\r\n";
    return out;
  }();
  const Case cases[] = {
      {"printed control lines are history",
       answer(fmt::format("0 0 2 1 1 0 0 0 0 0 0 0 {} 1 0 0", printed.size()), pane) +
           "%output %0 after\n",
       "\x1b"
       "c*$ \x1b[0m\x1b[2;3Hafter",
       false},
      {"a history of 2^64 - 1 lines and two on screen",
       answer("0 0 0 0 1 0 0 0 0 0 0 0 18446744073709551615 2 0 1", {"a"}) + "%output %0 x\n", "x",
       false},
      {"a history past 2^64", answer("0 0 0 0 1 0 0 0 0 0 0 0 18446744073709551616 1 0 0", {"a"}),
       "", false},
      {"a cursor past any screen", answer("0 0 4294967295 0 1 0 0 0 0 0 0 0 0 1 0 0", {"a"}), "",
       false},
      {"a scroll region past any screen",
       answer("0 0 0 0 1 0 0 0 0 0 0 0 0 1 0 18446744073709551615", {"a"}), "", false},
      {"no height", answer("0 0 0 0 1 0 0 0 0 0 0 0 0 0 0 0", {"a"}), "", false},
      {"a field that is no number", answer("0 0 0 0 1 0 0 0 0 0 0 0 -1 1 0 0", {"a"}), "", false},
      {"a field missing", answer("0 0 0 0 1 0 0 0 0 0 0 0 0 1 0", {"a"}), "", false},
      {"fewer lines than the state says", answer(live, {"a", "b"}), "", false},
      {"a block cut off", answer(live, {"a", "b", "c"}).substr(0, 130), "", false},
      {"a capture that failed",
       block(11, {"tolva-attach"}) + block(12, {}) + block(13, {}) + block(14, {}) +
           block(15, {live + " %0"}) + "%begin 1 16 1\nno pane\n%exit\n%error 1 16 1\n" +
           block(17, {}) + "%output %0 y\n",
       "y", false},
      {"another client's block",
       "%begin 9 9 0\n%exit\n%end 9 9 1\n%end 9 9 0\n" +
           answer("1 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {"z"}),
       "\x1b"
       "cz\x1b[0m\x1b[1;1H",
       true},
      {"output and watches of another pane",
       answer(live, {"a", "b", "c"}) + "%output %1 other\n" +
           "%subscription-changed tolva-dead $0 @0 1 %1 : 1\n" +
           "%subscription-changed tolva-dead $0 @0 0 %0 : 10\n%output %0 mine\n",
       "\x1b"
       "ca\x1b[0m\r\nb\x1b[0m\r\nc\x1b[0m\x1b[2;1Hmine",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.shown;
    if (size_t star = want.find('*'); star != std::string::npos) want.replace(star, 1, lines);
    // Whole, and a byte at a time.
    ControlStream whole, bytes;
    EXPECT_EQ(whole.feed(c.stream), want);
    std::string out;
    for (char ch : c.stream) out += bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(out, want);
    EXPECT_EQ(whole.ended(), c.ended);
    EXPECT_EQ(bytes.ended(), c.ended);
    EXPECT_EQ(whole.take_shell(), std::nullopt) << "no printed line tells the program";
  }
}

TEST(ControlTest, ThePaneBackAtItsShellIsToldOncePerChange) {
  ControlStream stream;
  stream.feed(answer("0 0 0 0 1 0 0 0 0 0 0 0 0 1 0 0", {"$ "}));
  EXPECT_EQ(stream.take_shell(), std::nullopt);
  stream.feed("%subscription-changed tolva-shell $0 @0 0 %0 : 0\n");
  EXPECT_EQ(stream.take_shell(), false);
  EXPECT_EQ(stream.take_shell(), std::nullopt);
  // Before its command was typed the watch says nothing.
  stream.feed("%subscription-changed tolva-shell $0 @0 0 %0 : \n");
  EXPECT_EQ(stream.take_shell(), std::nullopt);
  stream.feed("%subscription-changed tolva-shell $0 @0 0 %0 : 1\n");
  EXPECT_EQ(stream.take_shell(), true);
  stream.feed("%subscription-changed tolva-shell $0 @0 0 %1 : 0\n");
  EXPECT_EQ(stream.take_shell(), std::nullopt) << "another pane";
  EXPECT_FALSE(stream.ended());
}

}  // namespace
}  // namespace tolva_desktop::pty
