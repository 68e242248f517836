// Timing for the benchmarks: medians over rounds measured in one run.
#pragma once
#include <windows.h>

#include <algorithm>
#include <vector>

// Nanoseconds per call of fn: the median of `rounds` rounds of `iterations`,
// after a warm-up of a tenth of a round.
template <typename Fn>
double MedianNsPerCall(int iterations, Fn fn, int rounds = 7) {
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < iterations / 10; ++i) fn();
  std::vector<double> ns;
  for (int round = 0; round < rounds; ++round) {
    QueryPerformanceCounter(&start);
    for (int i = 0; i < iterations; ++i) fn();
    QueryPerformanceCounter(&end);
    ns.push_back(double(end.QuadPart - start.QuadPart) * 1e9 / double(frequency.QuadPart) / iterations);
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}
