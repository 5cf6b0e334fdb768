// RFC 3339 reading and writing.
#include "base/src/time.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

// Parses text that a test expects to be valid. A failure is recorded with the parser's message and
// yields the epoch, so the test goes on without reading a value that is not there.
base::Time at(std::string_view text) {
  auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error());
  return t.value_or(base::Time{});
}

TEST(Time, WritesUtcWithTheShortestFraction) {
  base::Time whole = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30};
  // The fractions need no digits, three, six and nine, one case for each branch of the writer.
  // Each is checked both ways.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {nanoseconds{0}, "2024-05-01T10:20:30Z"},
      {milliseconds{120}, "2024-05-01T10:20:30.120Z"},
      {microseconds{120}, "2024-05-01T10:20:30.000120Z"},
      {nanoseconds{7}, "2024-05-01T10:20:30.000000007Z"},
  };
  for (const auto& [fraction, text] : cases) {
    EXPECT_EQ(base::format_rfc3339(whole + fraction), text);
    EXPECT_EQ(at(text), whole + fraction);
  }
  EXPECT_EQ(base::format_rfc3339_offset(whole + milliseconds{5}), "2024-05-01T10:20:30.005+00:00");
}

TEST(Time, ReadsOffsetsAndLenientForms) {
  base::Time utc = at("2024-05-01T08:00:00Z");
  EXPECT_EQ(at("2024-05-01T10:00:00+02:00"), utc);
  EXPECT_EQ(base::format_rfc3339(at("2024-05-01T10:00:00+02:00")), "2024-05-01T08:00:00Z");
  // A negative offset lies behind UTC, so it is added back: 03:30 plus 4:30 is 08:00.
  EXPECT_EQ(at("2024-05-01T03:30:00-04:30"), utc);
  EXPECT_EQ(at("2024-05-01 08:00:00Z"), utc);
  EXPECT_EQ(at("2024-05-01t08:00:00z"), utc);
  EXPECT_EQ(at("2024-05-01T08:00:00UTC"), utc);
  // Ten digits, of which the tenth is cut off.
  EXPECT_EQ(at("2024-05-01T08:00:00.1234567891Z"), utc + nanoseconds{123456789});
}

TEST(Time, RefusesWhatIsNoDateTime) {
  // Among these are a date alone, a time without an offset, fields out of range, text after the
  // zone, and a decimal point with no digit behind it.
  for (std::string_view bad :
       {"", "2024-05-01", "2024-05-01T08:00:00", "2024-13-01T08:00:00Z", "2024-02-30T08:00:00Z",
        "2024-05-01T08:00:00Zx", "yesterday", "2024-05-01T25:00:00Z", "2024-05-01T08:00:00.Z"}) {
    EXPECT_FALSE(base::parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(Time, RefusesInstantsTheClockCannotHold) {
  // Nanoseconds in 64 bits reach from 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z; anything beyond would wrap into another instant.
  for (std::string_view outside :
       {"2300-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
        "0000-01-01T00:00:00Z", "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
        "2262-04-12T00:00:00+00:01"}) {
    auto t = base::parse_rfc3339(outside);
    // The message is built only when the assertion fails, which is when t holds a value to print.
    // ASSERT also leaves the test at that point, since error() may be called only on a result
    // without a value.
    ASSERT_FALSE(t.has_value()) << outside << " read as " << base::format_rfc3339(*t);
    EXPECT_EQ(t.error(), "input is out of range") << outside;
  }
  // The last text names a local time past the limit, but its offset brings it back to
  // 2262-04-11T23:00:00Z, which fits. With "+00:01", in the list above, it stays outside.
  for (std::string_view edge : {"2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z",
                                "2262-04-12T00:00:00+01:00"}) {
    base::Time t = at(edge);
    EXPECT_EQ(base::parse_rfc3339(base::format_rfc3339(t)), t) << edge;
  }
}

// The clock's first day starts before its first instant: every time on it, and the first
// instant itself, is written back as it was read.
TEST(Time, WritesTheClocksFirstAndLastDaysExactly) {
  // The texts are in the writer's own form (".500", not ".5") because they are compared as
  // strings. All but the last lie before 1970 and so have negative counts, which exercises the
  // borrowing in format_with: 1969-12-31T23:59:59.999Z is -1000000 ns.
  for (std::string_view text :
       {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:44Z", "1677-09-21T12:00:00.500Z",
        "1677-09-21T23:59:59.999999999Z", "1677-09-22T00:00:00Z", "1969-12-31T23:59:59.999Z",
        "2262-04-11T23:47:16.854775807Z"}) {
    EXPECT_EQ(base::format_rfc3339(at(text)), text);
  }
  EXPECT_EQ(base::format_rfc3339_offset(at("1677-09-21T00:12:43.145224192Z")),
            "1677-09-21T00:12:43.145224192+00:00");
}

}  // namespace
