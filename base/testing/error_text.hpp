#pragma once
// base::testing::error_text: the text of the error a call throws, for tests of failures.

#include <functional>
#include <string>
#include <type_traits>

#include "base/src/error.hpp"

namespace base::testing {

// The text of the E that `fn` throws, as `text` gives it, or "no error" when it throws none.
// Any other exception fails the test by escaping.
template <class E = base::Error, class Fn, class Text>
std::string error_text(Fn&& fn, Text&& text) {
  try {
    std::invoke(fn);
  } catch (const E& e) {
    return std::string(std::invoke(text, e));
  }
  return "no error";
}

// The same with the error's what(): for base::Error its whole message chain.
template <class E = base::Error, class Fn>
std::string error_text(Fn&& fn) {
  return error_text<E>(std::forward<Fn>(fn), [](const E& e) { return std::string(e.what()); });
}

}  // namespace base::testing
