#pragma once
// base::testing::ScopedCwd: the process's working folder changed for the length of a scope.

#include <filesystem>

namespace base::testing {

// For tests of relative paths: changes the working folder and puts the old one back on
// destruction. The working folder is the whole process's, so only one test at a time may hold it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() {
    std::error_code ignored;
    std::filesystem::current_path(before_, ignored);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace base::testing
