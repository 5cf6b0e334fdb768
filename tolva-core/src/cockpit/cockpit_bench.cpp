// One rebuild's worth of outside evidence for the fleet view: the transcript scan over 40
// transcripts of 2 MiB each (plus 200 files in unwanted project folders), and the load and fold
// of a hook event log of 50,000 lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tolva-core/src/cockpit/events.hpp"
#include "tolva-core/src/cockpit/transcript.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolva_core::cockpit;

// The parent folders are made first because an ofstream does not create them and would write
// nothing, without an exception.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A transcript of about `size` bytes of compact records, as the agent CLI writes them.
std::string transcript_of(const std::string& cwd, size_t size) {
  std::string out;
  // The size is tested before each record, so the text always ends with a whole line and may pass
  // `size` by part of one record.
  for (size_t i = 0; out.size() < size; ++i) {
    out += fmt::format(
        R"({{"type":"assistant","cwd":"{}","sessionId":"s","message":{{"model":"claude-opus-4-5",)"
        R"("usage":{{"input_tokens":{},"cache_creation_input_tokens":20,)"
        R"("cache_read_input_tokens":3000}},"content":[{{"type":"text","text":"{}"}}]}}}})"
        "\n",
        cwd, i, std::string(400, 'x'));
  }
  return out;
}

struct Fixture {
  fs::path home;
  fs::path root;

  Fixture() {
    char tmpl[] = "/tmp/tolva-bench-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    root = home / ".tolva" / "worktrees";
    const fs::path projects = home / ".claude" / "projects";
    for (int i = 0; i < 40; ++i) {
      const std::string cwd = (root / fmt::format("repo-abc/s{}", i)).string();
      // The folder name is the encoded working directory, which ties each transcript to its own
      // folder under root.
      write(projects / transcript::encode(cwd) / fmt::format("t{}.jsonl", i),
            transcript_of(cwd, 2 << 20));
    }
    for (int i = 0; i < 200; ++i) {
      write(projects / fmt::format("-elsewhere-{}", i) / "x.jsonl", transcript_of("/e", 4096));
    }
    std::string log;
    for (int i = 0; i < 50000; ++i) {
      // The session and the process id both follow i % 40, so the 50,000 lines fold into 40
      // sessions of 1,250 events with one id each. Every third line, from the first on, is a
      // "stop".
      log += fmt::format(R"({{"t":{}.5,"ev":"{}","sid":"s{}","cwd":"/w","pid":{},"msg":"m"}})"
                         "\n",
                         1700000000 + i, i % 3 ? "prompt" : "stop", i % 40, 1000 + i % 40);
    }
    // state_dir() reads HOME, so this path is inside the temporary folder only because HOME was
    // set earlier in the constructor.
    write(events::state_dir() / "events.jsonl", log);
  }
  ~Fixture() { fs::remove_all(home); }
};

// Built on the first call and then shared by the benchmarks that need it. The folder is removed
// when static objects are destroyed at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ScanTranscripts(benchmark::State& state) {
  // Fetching root before the loop keeps the building of the fixture out of the measured time.
  const fs::path root = fixture().root;
  for (auto _ : state) {
    auto found = transcript::scan_under_any({root});
    benchmark::DoNotOptimize(found);
    // Only the 40 transcripts under root may be found, none of the 200 elsewhere.
    if (found.size() != 40) state.SkipWithError("wrong transcript count");
  }
}
BENCHMARK(BM_ScanTranscripts)->Unit(benchmark::kMillisecond);

void BM_LoadAndFoldEvents(benchmark::State& state) {
  // Called for its side effect: HOME must point at the generated log before load() runs.
  fixture();
  for (auto _ : state) {
    auto folded = events::latest(events::load());
    benchmark::DoNotOptimize(folded);
  }
}
BENCHMARK(BM_LoadAndFoldEvents)->Unit(benchmark::kMillisecond);

void BM_ListAgentProcesses(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(events::alive());
}
BENCHMARK(BM_ListAgentProcesses)->Unit(benchmark::kMillisecond);

}  // namespace
