// The two per-thread values every detour touches, read and written straight
// in the thread's own block (gs:[0x30] is the block itself on x64): the
// last-error value at +0x68 and the thread-local slots below 64 at
// +0x1480 + 8 * slot. These are the places GetLastError/SetLastError and
// TlsGetValue/TlsSetValue use; a test holds the two against each other.
// Slots 64 and above live in an expansion array that the system allocates on
// a thread's first TlsSetValue of such a slot, at +0x1780 (null until then:
// every expansion slot of the thread reads 0). Those are read and written
// there too once the array exists; only the first write of a thread goes
// through the API, which sets the last-error value on success, so that path
// puts the value back.
#pragma once
#include <windows.h>

#include <cstdint>

namespace threadblock {

constexpr DWORD kSelfOffset = 0x30;
constexpr DWORD kPebOffset = 0x60;
constexpr DWORD kLastErrorOffset = 0x68;
constexpr DWORD kTlsSlotsOffset = 0x1480;
constexpr DWORD kTlsDirectSlots = 64;
constexpr DWORD kTlsExpansionOffset = 0x1780;
constexpr DWORD kTlsExpansionSlots = 1024;

// The block's own address.
inline uintptr_t Self() {
  uintptr_t self;
  __asm__ __volatile__("movq %%gs:%c1, %0" : "=r"(self) : "i"(kSelfOffset));
  return self;
}

// The process environment block.
inline const uint8_t* Peb() {
  const uint8_t* peb;
  __asm__ __volatile__("movq %%gs:%c1, %0" : "=r"(peb) : "i"(kPebOffset));
  return peb;
}

// The "memory" clobbers keep the compiler from moving a read or write across
// the calls around it (the real function sets the value the detour saves).
inline DWORD LastError() {
  DWORD value;
  __asm__ __volatile__("movl %%gs:%c1, %0" : "=r"(value) : "i"(kLastErrorOffset) : "memory");
  return value;
}

inline void SetLastErrorValue(DWORD value) {
  __asm__ __volatile__("movl %0, %%gs:%c1" : : "r"(value), "i"(kLastErrorOffset) : "memory");
}

// The thread that owns the process's loader lock (0: none): the owner field
// of the critical section the process block points to at +0x110.
inline DWORD LoaderLockOwner() {
  const uint8_t* lock = *reinterpret_cast<const uint8_t* const*>(Peb() + 0x110);
  return lock ? static_cast<DWORD>(*reinterpret_cast<const volatile ULONG_PTR*>(lock + 0x10)) : 0;
}

// True while the calling thread owns the loader lock (inside DllMain, a
// loader callback, or the process's exit).
inline bool OwnsLoaderLock() {
  const DWORD owner = LoaderLockOwner();
  return owner != 0 && owner == GetCurrentThreadId();
}

// The thread's expansion array, or null while it has none.
inline uintptr_t* ExpansionSlots() {
  uintptr_t* slots;
  __asm__ __volatile__("movq %%gs:%c1, %0" : "=r"(slots) : "i"(kTlsExpansionOffset) : "memory");
  return slots;
}

// Where the slot's value lives in this thread's block or its expansion
// array; null for an expansion slot before the thread has the array (its
// value is 0 until the thread's first write of such a slot) and for a slot
// beyond the array. Every slot costs the same: both places are worked out
// and one is picked with conditional moves, not a branch, so neither kind of
// slot is the one the code is laid out for.
inline volatile uintptr_t* SlotCell(DWORD slot) {
  if (__builtin_expect(slot >= kTlsDirectSlots + kTlsExpansionSlots, 0)) return nullptr;
  uintptr_t cell, expansion, zero;
  __asm__ __volatile__(
      "movq %%gs:%c4, %0\n\t"
      "leaq %c5(%0,%3,8), %0\n\t"
      "xorl %k2, %k2\n\t"
      "movq %%gs:%c6, %1\n\t"
      "testq %1, %1\n\t"
      "leaq %c7(%1,%3,8), %1\n\t"
      "cmovzq %2, %1\n\t"
      "cmpq $%c8, %3\n\t"
      "cmovaeq %1, %0"
      : "=&r"(cell), "=&r"(expansion), "=&r"(zero)
      : "r"(static_cast<uintptr_t>(slot)), "i"(kSelfOffset), "i"(kTlsSlotsOffset), "i"(kTlsExpansionOffset),
        "i"(-static_cast<int>(kTlsDirectSlots * sizeof(uintptr_t))), "i"(kTlsDirectSlots)
      : "cc", "memory");
  return reinterpret_cast<volatile uintptr_t*>(cell);
}

uintptr_t SlotValueSlow(DWORD slot);
void SetSlotValueSlow(DWORD slot, uintptr_t value);

inline uintptr_t SlotValue(DWORD slot) {
  if (slot >= kTlsDirectSlots) {
    if (slot - kTlsDirectSlots >= kTlsExpansionSlots) return SlotValueSlow(slot);
    const uintptr_t* expansion = ExpansionSlots();
    return expansion ? expansion[slot - kTlsDirectSlots] : 0;
  }
  uintptr_t value;
  __asm__ __volatile__("movq %%gs:%c2(,%1,8), %0"
                       : "=r"(value)
                       : "r"(static_cast<uintptr_t>(slot)), "i"(kTlsSlotsOffset)
                       : "memory");
  return value;
}

inline void SetSlotValue(DWORD slot, uintptr_t value) {
  if (slot >= kTlsDirectSlots) {
    uintptr_t* expansion = slot - kTlsDirectSlots < kTlsExpansionSlots ? ExpansionSlots() : nullptr;
    if (!expansion) return SetSlotValueSlow(slot, value);
    expansion[slot - kTlsDirectSlots] = value;
    return;
  }
  __asm__ __volatile__("movq %0, %%gs:%c2(,%1,8)"
                       :
                       : "r"(value), "r"(static_cast<uintptr_t>(slot)), "i"(kTlsSlotsOffset)
                       : "memory");
}

// Called first by a thread that lives as long as the process: hands back the
// pages of its stack below the part it uses (its StackLimit, NT_TIB +0x10,
// up to 64 KB below the caller's frame). Wine commits a new thread's whole
// stack (the host program's reservation, whatever the thread asked for) and
// about 1 MB of it is resident from the thread's start, measured: a thread
// asking for 64 KB costs the same. On Windows the committed part ends just
// below the stack pointer and nothing is released. MEM_RESET keeps the pages committed (a later use finds
// zeroed pages) and drops their contents, dead below the stack pointer.
// Keeps the last-error value.
inline void ReleaseUnusedStack() {
  constexpr uintptr_t kKeptBytes = 64 * 1024;
  const NT_TIB* tib = reinterpret_cast<const NT_TIB*>(Self());
  volatile char here = 0;
  const uintptr_t below = (reinterpret_cast<uintptr_t>(&here) - kKeptBytes) & ~uintptr_t(0xFFF);
  const uintptr_t limit = reinterpret_cast<uintptr_t>(tib->StackLimit);
  if (below <= limit) return;
  const DWORD lastError = LastError();
  VirtualAlloc(reinterpret_cast<void*>(limit), below - limit, MEM_RESET, PAGE_READWRITE);
  SetLastErrorValue(lastError);
}

}  // namespace threadblock
