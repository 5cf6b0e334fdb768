#pragma once
// base::testing::Spread: a benchmark's samples of one figure, reported as their min, median and
// max counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace base::testing {

struct Spread {
  std::vector<double> v;
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  double median() const {
    std::vector<double> s = v;
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(s.size() / 2), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  // The counters `name`_min, `name`_med and `name`_max; none when there are no samples.
  void put(benchmark::State& state, const std::string& name) const {
    if (v.empty()) return;
    state.counters[name + "_min"] = min();
    state.counters[name + "_med"] = median();
    state.counters[name + "_max"] = max();
  }
};

}  // namespace base::testing
