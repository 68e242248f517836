// An operator new that fails on demand, for test programs that link
// failing_allocator.cpp (it replaces the global allocation functions of the
// whole program). Failures are armed per thread, so only the code the test
// runs on its own thread sees them; it also tells whether a given block has
// been freed.
#pragma once
#include <cstddef>

namespace testalloc {

// From now on this thread's next `allowed` allocations succeed and every
// later one fails (std::bad_alloc, or null from the nothrow forms).
void FailAfter(long allowed);
// Allocations on this thread succeed again.
void Disarm();
// Allocations on this thread that failed since the last FailAfter.
long Failures();

// Starts watching one block (up to 32 at a time; Unwatch clears the list).
void Watch(const void* block);
void Unwatch();
// True once a watched block has been passed to operator delete.
bool WasFreed(const void* block);

// Runs call() with the thread's allocations failing after 0, 1, 2, ...
// successful ones, until a run sees no failure; check(n) runs after each
// failing run with failures off. Returns the number of runs that failed an
// allocation (0 when call() allocates nothing). An exception that leaves
// call() is passed on to the caller (the test fails there).
template <typename Call, typename Check>
long Sweep(Call&& call, Check&& check, long limit = 5000) {
  for (long n = 0; n < limit; ++n) {
    FailAfter(n);
    try {
      call();
    } catch (...) {
      Disarm();
      throw;
    }
    const bool failed = Failures() != 0;
    Disarm();
    if (!failed) return n;
    check(n);
  }
  return limit;
}

}  // namespace testalloc
