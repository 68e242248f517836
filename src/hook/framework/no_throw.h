// The module's one rule for exceptions: none may reach the host. Every
// export, detour, window procedure and thread procedure of the module runs
// its own work through NoThrow; an exception (in practice std::bad_alloc
// from a helper that builds a string) ends that work and the boundary
// answers as it does when its work fails.
#pragma once

// Runs work() and returns its result, or `fallback` when it throws.
template <typename R, typename Work>
R NoThrow(R fallback, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return fallback;
  }
}

// Runs work(); an exception ends it quietly.
template <typename Work>
void NoThrow(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}
