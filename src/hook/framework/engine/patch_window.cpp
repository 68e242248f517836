#include "hook/framework/engine/patch_window.h"

#include <cstring>

namespace {

bool Cas8(uint8_t* at, const uint8_t* from, const uint8_t* to) {
  uint64_t expected, desired;
  memcpy(&expected, from, 8);
  memcpy(&desired, to, 8);
  return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(at), &expected, desired, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool Cas16(uint8_t* at, const uint8_t* from, const uint8_t* to) {
  uint64_t lo, hi, newLo, newHi;
  memcpy(&lo, from, 8);
  memcpy(&hi, from + 8, 8);
  memcpy(&newLo, to, 8);
  memcpy(&newHi, to + 8, 8);
  bool ok;
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(ok), "+m"(*reinterpret_cast<volatile unsigned __int128*>(at)), "+a"(lo), "+d"(hi)
                       : "b"(newLo), "c"(newHi)
                       : "memory");
  return ok;
}

// Threads that reach the target while the rest is written spin here. The
// commit runs this with every other thread it knows of stopped, so only a
// thread started in that instant can spin, and only for the two stores below.
// Once the "jmp $" is in, the bytes from the target to the end of its
// quadword are ours: the last store replaces them whatever else in the
// quadword may have changed, so the "jmp $" never stays behind.
bool SwapWithSpin(const tag_PatchWindow& w, const uint8_t* from, const uint8_t* to) {
  uint8_t spinning[8];
  memcpy(spinning, from, 8);
  spinning[w.offset] = 0xEB;  // jmp $
  spinning[w.offset + 1] = 0xFE;
  if (!Cas8(w.at, from, spinning)) return false;
  volatile uint8_t* tail = w.at + w.offset + 2;
  for (int i = 0; i < 3; ++i) tail[i] = to[w.offset + 2 + i];
  for (;;) {
    uint8_t current[8], desired[8];
    const uint64_t seen = __atomic_load_n(reinterpret_cast<uint64_t*>(w.at), __ATOMIC_SEQ_CST);
    memcpy(current, &seen, 8);
    memcpy(desired, current, 8);
    memcpy(desired + w.offset, to + w.offset, 8 - w.offset);
    if (Cas8(w.at, current, desired)) return true;
  }
}

}  // namespace

bool PlanPatchWindow(uint8_t* target, const void* jumpTarget, tag_PatchWindow* window) {
  const uintptr_t t = reinterpret_cast<uintptr_t>(target);
  const int64_t rel = static_cast<int64_t>(reinterpret_cast<uintptr_t>(jumpTarget) - (t + 5));
  if (rel < INT32_MIN || rel > INT32_MAX) return false;
  uintptr_t at;
  if ((t & 7) <= 3) {
    window->mode = kWriteQword;
    window->size = 8;
    at = t & ~static_cast<uintptr_t>(7);
  } else if ((t & 15) <= 11) {
    window->mode = kWriteOword;
    window->size = 16;
    at = t & ~static_cast<uintptr_t>(15);
  } else if ((t & 7) <= 6) {
    // Only the bytes up to the jump's end: the rest may lie past readable code.
    window->mode = kWriteSpin;
    window->size = static_cast<uint8_t>((t & 7) + 5);
    at = t & ~static_cast<uintptr_t>(7);
  } else {
    return false;
  }
  window->at = reinterpret_cast<uint8_t*>(at);
  window->offset = static_cast<uint8_t>(t - at);
  memset(window->original, 0, sizeof(window->original));
  memcpy(window->original, window->at, window->size);
  memcpy(window->patched, window->original, sizeof(window->patched));
  const int32_t rel32 = static_cast<int32_t>(rel);
  window->patched[window->offset] = 0xE9;
  memcpy(window->patched + window->offset + 1, &rel32, 4);
  return true;
}

bool SwapPatchWindow(const tag_PatchWindow& window, const uint8_t* from, const uint8_t* to) {
  switch (window.mode) {
    case kWriteQword: return Cas8(window.at, from, to);
    case kWriteOword: return Cas16(window.at, from, to);
    default: return SwapWithSpin(window, from, to);
  }
}
