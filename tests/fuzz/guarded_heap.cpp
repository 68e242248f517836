// OpenSSL's allocations for the fuzz driver: every block ends right before a
// PAGE_NOACCESS page, so the module's readers of copies that OpenSSL holds
// (the signed content, a signer certificate) fault on a read past a block.
#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

constexpr size_t kPage = 4096;
constexpr uint64_t kMagic = 0x4755415244454448ull;

struct Header {
  uint64_t magic;
  size_t size;
  size_t pages;  // writable pages; the guard page follows them
  uint8_t* base;
};

CRITICAL_SECTION g_lock;
std::map<size_t, std::vector<uint8_t*>>* g_free;  // regions by writable pages

void* GuardedAlloc(size_t size, const char*, int) {
  size_t pages = (size + sizeof(Header) + kPage - 1) / kPage;
  uint8_t* base = nullptr;
  EnterCriticalSection(&g_lock);
  std::vector<uint8_t*>& spare = (*g_free)[pages];
  if (!spare.empty()) {
    base = spare.back();
    spare.pop_back();
  }
  LeaveCriticalSection(&g_lock);
  if (!base) {
    base = static_cast<uint8_t*>(VirtualAlloc(nullptr, (pages + 1) * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!base || !VirtualProtect(base + pages * kPage, kPage, PAGE_NOACCESS, &old)) return nullptr;
  }
  // The block ends at the guard page, so neither it nor its header need be
  // aligned: the header is copied in and out.
  uint8_t* block = base + pages * kPage - size;
  Header h{kMagic, size, pages, base};
  memcpy(block - sizeof h, &h, sizeof h);
  return block;
}

Header HeaderOf(void* block) {
  Header h;
  memcpy(&h, static_cast<uint8_t*>(block) - sizeof h, sizeof h);
  if (h.magic != kMagic) {
    // Not ours: the driver reports the fault with the input.
    RaiseException(STATUS_HEAP_CORRUPTION, 0, 0, nullptr);
  }
  return h;
}

void GuardedFree(void* block, const char*, int) {
  if (!block) return;
  Header h = HeaderOf(block);
  memset(static_cast<uint8_t*>(block) - sizeof h, 0, sizeof h.magic);
  EnterCriticalSection(&g_lock);
  (*g_free)[h.pages].push_back(h.base);
  LeaveCriticalSection(&g_lock);
}

void* GuardedRealloc(void* block, size_t size, const char* file, int line) {
  if (!block) return GuardedAlloc(size, file, line);
  if (size == 0) {
    GuardedFree(block, file, line);
    return nullptr;
  }
  size_t old = HeaderOf(block).size;
  void* moved = GuardedAlloc(size, file, line);
  if (!moved) return nullptr;
  memcpy(moved, block, old < size ? old : size);
  GuardedFree(block, file, line);
  return moved;
}

}  // namespace

bool UseGuardedHeapForOpenSsl() {
  InitializeCriticalSection(&g_lock);
  g_free = new std::map<size_t, std::vector<uint8_t*>>();
  return CRYPTO_set_mem_functions(GuardedAlloc, GuardedRealloc, GuardedFree) == 1;
}
