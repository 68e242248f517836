#include "runtime/host_memory.h"

#include <cstring>

#include "hook/framework/guarded_call.h"

namespace {

// The copy itself; a fault can only come from the two ranges. Small copies
// (the fields and objects a detour reads) are a loop of our own, eight bytes
// at a time, that touches no vector register, so a caller that saved only the
// general registers and the lower vector halves keeps the rest; larger ones
// use the library's copy.
constexpr uintptr_t kSmallCopy = 128;
// (The accesses are volatile, so no compiler turns the loop into a library
// copy or into vector code.)
uintptr_t CopyBytes(uintptr_t to, uintptr_t from, uintptr_t size, uintptr_t) {
  if (size > kSmallCopy) {
    memcpy(reinterpret_cast<void*>(to), reinterpret_cast<const void*>(from), size);
    return 1;
  }
  uintptr_t i = 0;
  for (; i + 8 <= size; i += 8)
    *reinterpret_cast<volatile uint64_t*>(to + i) = *reinterpret_cast<const volatile uint64_t*>(from + i);
  for (; i < size; ++i)
    *reinterpret_cast<volatile uint8_t*>(to + i) = *reinterpret_cast<const volatile uint8_t*>(from + i);
  return 1;
}

bool GuardedCopy(uintptr_t to, uintptr_t from, size_t size) {
  if (!to || !from || size == 0 || to + size < to || from + size < from) return false;
  tag_GuardedFault fault = {};
  GuardedCall4(reinterpret_cast<void*>(&CopyBytes), to, from, size, 0, &fault);
  if (!fault.faulted) return true;
  if (fault.code == STATUS_GUARD_PAGE_VIOLATION) RestoreGuardPage(fault.address);
  return false;
}

}  // namespace

void RestoreGuardPage(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return;
  DWORD old;
  VirtualProtect(info.BaseAddress, 1, info.Protect | PAGE_GUARD, &old);
}

bool ReadHostMemory(const void* address, void* out, size_t size) {
  return GuardedCopy(reinterpret_cast<uintptr_t>(out), reinterpret_cast<uintptr_t>(address), size);
}

bool WriteHostMemory(void* address, const void* data, size_t size) {
  return GuardedCopy(reinterpret_cast<uintptr_t>(address), reinterpret_cast<uintptr_t>(data), size);
}

bool ReadHostString(const void* address, char* out, size_t size) {
  if (!out || size == 0) return false;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  size_t done = 0;
  // Page by page: a string that ends before an unreadable page is still read.
  while (done < size) {
    size_t toPageEnd = 0x1000 - ((at + done) & 0xFFF);
    size_t chunk = size - done < toPageEnd ? size - done : toPageEnd;
    if (!ReadHostMemory(reinterpret_cast<const void*>(at + done), out + done, chunk)) return false;
    for (size_t i = done; i < done + chunk; ++i)
      if (out[i] == 0) return true;
    done += chunk;
  }
  out[size - 1] = 0;
  return false;
}
