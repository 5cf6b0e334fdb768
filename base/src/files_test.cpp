// Replacing files whole: permission bits, symbolic links and what a killed writer leaves behind.
#include "base/src/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/ids.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_cwd.hpp"
#include "base/testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename());
  return out;
}

class FilesTest : public base::testing::HomeTest {};

TEST_F(FilesTest, NewFilesArePrivateAndReplacedOnesKeepTheirMode) {
  const fs::path file = home() / "state.json";
  base::write_file_atomic(file, "one");
  EXPECT_EQ(read_file(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);

  for (mode_t mode : {0644u, 0400u, 0660u, 0600u}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    base::write_file_atomic(file, "mode " + std::to_string(mode));
    EXPECT_EQ(mode_of(file), mode);
    EXPECT_EQ(read_file(file), "mode " + std::to_string(mode));
  }
  EXPECT_EQ(names_in(home()), (std::set<std::string>{"state.json"}));
}

// The kept descriptor is the file written, also through a link, and no longer the file at the path
// once another write replaced it.
TEST_F(FilesTest, AKeptWriteHoldsTheFileItWrote) {
  const fs::path real = home() / "index.json";
  const fs::path link = home() / "link.json";
  fs::create_symlink(real, link);
  auto inode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  auto held_inode = [](const base::UniqueFd& fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return st.st_ino;
  };
  for (const fs::path& path : {real, link}) {
    base::UniqueFd fd = base::write_file_atomic_kept(path, "kept " + path.filename().string());
    ASSERT_TRUE(fd.valid());
    char buf[32] = {};
    ASSERT_GT(::pread(fd.get(), buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::string(buf), "kept " + path.filename().string());
    EXPECT_EQ(held_inode(fd), inode(real));
    base::write_file_atomic(path, "replaced");
    EXPECT_NE(held_inode(fd), inode(real));
  }
  EXPECT_EQ(names_in(home()), (std::set<std::string>{"index.json", "link.json"}));
}

TEST_F(FilesTest, ALinkIsReplacedAtItsTarget) {
  const fs::path real = home() / "kept" / "index.json";
  write_file(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  struct Case {
    const char* name;
    fs::path link_to;
  };
  // Absolute, relative and a link to a link.
  fs::create_directories(home() / "links");
  fs::create_symlink(real, home() / "links" / "absolute");
  fs::create_symlink("../kept/index.json", home() / "links" / "relative");
  fs::create_symlink("absolute", home() / "links" / "chained");
  for (const char* name : {"absolute", "relative", "chained"}) {
    const fs::path link = home() / "links" / name;
    base::write_file_atomic(link, std::string("through ") + name);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << name;
    EXPECT_EQ(read_file(real), std::string("through ") + name);
    EXPECT_EQ(mode_of(real), 0640u);
  }
  // A link whose target is not there yet gets its target made.
  fs::create_symlink(home() / "kept" / "later.json", home() / "links" / "dangling");
  base::write_file_atomic(home() / "links" / "dangling", "made");
  EXPECT_EQ(read_file(home() / "kept" / "later.json"), "made");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(home() / "links" / "dangling")));

  fs::create_symlink("loop", home() / "links" / "loop");
  try {
    base::write_file_atomic(home() / "links" / "loop", "x");
    ADD_FAILURE() << "wrote through a loop";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "Too many levels of symbolic links (os error 40)");
  }
}

// In a folder someone else writes into, a link planted where Tolva writes is replaced, and the
// file it names (or would make) is left as it was.
TEST_F(FilesTest, AWriteThatFollowsNoLinkReplacesTheLinkItself) {
  const fs::path real = home() / "kept" / "bashrc";
  write_file(real, "the user's own\n");
  fs::create_directories(home() / "shared");
  fs::create_symlink(real, home() / "shared" / "planted");
  fs::create_symlink(home() / "kept" / "new", home() / "shared" / "dangling");
  for (const char* name : {"planted", "dangling"}) {
    const fs::path at = home() / "shared" / name;
    base::write_file_atomic_no_follow(at, "marker");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at))) << name;
    EXPECT_EQ(read_file(at), "marker") << name;
    EXPECT_EQ(mode_of(at), 0600u) << name;
  }
  EXPECT_EQ(read_file(real), "the user's own\n");
  EXPECT_FALSE(fs::exists(home() / "kept" / "new"));
}

