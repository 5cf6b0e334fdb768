#pragma once
// base::testing::read_error: the message a record reader fails with, for tests of bad files.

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

}  // namespace base::testing
