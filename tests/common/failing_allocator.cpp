#include "common/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testalloc {
namespace {

thread_local long t_allowed = -1;  // -1: not armed
thread_local long t_failures = 0;

constexpr int kWatchSlots = 32;
std::atomic<const void*> g_watched[kWatchSlots];
std::atomic<bool> g_freed[kWatchSlots];

void* Allocate(std::size_t size) {
  if (t_allowed == 0) {
    ++t_failures;
    return nullptr;
  }
  if (t_allowed > 0) --t_allowed;
  return std::malloc(size ? size : 1);
}

void Release(void* block) {
  if (!block) return;
  for (int i = 0; i < kWatchSlots; ++i)
    if (g_watched[i].load() == block) g_freed[i] = true;
  std::free(block);
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace

void FailAfter(long allowed) {
  t_allowed = allowed < 0 ? 0 : allowed;
  t_failures = 0;
}
void Disarm() { t_allowed = -1; }
long Failures() { return t_failures; }

void Watch(const void* block) {
  for (int i = 0; i < kWatchSlots; ++i) {
    const void* empty = nullptr;
    if (g_watched[i].compare_exchange_strong(empty, block)) {
      g_freed[i] = false;
      return;
    }
  }
}

void Unwatch() {
  for (int i = 0; i < kWatchSlots; ++i) g_watched[i] = nullptr;
}

bool WasFreed(const void* block) {
  for (int i = 0; i < kWatchSlots; ++i)
    if (g_watched[i].load() == block) return g_freed[i];
  return false;
}

}  // namespace testalloc

void* operator new(std::size_t size) { return testalloc::AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return testalloc::AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return testalloc::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return testalloc::Allocate(size); }
void operator delete(void* block) noexcept { testalloc::Release(block); }
void operator delete[](void* block) noexcept { testalloc::Release(block); }
void operator delete(void* block, std::size_t) noexcept { testalloc::Release(block); }
void operator delete[](void* block, std::size_t) noexcept { testalloc::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { testalloc::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { testalloc::Release(block); }
