// Two operations timed in the same benchmark loop, so that machine load hits
// both alike, and reported side by side with their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace kiv::bench {

// Times `first` and `second` (each returns true on success) in the same loop
// and reports their mean times (microseconds) under the two names, and
// first / second as "ratio".
template <class First, class Second>
void side_by_side(benchmark::State& state, const char* first_name, First&& first,
                  const char* second_name, Second&& second) {
  using clock = std::chrono::steady_clock;
  clock::duration first_total{}, second_total{};
  for (auto _ : state) {
    auto t0 = clock::now();
    if (!first()) {
      state.SkipWithError(first_name);
      break;
    }
    auto t1 = clock::now();
    if (!second()) {
      state.SkipWithError(second_name);
      break;
    }
    auto t2 = clock::now();
    first_total += t1 - t0;
    second_total += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  const double first_us = std::chrono::duration<double, std::micro>(first_total).count() / n;
  const double second_us = std::chrono::duration<double, std::micro>(second_total).count() / n;
  state.counters[first_name] = first_us;
  state.counters[second_name] = second_us;
  state.counters["ratio"] = second_us > 0 ? first_us / second_us : 0;
}

}  // namespace kiv::bench
