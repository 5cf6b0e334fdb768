#pragma once
// take_utf8: terminal output bytes to text, carrying a character split across reads.

#include <string>

namespace tolva_desktop::pty {

// Takes what can be decoded from the front of `pending` and returns it as text. An incomplete
// character at the very end stays in `pending` for the next read; each invalid sequence becomes
// one U+FFFD (a sequence is as long as its longest valid-looking start, so "E2 82 41" gives
// U+FFFD then "A").
std::string take_utf8(std::string& pending);
// The same, appended to `out`; both keep their room for the next read.
void take_utf8(std::string& pending, std::string& out);

}  // namespace tolva_desktop::pty
