#pragma once
// base::testing::TempHome and HomeTest: a private, throwaway HOME for a test.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base::testing {

// Makes a fresh folder under $TMPDIR (else /tmp), points HOME at it and clears the variables that
// would let a test reach the user's real configuration, agent CLI or tmux server; git is told to
// skip the global and system configuration. The destructor puts every variable it changed back
// exactly as it was (set to its old value, or unset) and removes the folder.
//
// Every test binary linking base_testing already runs each test inside one of these; a test that
// wants the path, or a second home, makes its own.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void set(const char* name, const char* value);  // value nullptr unsets
  std::filesystem::path path_;
  // Each variable's value before we first touched it; none when it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fixture whose tests see home() as HOME.
class HomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.path(); }

  TempHome home_;
};

}  // namespace base::testing
