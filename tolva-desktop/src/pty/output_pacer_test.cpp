// A terminal's output on its way to the page: joined while the page has not taken the last event,
// held back after a megabyte it has not taken, and let go when it never answers.
#include "tolva-desktop/src/pty/output_pacer.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/src/record.hpp"
#include "tolva-desktop/src/pty/testing/recording_sink.hpp"

namespace tolva_desktop::pty {
namespace {

using tolva_desktop::testing::RecordingSink;

// Passes `input` through the pacer as a terminal's reader does: in reads of 8 KiB, noticing what
// the page took; while a full event is held back it reads no further and waits for the page.
void pass(OutputPacer& pacer, std::string_view input) {
  while (true) {
    pacer.send_due();
    if (input.empty()) break;
    const bool room = pacer.has_room();
    pollfd taken = {pacer.taken_fd(), POLLIN, 0};
    int polled = ::poll(&taken, 1, room ? 0 : pacer.wait_ms());
    pacer.after_poll(!room && polled == 0, taken.revents != 0);
    if (!room) continue;
    const size_t n = std::min<size_t>(8192, input.size());
    pacer.ready().append(input.substr(0, n));
    input.remove_prefix(n);
  }
  pacer.send_all();
}

TEST(OutputPacer, AFloodWaitsUntilThePageHasTakenItsOutput) {
  // Output the page has not taken holds the reader back: after a megabyte on its way it reads
  // no further until the page takes it; then all of it comes.
  RecordingSink sink;
  sink.hold_paced();
  OutputPacer pacer(sink, "s1", std::chrono::minutes(5));
  const std::string flood = std::string(4194304, 'x') + "END";
  std::thread reader([&] { pass(pacer, flood); });
  // The event that brings the output on its way to a megabyte is the last before the wait.
  size_t held = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       held < 1024u * 1024 && std::chrono::steady_clock::now() < end;
       held = sink.output("s1").size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(held, 1024u * 1024);
  EXPECT_LT(held, 1024u * 1024 + 256 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sink.output("s1").size(), held);
  sink.release_paced();
  reader.join();
  EXPECT_EQ(sink.output("s1"), std::string(4194304, 'x') + "END");
}

TEST(OutputPacer, APageThatNeverTakesOutputOnlySlowsTheTerminal) {
  RecordingSink sink;
  sink.hold_paced();
  OutputPacer pacer(sink, "s1", std::chrono::milliseconds(20));
  pass(pacer, std::string(4194304, 'y') + "END");
  EXPECT_EQ(sink.output("s1"), std::string(4194304, 'y') + "END");
  sink.release_paced();
}

TEST(OutputPacer, OutputWhileThePageHasNotTakenTheLastEventJoinsTheNext) {
  // The first piece goes at once; the two that come while the page still holds it go together
  // once the page takes it.
  RecordingSink sink;
  sink.hold_paced();
  OutputPacer pacer(sink, "s1", std::chrono::minutes(5));
  for (const char* piece : {"first", "second", "third"}) {
    pacer.ready() += piece;
    pacer.send_due();
  }
  EXPECT_EQ(sink.output("s1"), "first");
  sink.release_paced();
  pollfd taken = {pacer.taken_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&taken, 1, pacer.wait_ms()), 1);
  pacer.after_poll(false, true);
  pacer.send_due();
  EXPECT_EQ(sink.output("s1"), "firstsecondthird");
  size_t data = 0;
  for (const auto& e : sink.events()) data += e.name == "pty:data";
  EXPECT_EQ(data, 2u);
}

// The pacer writes the payload of its output events itself, the output apart: joined, they must
// be the record's own text, which the page parses, for every kind of output.
TEST(OutputPayload, IsTheTextOfTheRecord) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      std::string(300, 'x') + "\r\n" + std::string(99, 'y') + "\r\n",
      "quotes \" and \\ backslashes",
      "\x1b[31mred\x1b[0m\t\b\f\x01\x7f",
      std::string("a\0b", 3),
      "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9",
      std::string(10000, '\n'),
  };
  for (const std::string& data : cases) {
    EXPECT_EQ(ipc::payload_with_data(output_head("s-1"), data),
              base::json::to_compact(ipc::PtyOutput{"s-1", data}))
        << ::testing::PrintToString(data);
  }
}

}  // namespace
}  // namespace tolva_desktop::pty
