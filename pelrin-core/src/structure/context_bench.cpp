// Structural context of a large diff: many files, every line of a large new file changed; and
// structural context plus complexity of single files of awkward shapes against their parse.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "pelrin-core/src/structure/context.hpp"

namespace {

using pelrin_core::structure::ChangedFile;

// The diff adding all of `text` as a new file.
std::string new_file_diff(std::string_view path, std::string_view text) {
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  std::string diff = fmt::format(
      "diff --git a/{0} b/{0}\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n", path, lines);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size() - 1;
    diff += "+";
    diff.append(text, start, nl + 1 - start);
    start = nl + 1;
  }
  return diff;
}

// A Rust file of `fns` functions with a few branches each.
std::string rust_engine(size_t fns) {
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
  return text;
}

void BM_BuildContextLargeNewFile(benchmark::State& state) {
  std::string text = rust_engine(2000);  // about 330 KB, 8000 lines
  std::string diff = new_file_diff("src/engine.rs", text);
  // Many other files with labelled hunks, for the regions list.
  for (size_t i = 0; i < 2000; ++i) {
    diff += fmt::format(
        "diff --git a/doc/{0}.md b/doc/{0}.md\n--- a/doc/{0}.md\n+++ b/doc/{0}.md\n", i);
    for (size_t h = 0; h < 5; ++h)
      diff += fmt::format("@@ -{0},1 +{0},1 @@ ## Section {0}\n-a\n+b\n", h * 10 + 1);
  }
  pelrin_core::config::Config settings;
  settings.complexity_min_cyclomatic = 1;
  std::vector<ChangedFile> files = pelrin_core::structure::attemptable_files(settings, diff);
  std::vector<std::pair<ChangedFile, std::string>> inputs{{files.at(0), text}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelrin_core::structure::build_context(settings, diff, inputs));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (diff.size() + text.size())));
}
BENCHMARK(BM_BuildContextLargeNewFile)->Unit(benchmark::kMillisecond);

// Files under the size limit whose trees are deep or wide, every line changed.
struct Shape {
  const char* path;
  std::string text;
};

Shape shape(int64_t which) {
  switch (which) {
    case 0: {  // a generated union of 1000 members, about 34 KB
      std::string text = "export type Member =\n";
      for (int i = 0; i < 1000; ++i) text += fmt::format("  | \"generated-member-{:05}\"\n", i);
      return {"gen/member.ts", text + "  ;\n"};
    }
    case 1: {  // a large declaration file, about 214 KB
      std::string text;
      for (int i = 0; i < 1300; ++i) {
        text += fmt::format(
            "export interface Shape{0} {{\n  id: number;\n  name?: string;\n"
            "  kind: \"a{0}\" | \"b{0}\" | \"c{0}\";\n  move(dx: number, dy: number): void;\n}}\n",
            i);
      }
      return {"types/index.d.ts", text};
    }
    case 2: {  // a function of 12,000 nested blocks, about 24 KB
      return {"deep.js", "function deep() {\n" + std::string(12000, '{') + "x;" +
                             std::string(12000, '}') + "\n}\n"};
    }
    case 3: {  // 1000 callbacks nested in one another, one a line
      std::string text;
      for (int i = 0; i < 1000; ++i) text += fmt::format("on{}(() => {{ if (a) b();\n", i);
      for (int i = 0; i < 1000; ++i) text += "});\n";
      return {"callbacks.js", text};
    }
    default:
      return {"src/engine.rs", rust_engine(2000)};
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The time is the whole structural context with complexity (its own parse included);
// "per_parse" is that time over a bare parse of the same file in the same run.
void BM_ContextPerParse(benchmark::State& state) {
  Shape file = shape(state.range(0));
  std::string diff = new_file_diff(file.path, file.text);
  pelrin_core::config::Config settings;
  settings.complexity_min_cyclomatic = 1;
  std::vector<ChangedFile> files = pelrin_core::structure::attemptable_files(settings, diff);
  std::vector<std::pair<ChangedFile, std::string>> inputs{{files.at(0), file.text}};
  double context = 0;
  double parse = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pelrin_core::structure::build_context(settings, diff, inputs));
    double took = seconds_since(start);
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        pelrin_core::syntax::SyntaxTree::parse(files[0].lang, file.text).has_value());
    parse += seconds_since(start);
    context += took;
    state.SetIterationTime(took);
  }
  state.SetLabel(file.path);
  state.counters["per_parse"] = context / parse;
}
BENCHMARK(BM_ContextPerParse)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
