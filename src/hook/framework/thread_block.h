// The two per-thread values every detour touches, read and written straight
// in the thread's own block (gs:[0x30] is the block itself on x64): the
// last-error value at +0x68 and the thread-local slots below 64 at
// +0x1480 + 8 * slot. These are the places GetLastError/SetLastError and
// TlsGetValue/TlsSetValue use; a test holds the two against each other.
// Slots 64 and above live in an expansion array that the system allocates on
// first use: those go through the API, which sets the last-error value on
// success, so that path puts the value back.
#pragma once
#include <windows.h>

#include <cstdint>

namespace threadblock {

constexpr DWORD kSelfOffset = 0x30;
constexpr DWORD kPebOffset = 0x60;
constexpr DWORD kLastErrorOffset = 0x68;
constexpr DWORD kTlsSlotsOffset = 0x1480;
constexpr DWORD kTlsDirectSlots = 64;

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

uintptr_t SlotValueSlow(DWORD slot);
void SetSlotValueSlow(DWORD slot, uintptr_t value);

inline uintptr_t SlotValue(DWORD slot) {
  if (slot >= kTlsDirectSlots) return SlotValueSlow(slot);
  uintptr_t value;
  __asm__ __volatile__("movq %%gs:%c2(,%1,8), %0"
                       : "=r"(value)
                       : "r"(static_cast<uintptr_t>(slot)), "i"(kTlsSlotsOffset)
                       : "memory");
  return value;
}

inline void SetSlotValue(DWORD slot, uintptr_t value) {
  if (slot >= kTlsDirectSlots) return SetSlotValueSlow(slot, value);
  __asm__ __volatile__("movq %0, %%gs:%c2(,%1,8)"
                       :
                       : "r"(value), "r"(static_cast<uintptr_t>(slot)), "i"(kTlsSlotsOffset)
                       : "memory");
}

}  // namespace threadblock
