// Timing for the benchmarks: medians over rounds measured in one run.
#pragma once
#include <windows.h>

#include <algorithm>
#include <vector>

// The performance counter in nanoseconds.
inline double NowNs() {
  static LARGE_INTEGER frequency;
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

// The value at fraction p (0..1) of the sorted values.
inline double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

inline double Median(const std::vector<double>& values) { return Percentile(values, 0.5); }

// Nanoseconds per call of fn: the median of `rounds` rounds of `iterations`.
// prepare runs before each round, untimed.
template <typename Prepare, typename Fn>
double MedianNsPerCall(int iterations, Prepare prepare, Fn fn, int rounds = 7) {
  std::vector<double> ns;
  for (int round = 0; round < rounds; ++round) {
    prepare();
    const double start = NowNs();
    for (int i = 0; i < iterations; ++i) fn();
    ns.push_back((NowNs() - start) / iterations);
  }
  return Median(ns);
}

// The same after a warm-up of a tenth of a round.
template <typename Fn>
double MedianNsPerCall(int iterations, Fn fn, int rounds = 7) {
  for (int i = 0; i < iterations / 10; ++i) fn();
  return MedianNsPerCall(iterations, [] {}, fn, rounds);
}
