#pragma once
// Test helpers that lay out what the agent CLI leaves behind: transcripts under
// ~/.claude/projects, lines of the hook event log, and a stand-in `ps` listing agent processes.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "tolva-core/src/cockpit/events.hpp"
#include "tolva-core/src/cockpit/transcript.hpp"

namespace tolva_core::cockpit::testing {

// What one seeded transcript records. The usage record (with the model, when there is one) comes
// last; it counts only in files larger than the head window, so `size` defaults to one with a tail.
struct TranscriptSeed {
  std::string cwd;
  std::string sid;
  std::optional<std::string> model = "claude-opus-4-5";
  uint64_t input_tokens = 100;
  uint64_t cache_read_tokens = 3000;
  size_t size = 80 * 1024;
  time_t mtime = 0;  // seconds since 1970; 0 leaves the file's own time
};

inline void set_mtime(const std::filesystem::path& file, time_t sec) {
  const timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Writes the transcript into `<home>/.claude/projects/<encoded cwd>/<sid>.jsonl`: filler lines
// with the working-folder record first and the usage record last.
inline std::filesystem::path write_transcript(const std::filesystem::path& home,
                                              const TranscriptSeed& seed) {
  const std::filesystem::path file =
      home / ".claude" / "projects" / transcript::encode(seed.cwd) / (seed.sid + ".jsonl");
  std::string text = fmt::format("{{\"type\":\"user\",\"cwd\":\"{}\"}}\n", seed.cwd);
  const std::string model =
      seed.model ? fmt::format("\"model\":\"{}\",", *seed.model) : std::string();
  const std::string last = fmt::format(
      "{{\"cwd\":\"{}\",\"message\":{{{}\"usage\":{{\"input_tokens\":{},"
      "\"cache_read_input_tokens\":{}}}}}}}\n",
      seed.cwd, model, seed.input_tokens, seed.cache_read_tokens);
  const std::string filler = std::string(99, 'x') + "\n";
  while (text.size() + filler.size() + last.size() <= seed.size) text += filler;
  text += last;
  if (text.size() < seed.size) text += std::string(seed.size - text.size() - 1, 'y') + "\n";
  base::testing::write_file(file, text);
  if (seed.mtime != 0) set_mtime(file, seed.mtime);
  return file;
}

// Appends one event to the current hook event log.
inline void append_event(const std::filesystem::path& home, double t, std::string_view ev,
                         std::string_view sid, std::optional<uint32_t> pid = std::nullopt,
                         std::optional<std::string_view> msg = std::nullopt) {
  const std::filesystem::path log = home / ".tolva" / "cockpit" / "events.jsonl";
  std::filesystem::create_directories(log.parent_path());
  std::string line = fmt::format("{{\"t\":{},\"ev\":\"{}\",\"sid\":\"{}\"", t, ev, sid);
  if (pid) line += fmt::format(",\"pid\":{}", *pid);
  if (msg) line += fmt::format(",\"msg\":\"{}\"", *msg);
  line += "}\n";
  std::ofstream(log, std::ios::app | std::ios::binary) << line;
}

// Puts a `ps` that prints `listing` ahead of the real PATH for the helper's lifetime, and counts
// its runs.
class StandInPs {
 public:
  StandInPs(const std::filesystem::path& home, std::string_view listing)
      : runs_(home / "ps-bin" / "runs") {
    const std::filesystem::path bin = home / "ps-bin";
    base::testing::write_file(bin / "ps",
                              fmt::format("#!/bin/sh\necho >> '{}'\ncat <<'LISTING'\n{}LISTING\n",
                                          runs_.string(), listing));
    std::filesystem::permissions(bin / "ps", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  size_t runs() const {
    std::ifstream in(runs_);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

 private:
  std::filesystem::path runs_;
  std::optional<base::testing::ScopedEnv> path_;
};

}  // namespace tolva_core::cockpit::testing
