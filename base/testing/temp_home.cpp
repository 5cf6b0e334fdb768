#include "base/testing/temp_home.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace base::testing {
namespace {

// Variables through which a test could reach the user's own files, agent CLI or tmux server.
// The GIT_ ones matter when tests run inside a git hook, where git would act on the outer repo.
constexpr const char* kCleared[] = {
    "XDG_CONFIG_HOME", "CLAUDE_CONFIG_DIR", "CLAUDE_CLI_PATH", "TMUX",           "TMUX_PANE",
    "GIT_DIR",         "GIT_WORK_TREE",     "GIT_INDEX_FILE",  "GIT_COMMON_DIR",
};

std::filesystem::path temp_root() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// remove_all fails on a folder a test made read-only; give the owner every right and try again.
void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (!ec) return;
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink()) {
      std::error_code ignored;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path, ec);
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (temp_root() / "tolva-home-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
  set("HOME", path_.c_str());
  for (const char* name : kCleared) set(name, nullptr);
  // Leave the developer's ~/.gitconfig and /etc/gitconfig out of every git a test runs.
  set("GIT_CONFIG_GLOBAL", "/dev/null");
  set("GIT_CONFIG_NOSYSTEM", "1");
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  remove_tree(path_);
}

void TempHome::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

namespace {

// Gives the whole test program a temporary HOME (so suite set-up and environments never see the
// real one) and each test a fresh one of its own inside that. gtest calls OnTestStart before it
// constructs the fixture and OnTestEnd after destroying it, so a HomeTest's home nests inside.
class TempHomeListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    program_ = std::make_unique<TempHome>();
  }
  void OnTestStart(const ::testing::TestInfo&) override { test_ = std::make_unique<TempHome>(); }
  void OnTestEnd(const ::testing::TestInfo&) override { test_.reset(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { program_.reset(); }

 private:
  std::unique_ptr<TempHome> program_;
  std::unique_ptr<TempHome> test_;
};

// Registered while the program loads, so no test binary needs a main of its own for it. This file
// is part of an OBJECT library, which puts it into every test executable even though nothing
// refers to it by name (a static archive member would be dropped by the linker).
[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TempHomeListener);
  return true;
}();

}  // namespace
}  // namespace base::testing
