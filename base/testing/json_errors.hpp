#pragma once
// base::testing::read_error and read_reason: what a record reader fails with, for tests of bad
// files.

#include <string>
#include <string_view>

#include "base/src/record.hpp"

namespace base::testing {

// The JsonError text of reading `text` as a T, or "no error" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  try {
    base::json::from_json<T>(text);
  } catch (const base::JsonError& e) {
    return e.what();
  }
  return "no error";
}

// The JsonError's reason (its text without the place) of reading `text` as a T, or "no error".
template <class T>
std::string read_reason(std::string_view text) {
  try {
    base::json::from_json<T>(text);
  } catch (const base::JsonError& e) {
    return e.reason();
  }
  return "no error";
}

}  // namespace base::testing
