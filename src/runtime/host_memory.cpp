#include "runtime/host_memory.h"

namespace {

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// True when every page of [begin, end) is committed, readable and unguarded.
bool RangeIsReadable(uintptr_t begin, uintptr_t end) {
  uintptr_t at = begin;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) != sizeof info) return false;
    if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) || !(info.Protect & kReadable)) return false;
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (regionEnd <= at) return false;
    at = regionEnd;
  }
  return true;
}

}  // namespace

bool ReadHostMemory(const void* address, void* out, size_t size) {
  uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (!out || !begin || size == 0 || begin + size < begin) return false;
  if (!RangeIsReadable(begin, begin + size)) return false;
  SIZE_T got = 0;
  return ReadProcessMemory(GetCurrentProcess(), address, out, size, &got) && got == size;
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
