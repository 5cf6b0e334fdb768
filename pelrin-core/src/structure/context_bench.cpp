// Structural context of a large diff: many files, every line of a large new file changed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pelrin-core/src/structure/context.hpp"

namespace {

// A Rust file of `fns` functions with a few branches each, and the diff adding all of it.
std::pair<std::string, std::string> new_rust_file(std::string_view path, size_t fns) {
  std::string text = "pub struct Engine { n: u32 }\n\nimpl Engine {\n";
  for (size_t i = 0; i < fns; ++i) {
    text += fmt::format(
        "    pub fn step{0}(&mut self, x: u32) -> u32 {{\n"
        "        if x > {0} && self.n < 10 {{ self.n += 1; }}\n"
        "        match x % 3 {{ 0 => 1, 1 => 2, _ => {{ for i in 0..x {{ if i == 2 {{ break; }} }} "
        "3 }} }}\n"
        "    }}\n",
        i);
  }
  text += "}\n";
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  std::string diff = fmt::format(
      "diff --git a/{0} b/{0}\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n", path, lines);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    diff += "+";
    diff.append(text, start, nl + 1 - start);
    start = nl + 1;
  }
  return {std::move(text), std::move(diff)};
}

void BM_BuildContextLargeNewFile(benchmark::State& state) {
  auto [text, diff] = new_rust_file("src/engine.rs", 2000);  // about 330 KB, 8000 lines
  // Many other files with labelled hunks, for the regions list.
  for (size_t i = 0; i < 2000; ++i) {
    diff += fmt::format(
        "diff --git a/doc/{0}.md b/doc/{0}.md\n--- a/doc/{0}.md\n+++ b/doc/{0}.md\n", i);
    for (size_t h = 0; h < 5; ++h)
      diff += fmt::format("@@ -{0},1 +{0},1 @@ ## Section {0}\n-a\n+b\n", h * 10 + 1);
  }
  pelrin_core::config::Config settings;
  settings.complexity_min_cyclomatic = 1;
  std::vector<pelrin_core::structure::ChangedFile> files =
      pelrin_core::structure::attemptable_files(settings, diff);
  std::vector<std::pair<pelrin_core::structure::ChangedFile, std::string>> inputs{
      {files.at(0), text}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelrin_core::structure::build_context(settings, diff, inputs));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (diff.size() + text.size())));
}
BENCHMARK(BM_BuildContextLargeNewFile)->Unit(benchmark::kMillisecond);

}  // namespace
