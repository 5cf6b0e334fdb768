/*
 * Converts between UTC instants, held as 64-bit nanosecond counts, and RFC 3339 text. Writing
 * splits the count into day, second of the day and fraction, and both public writers differ only
 * in the zone text they pass to format_with. Reading goes once from left to right, with Cursor
 * holding the position and the first error, and turns the fields into a count only after the whole
 * text has matched. That count is built in 128 bits and checked before it is narrowed.
 */
#include "base/src/time.hpp"

#include <fmt/format.h>

#include <limits>

namespace base {

using namespace std::chrono;

Time now() { return time_point_cast<nanoseconds>(system_clock::now()); }

int64_t unix_millis(Time t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

namespace {
std::string format_with(Time t, std::string_view zone) {
  // Split in whole seconds first: the start of the clock's first day (1677-09-21) lies before
  // what 64-bit nanoseconds hold, so neither the day nor the second may be taken back to them.
  int64_t ns = t.time_since_epoch().count() % 1000000000;
  int64_t secs = t.time_since_epoch().count() / 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative rest. A count of -1
  // gives secs 0 and ns -1, corrected here to secs -1 and ns 999999999.
  if (ns < 0) {
    ns += 1000000000;
    secs -= 1;
  }
  int64_t day_count = secs / 86400;
  int64_t in_day = secs % 86400;
  // The same borrow for days: second -1 becomes day -1 and second 86399, which is
  // 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    day_count -= 1;
  }
  year_month_day ymd{sys_days{days{day_count}}};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (ns != 0) {
    // The coarsest unit that loses nothing wins: 120000000 ns prints as .120 and 120000 ns as
    // .000120.
    if (ns % 1000000 == 0)
      out += fmt::format(".{:03}", ns / 1000000);
    else if (ns % 1000 == 0)
      out += fmt::format(".{:06}", ns / 1000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += zone;
  return out;
}

// A small cursor over the text with the parser's messages.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  std::string error;

  // Reads exactly n digits. On failure i stays at the character that stopped it and out holds a
  // partial number, so out counts only when the result is true.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size()) return fail("premature end of input");
      char c = s[i];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      out = out * 10 + (c - '0');
      ++i;
    }
    return true;
  }
  bool literal(char c) {
    if (i >= s.size()) return fail("premature end of input");
    if (s[i] != c) return fail("input contains invalid characters");
    ++i;
    return true;
  }
  bool fail(const char* message) {
    // The first message is kept, as it names what stopped the reading.
    if (error.empty()) error = message;
    return false;
  }
};
}  // namespace

std::string format_rfc3339(Time t) { return format_with(t, "Z"); }
std::string format_rfc3339_offset(Time t) { return format_with(t, "+00:00"); }

std::expected<Time, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text, 0, {}};
  int y, mo, d, h, mi, sec;
  if (!(c.digits(4, y) && c.literal('-') && c.digits(2, mo) && c.literal('-') && c.digits(2, d))) {
    return std::unexpected(c.error);
  }
  if (c.i >= text.size()) return std::unexpected("premature end of input");
  char sep = text[c.i];
  if (sep != 'T' && sep != 't' && sep != ' ')
    return std::unexpected("input contains invalid characters");
  ++c.i;
  if (!(c.digits(2, h) && c.literal(':') && c.digits(2, mi) && c.literal(':') &&
        c.digits(2, sec))) {
    return std::unexpected(c.error);
  }
  int64_t nanos = 0;
  if (c.i < text.size() && text[c.i] == '.') {
    ++c.i;
    int count = 0;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding, which also keeps nanos
      // below 1000000000.
      if (count < 9) nanos = nanos * 10 + (text[c.i] - '0');
      ++count;
      ++c.i;
    }
    if (count == 0) {
      return std::unexpected(c.i >= text.size() ? "premature end of input"
                                                : "input contains invalid characters");
    }
    // Scales a short fraction up to nanoseconds: for ".5" count is 1, and eight multiplications
    // make 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  std::string_view rest = text.substr(c.i);
  if (rest.empty()) return std::unexpected("premature end of input");
  if (rest[0] == 'Z' || rest[0] == 'z') {
    c.i += 1;
  } else if (rest.substr(0, 3) == "UTC") {
    c.i += 3;
  } else if (rest[0] == '+' || rest[0] == '-') {
    int sign = rest[0] == '-' ? -1 : 1;
    ++c.i;
    int oh, om;
    if (!(c.digits(2, oh) && c.literal(':') && c.digits(2, om))) return std::unexpected(c.error);
    if (oh > 23 || om > 59) return std::unexpected("input is out of range");
    // The sign covers the minutes too: "-04:30" gives -270, not -210.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::unexpected("input contains invalid characters");
  }
  if (c.i != text.size()) return std::unexpected("trailing input");

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows the length of each month and leap years, so 2024-02-30 is refused here although its
  // digits read well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::unexpected("input is out of range");
  // A leap second (":60") reads as the first instant of the next minute.
  if (sec == 60) {
    // The extra second travels in nanos: ":60.5" becomes second 59 plus 1500000000 ns, and the sum
    // below carries it over.
    sec = 59;
    nanos += 1000000000;
  }
  // The clock counts 64-bit nanoseconds (about 1677 to 2262); an instant outside that range
  // would wrap around into another one, so it is refused rather than stored wrong.
  int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 +
                 sec - int64_t{offset_minutes} * 60;
  // Four-digit years overflow 64-bit nanoseconds, hence the wider type. The offset is already
  // taken off, so the limit applies to the UTC instant and not to the local time written in the
  // text.
  __int128 total = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max()) {
    return std::unexpected("input is out of range");
  }
  return Time{nanoseconds{static_cast<int64_t>(total)}};
}

}  // namespace base
