#include "hook/framework/engine/near_alloc.h"

#include <windows.h>

#include <cstring>

namespace {

const uintptr_t kBlockSize = 0x10000;  // the allocation granularity of Windows
const size_t kSlotsPerBlock = kBlockSize / kNearSlotSize;
const uintptr_t kReach = 0x7FF00000;   // +-2 GB less a margin for the code inside a slot
const size_t kMaxBlocks = 64;  // 16384 trampolines

struct tag_NearBlock {
  uint8_t* base;
  uint8_t used[kSlotsPerBlock];
};

tag_NearBlock g_blocks[kMaxBlocks];
size_t g_blockCount;
SRWLOCK g_nearLock = SRWLOCK_INIT;

bool InReach(uintptr_t a, uintptr_t b) { return (a > b ? a - b : b - a) < kReach; }

uintptr_t RangeLow(uintptr_t target) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t low = reinterpret_cast<uintptr_t>(si.lpMinimumApplicationAddress);
  return target > low + kReach ? target - kReach : low;
}

uintptr_t RangeHigh(uintptr_t target) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uintptr_t high = reinterpret_cast<uintptr_t>(si.lpMaximumApplicationAddress);
  return high - target > kReach ? target + kReach : high;
}

uint8_t* TryReserve(uintptr_t at) {
  void* p = VirtualAlloc(reinterpret_cast<void*>(at), kBlockSize, MEM_RESERVE | MEM_COMMIT,
                         PAGE_EXECUTE_READ);
  return static_cast<uint8_t*>(p);
}

// Walks free regions below the target, then above it, and reserves the first
// block that fits.
uint8_t* ReserveBlockNear(uintptr_t target) {
  const uintptr_t low = RangeLow(target), high = RangeHigh(target);
  MEMORY_BASIC_INFORMATION mbi;
  for (uintptr_t at = (target & ~(kBlockSize - 1)) - kBlockSize; at >= low && at > kBlockSize;) {
    if (!VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof(mbi))) break;
    if (mbi.State == MEM_FREE) {
      if (uint8_t* p = TryReserve(at)) return p;
    }
    uintptr_t base = reinterpret_cast<uintptr_t>(mbi.AllocationBase ? mbi.AllocationBase : mbi.BaseAddress);
    if (base > at) base = at;
    if (base < low + kBlockSize) break;
    at = (base & ~(kBlockSize - 1)) - kBlockSize;
  }
  for (uintptr_t at = (target & ~(kBlockSize - 1)) + kBlockSize; at + kBlockSize <= high;) {
    if (!VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof(mbi))) break;
    if (mbi.State == MEM_FREE) {
      if (uint8_t* p = TryReserve(at)) return p;
    }
    const uintptr_t end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    at = (end + kBlockSize - 1) & ~(kBlockSize - 1);
  }
  return nullptr;
}

uint8_t* TakeSlot(tag_NearBlock& block) {
  for (size_t i = 0; i < kSlotsPerBlock; ++i) {
    if (!block.used[i]) {
      block.used[i] = 1;
      return block.base + i * kNearSlotSize;
    }
  }
  return nullptr;
}

bool SlotInReach(const tag_NearBlock& block, uintptr_t target) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(block.base);
  return InReach(base, target) && InReach(base + kBlockSize, target);
}

tag_NearBlock* BlockOf(const uint8_t* slot) {
  for (size_t i = 0; i < g_blockCount; ++i) {
    if (slot >= g_blocks[i].base && slot < g_blocks[i].base + kBlockSize) return &g_blocks[i];
  }
  return nullptr;
}

}  // namespace

uint8_t* AllocNearSlot(const void* address) {
  const uintptr_t target = reinterpret_cast<uintptr_t>(address);
  AcquireSRWLockExclusive(&g_nearLock);
  uint8_t* slot = nullptr;
  for (size_t i = 0; i < g_blockCount && !slot; ++i) {
    if (SlotInReach(g_blocks[i], target)) slot = TakeSlot(g_blocks[i]);
  }
  if (!slot && g_blockCount < kMaxBlocks) {
    if (uint8_t* base = ReserveBlockNear(target)) {
      tag_NearBlock& block = g_blocks[g_blockCount++];
      block.base = base;
      memset(block.used, 0, sizeof(block.used));
      slot = SlotInReach(block, target) ? TakeSlot(block) : nullptr;
    }
  }
  ReleaseSRWLockExclusive(&g_nearLock);
  return slot;
}

void FreeNearSlot(uint8_t* slot) {
  AcquireSRWLockExclusive(&g_nearLock);
  if (tag_NearBlock* block = BlockOf(slot)) {
    block->used[(slot - block->base) / kNearSlotSize] = 0;
  }
  ReleaseSRWLockExclusive(&g_nearLock);
}