TEST_F(FilesTest, TemporaryFilesOfDeadWritersAreRemoved) {
  const fs::path file = home() / "index.json";
  // A writer killed between its temporary file and the rename.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_file(home() / fmt::format(".index.json.{}-deadbeef.tmp", ::getpid()), "half");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = fmt::format(".index.json.{}-deadbeef.tmp", child);
  // One of a writer still at work (this process's parent stands in for it), one of an older
  // writer that named no process, fresh and old, and one of another file.
  const std::string alive = fmt::format(".index.json.{}-cafef00d.tmp", ::getppid());
  write_file(home() / dead, "half");
  write_file(home() / alive, "in progress");
  write_file(home() / ".index.json.0badf00d.tmp", "fresh");
  write_file(home() / ".index.json.abad1dea.tmp", "old");
  fs::last_write_time(home() / ".index.json.abad1dea.tmp",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  write_file(home() / ".other.json.1-aaaaaaaa.tmp", "another file's");
  // The same folder's other files are looked after by the same write: a dead writer's temporary
  // file of one that exists goes, one of a name that is not there stays.
  write_file(home() / "other.json", "{}");
  const std::string other_dead = fmt::format(".other.json.{}-deadbeef.tmp", child);
  write_file(home() / other_dead, "half");
  const std::string unknown_dead = fmt::format(".gone.json.{}-deadbeef.tmp", child);
  write_file(home() / unknown_dead, "half");

  base::write_file_atomic(file, "{}");
  EXPECT_EQ(names_in(home()),
            (std::set<std::string>{"index.json", alive, ".index.json.0badf00d.tmp",
                                   ".other.json.1-aaaaaaaa.tmp", "other.json", unknown_dead}));
}

TEST_F(FilesTest, PrivateFoldersAreMadeOnlyWhereMissing) {
  const fs::path existing = home() / "shared";
  fs::create_directories(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  EXPECT_FALSE(base::create_private_dirs(existing / "a" / "b/"));
  EXPECT_TRUE(fs::is_directory(existing / "a" / "b"));
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);
  EXPECT_FALSE(base::create_private_dirs(existing / "a"));

  write_file(home() / "blocker", "");
  std::error_code ec = base::create_private_dirs(home() / "blocker" / "sessions");
  EXPECT_EQ(base::os_error_text(ec.value()), "Not a directory (os error 20)");
}

// What a worktree read makes of every kind of entry, with openat2 and without it (where only
// links are refused that openat2 would follow inside the worktree).
TEST_F(FilesTest, WorktreeReadsTakeOnlyRegularFilesInside) {
  const fs::path tree = home() / "tree";
  write_file(tree / "package.json", "{}");
  write_file(tree / "src" / "main.rs", "fn main() {}");
  write_file(home() / "secret.txt", "outside");
  fs::create_symlink("package.json", tree / "same.json");
  fs::create_symlink("../package.json", tree / "src" / "up.json");
  fs::create_symlink("/dev/zero", tree / "zero.json");
  fs::create_symlink("../secret.txt", tree / "out.json");
  fs::create_symlink(home() / "tree" / "package.json", tree / "absolute.json");
  fs::create_symlink(home(), tree / "home");
  fs::create_symlink("src", tree / "src-link");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", tree / "fifo.json");
  fs::create_directories(tree / "folder");
  // A listening socket, bound by its short relative name.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  {
    base::testing::ScopedCwd here(tree);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "sock");
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }

  const std::string leaves = "the path leads out of the worktree";
  const std::string irregular = "not a regular file";
  struct Case {
    const char* relative;
    std::optional<std::string> with_openat2;  // the bytes, or the error text after "!"
    std::optional<std::string> without;
  };
  const std::vector<Case> cases = {
      {"package.json", "{}", "{}"},
      {"src/main.rs", "fn main() {}", "fn main() {}"},
      {"./src/../package.json", "{}", "!" + leaves},
      {"same.json", "{}", "!" + irregular},
      {"src/up.json", "{}", "!" + irregular},
      {"src-link/main.rs", "fn main() {}", "!" + leaves},
      {"zero.json", "!" + leaves, "!" + irregular},
      {"out.json", "!" + leaves, "!" + irregular},
      {"absolute.json", "!" + leaves, "!" + irregular},
      {"home/secret.txt", "!" + leaves, "!" + leaves},
      {"../secret.txt", "!" + leaves, "!" + leaves},
      {"/etc/passwd", "!" + leaves, "!" + leaves},
      {"fifo", "!" + irregular, "!" + irregular},
      {"fifo.json", "!" + irregular, "!" + irregular},
      {"sock", "!" + irregular, "!" + irregular},
      {"folder", "!Is a directory (os error 21)", "!Is a directory (os error 21)"},
      {"missing.json", std::nullopt, std::nullopt},
      {"package.json/inner", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (bool openat2 : {true, false}) {
    base::detail::set_openat2_unavailable_for_tests(!openat2);
    for (const Case& c : cases) {
      const std::optional<std::string>& want = openat2 ? c.with_openat2 : c.without;
      SCOPED_TRACE(std::string(c.relative) + (openat2 ? " with openat2" : " without openat2"));
      std::optional<std::string> got;
      try {
        got = base::read_worktree_file(tree, c.relative);
      } catch (const base::Error& e) {
        got = std::string("!") + e.what();
      }
      EXPECT_EQ(got, want);
      std::optional<std::string> hashed;
      try {
        hashed = base::hash_worktree_file(tree, c.relative);
      } catch (const base::Error& e) {
        hashed = std::string("!") + e.what();
      }
      if (want && !want->starts_with('!')) {
        EXPECT_EQ(hashed, base::sha256_hex24(*want));
      } else {
        EXPECT_EQ(hashed, want);
      }
      EXPECT_EQ(base::is_worktree_file(tree, c.relative), want && !want->starts_with('!'));
    }
  }
  base::detail::set_openat2_unavailable_for_tests(false);
  ::close(sock);
}

TEST_F(FilesTest, WorktreeReadsStopAtTheCap) {
  const fs::path tree = home() / "tree";
  write_file(tree / "small", std::string(100, 'a'));
  EXPECT_EQ(base::read_worktree_file(tree, "small", 100), std::string(100, 'a'));
  // A sparse file of a terabyte costs nothing to make and is refused before a byte is read.
  {
    base::UniqueFd fd(::open((tree / "huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 40), 0);
  }
  for (auto read : {&base::read_worktree_file, &base::hash_worktree_file}) {
    try {
      (void)read(tree, "small", 99);
      ADD_FAILURE() << "read past the cap";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(),
                   "the file is too large to read: 100 bytes, over the limit of 99 bytes");
    }
    try {
      (void)read(tree, "huge", base::kMaxWorktreeFileBytes);
      ADD_FAILURE() << "read a terabyte";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(),
                   "the file is too large to read: 1099511627776 bytes, over the limit of 64 MiB");
    }
  }
  EXPECT_TRUE(base::is_worktree_file(tree, "huge"));
  // A hash read in pieces is the hash of the whole.
  const std::string big(300000, 'x');
  write_file(tree / "big", big);
  EXPECT_EQ(base::hash_worktree_file(tree, "big"), base::sha256_hex24(big));
  EXPECT_EQ(base::read_worktree_file(home() / "no-such-tree", "big"), std::nullopt);
}

}  // namespace
