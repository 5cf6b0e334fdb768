#pragma once
// What a benchmark reports of its samples of one figure: the mean, median, best (least) and worst
// (greatest), each 0 when there are none; and base::testing::Spread, the samples as their min,
// median and max counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <vector>

namespace base::testing {

inline double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

inline double best(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

inline double worst(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct Spread {
  std::vector<double> v;
  double min() const { return best(v); }
  double max() const { return worst(v); }
  double median() const { return base::testing::median(v); }
  // The counters `name`_min, `name`_med and `name`_max; none when there are no samples.
  void put(benchmark::State& state, const std::string& name) const {
    if (v.empty()) return;
    state.counters[name + "_min"] = min();
    state.counters[name + "_med"] = median();
    state.counters[name + "_max"] = max();
  }
};

}  // namespace base::testing
