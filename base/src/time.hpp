#pragma once
// base::Time: UTC instants with nanosecond precision and their RFC 3339 text.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time now();

// "2024-05-01T10:20:30Z", with a fraction only when it is not zero: 3 digits for whole
// milliseconds, 6 for whole microseconds, else 9.
std::string format_rfc3339(Time t);
// The same with "+00:00" in place of "Z".
std::string format_rfc3339_offset(Time t);

// Reads any RFC 3339 date-time, also with a blank or "t" in place of "T", "z" or "UTC" in place
// of the offset, any fraction and any offset, converted to UTC. The error is the parser's message;
// an instant the clock cannot hold (before 1677-09-21 or after 2262-04-11) is "input is out of
// range".
std::expected<Time, std::string> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
int64_t unix_millis(Time t);

}  // namespace base
