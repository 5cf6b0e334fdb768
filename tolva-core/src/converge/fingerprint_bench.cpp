// Fingerprinting one finding of a large source file: a fresh parse of the whole file per finding.
#include <benchmark/benchmark.h>

#include <string>

#include "tolva-core/src/converge/fingerprint.hpp"

namespace {

// About 4000 lines of Rust: impl blocks of small methods.
std::string rust_source() {
  std::string out;
  for (int i = 0; i < 200; ++i) {
    out += "pub struct Item" + std::to_string(i) + " {\n    value: u64,\n}\n\n";
    out += "impl Item" + std::to_string(i) + " {\n";
    for (int m = 0; m < 3; ++m) {
      out += "    pub fn step" + std::to_string(m) + "(&mut self, by: u64) -> u64 {\n";
      out += "        self.value = self.value.wrapping_add(by * " + std::to_string(m) + ");\n";
      out += "        self.value\n    }\n";
    }
    out += "}\n\n";
  }
  return out;
}

void BM_FingerprintRust(benchmark::State& state) {
  const std::string source = rust_source();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tolva_core::converge::fingerprint::fingerprint("src/items.rs", 2000, source));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_FingerprintRust)->Unit(benchmark::kMillisecond);

}  // namespace
