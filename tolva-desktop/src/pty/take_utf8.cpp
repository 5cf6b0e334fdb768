#include "tolva-desktop/src/pty/take_utf8.hpp"

#include <cstddef>
#include <string_view>

namespace tolva_desktop::pty {
namespace {

// Where decoding stopped: `valid` bytes decode; then either the input ended inside a character
// (`invalid` 0) or `invalid` bytes form one bad sequence.
struct Scan {
  size_t valid = 0;
  size_t invalid = 0;
  bool complete = false;  // every byte is valid
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The range the second byte of a sequence must fall in, by its lead byte (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return continuation(b);
  }
}

size_t width_of(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Scan scan(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = at(i);
    size_t width = width_of(lead);
    if (width == 0) return {i, 1, false};
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= s.size()) return {i, 0, false};  // ends inside the character
      bool ok = k == 1 ? valid_second(lead, at(i + k)) : continuation(at(i + k));
      if (!ok) return {i, k, false};
    }
    i += width;
  }
  return {i, 0, true};
}

}  // namespace

void take_utf8(std::string& pending, std::string& out) {
  std::string_view rest(pending);
  while (true) {
    Scan s = scan(rest);
    out.append(rest.substr(0, s.valid));
    if (s.complete) {
      pending.clear();
      return;
    }
    if (s.invalid == 0) {
      pending.erase(0, pending.size() - (rest.size() - s.valid));
      return;
    }
    out += "\xEF\xBF\xBD";
    rest.remove_prefix(s.valid + s.invalid);
  }
}

std::string take_utf8(std::string& pending) {
  std::string out;
  take_utf8(pending, out);
  return out;
}

}  // namespace tolva_desktop::pty
