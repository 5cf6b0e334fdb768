#pragma once
// base::Error, the one error type of Tolva: a chain of messages, outermost first.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// An error is a chain of messages. The innermost message says what went wrong; each layer on the
// way out adds context in front of it. what() is the full chain joined by ": " (the text commands
// hand to the page); outermost() is the short form.
class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // Adds an outer message and returns the error, so `throw e.context("Failed to read x")` reads
  // naturally at a boundary.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  const char* what() const noexcept override { return full_.c_str(); }
  const std::string& full() const { return full_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  void rebuild();
  std::vector<std::string> chain_;  // outermost first
  std::string full_;
};

// Runs `fn`; an Error or std::exception escaping it gets `message` as outer context.
template <class Fn>
auto with_context(std::string_view message, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (Error& e) {
    throw std::move(e).context(std::string(message));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(message));
  }
}

// The "{:?}" form of a text or path: double quotes, backslash escapes for quote, backslash and
// control characters (\n, \r, \t, \0, \u{..}); other characters unchanged.
std::string debug_quote(std::string_view text);

inline std::string debug_quote(const std::string& text) {
  return debug_quote(std::string_view(text));
}
inline std::string debug_quote(const char* text) { return debug_quote(std::string_view(text)); }
inline std::string debug_quote(const std::filesystem::path& path) {
  return debug_quote(std::string_view(path.native()));
}

// Refuses a text holding a NUL before it becomes a path, a program argument or a tmux name: the
// system would cut it there and act on another text than the one asked for. Throws base::Error
// "<what> cannot contain a NUL character: <the text in its {:?} form>".
void refuse_nul(std::string_view text, std::string_view what);

// The "{:?}" form of an optional text: Some("…") or None.
std::string debug_option(const std::optional<std::string>& value);

}  // namespace base
