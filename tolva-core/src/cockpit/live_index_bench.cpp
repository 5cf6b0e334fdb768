// The live index: a cache hit, which every fleet refresh within 1.5 s takes, and a full gather
// over 100 transcripts of 1 MiB and of 1 GiB each. The large files are sparse, so they cost no
// disk; a gather that reads only each file's head and tail takes the same time for both sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/src/fd.hpp"
#include "tolva-core/src/cockpit/live_index.hpp"
#include "tolva-core/src/cockpit/transcript.hpp"
#include "tolva-core/src/worktree/layout.hpp"

namespace {

namespace fs = std::filesystem;
using tolva_core::cockpit::LiveCache;
using tolva_core::cockpit::LiveIndex;

// A throwaway HOME for one benchmark; the previous HOME comes back afterwards, so benchmarks
// with homes of their own are not disturbed.
class BenchHome {
 public:
  BenchHome() {
    char tmpl[] = "/tmp/tolva-live-bench-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~BenchHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

// A transcript of `size` bytes: its working folder at the start, a usage record at the end, and
// a hole in between.
bool write_sparse_transcript(const fs::path& home, const std::string& cwd, const std::string& sid,
                             uint64_t size) {
  const fs::path file = home / ".claude" / "projects" /
                        tolva_core::cockpit::transcript::encode(cwd) / (sid + ".jsonl");
  fs::create_directories(file.parent_path());
  const std::string head = fmt::format("{{\"type\":\"user\",\"cwd\":\"{}\"}}\n", cwd);
  const std::string tail = fmt::format(
      "\n{{\"cwd\":\"{}\",\"message\":{{\"model\":\"claude-opus-4-5\",\"usage\":{{"
      "\"input_tokens\":100,\"cache_read_input_tokens\":3000}}}}}}\n",
      cwd);
  base::UniqueFd fd(::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  return ::write(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
         ::ftruncate(fd.get(), static_cast<off_t>(size)) == 0 &&
         ::pwrite(fd.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
             static_cast<ssize_t>(tail.size());
}

void BM_LiveCacheHit(benchmark::State& state) {
  BenchHome home;
  LiveCache cache;
  const auto built = std::chrono::steady_clock::now();
  const LiveIndex::Clock clock = [built] { return built; };
  LiveIndex::cached(cache, clock);
  for (auto _ : state) benchmark::DoNotOptimize(LiveIndex::cached(cache, clock));
}
BENCHMARK(BM_LiveCacheHit)->Unit(benchmark::kNanosecond);

void BM_GatherOver100Transcripts(benchmark::State& state) {
  BenchHome home;
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (int i = 0; i < 100; ++i) {
    const fs::path folder =
        tolva_core::worktree::worktrees_root() / "app-1a2b3c" / fmt::format("s{}", i);
    fs::create_directories(folder);
    if (!write_sparse_transcript(home.path(), folder.string(), fmt::format("t{}", i), size)) {
      state.SkipWithError("could not write a transcript");
      return;
    }
  }
  for (auto _ : state) {
    LiveIndex index = LiveIndex::gather();
    if (index.agents().size() != 100) state.SkipWithError("the index missed transcripts");
    benchmark::DoNotOptimize(index);
  }
  state.SetLabel(size >= (1u << 30) ? "1 GiB each" : "1 MiB each");
}
BENCHMARK(BM_GatherOver100Transcripts)->Arg(1 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond);

}  // namespace
