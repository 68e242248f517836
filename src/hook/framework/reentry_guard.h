// Per-thread re-entry guard kept in a thread-local slot.
#pragma once
#include <windows.h>

#include <cstdint>

#include "hook/framework/thread_block.h"

// The slot value 1 means the thread is already inside the monitor's own work.
// A guard built on TLS_OUT_OF_INDEXES (no slot) guards nothing: IsNested() is
// always false, and the work runs without protection. Neither building nor
// ending a guard changes the thread's last-error value.
class TlsReentryGuard {
 public:
  // A direct slot costs one comparison: "no slot" is looked for only among
  // the slots beyond the thread block's. The outer call (not nested) is the
  // straight path.
  explicit TlsReentryGuard(DWORD slot) : m_slot(slot), m_found(0) {
    if (NoSlot()) return;
    m_found = threadblock::SlotValue(m_slot);
    if (__builtin_expect(m_found == 0, 1)) threadblock::SetSlotValue(m_slot, 1);
  }
  ~TlsReentryGuard() {
    if (__builtin_expect(m_found == 0, 1) && !NoSlot()) threadblock::SetSlotValue(m_slot, 0);
  }
  TlsReentryGuard(const TlsReentryGuard&) = delete;
  TlsReentryGuard& operator=(const TlsReentryGuard&) = delete;

  // True when an outer guard on this thread already holds the slot.
  bool IsNested() const { return m_found == 1; }

 private:
  bool NoSlot() const {
    return __builtin_expect(m_slot >= threadblock::kTlsDirectSlots, 0) && m_slot == TLS_OUT_OF_INDEXES;
  }

  DWORD m_slot;
  uintptr_t m_found;  // the slot's value on entry
};
