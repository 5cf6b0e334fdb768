#pragma once
// base::testing::read_error and read_reason: what a record reader fails with, for tests of bad
// files.

#include <optional>
#include <string>
#include <string_view>

#include "base/src/record.hpp"

namespace base::testing {

// The JsonError of reading `text` as a T, or none when it reads.
template <class T>
std::optional<base::JsonError> read_failure(std::string_view text) {
  try {
    base::json::from_json<T>(text);
  } catch (const base::JsonError& e) {
    return e;
  }
  return std::nullopt;
}

// The JsonError text of reading `text` as a T, or "no error" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto failure = read_failure<T>(text);
  return failure ? failure->what() : "no error";
}

// The same without the place: the error's reason.
template <class T>
std::string read_reason(std::string_view text) {
  auto failure = read_failure<T>(text);
  return failure ? failure->reason() : "no error";
}

}  // namespace base::testing
