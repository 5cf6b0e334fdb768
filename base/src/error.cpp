/*
 * Keeps an error's messages as a list with the outermost in front, and quotes text for use in such
 * messages. The joined text is rebuilt after each change to the list, so reading it later builds
 * nothing. refuse_nul relies on the quoting to show the NUL it refuses as \0.
 */
#include "base/src/error.hpp"

#include <fmt/format.h>

namespace base {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
  rebuild();
}

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  rebuild();
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  rebuild();
  return std::move(*this);
}

void Error::rebuild() {
  full_.clear();
  for (const auto& m : chain_) {
    if (!full_.empty()) full_ += ": ";
    full_ += m;
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned, because the bytes of a multi-byte UTF-8 character could be negative as plain char,
  // fall below 0x20 and be escaped one by one.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(*value) + ")";
}

void refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return;
  throw Error(fmt::format("{} cannot contain a NUL character: {}", what, debug_quote(text)));
}

}  // namespace base
