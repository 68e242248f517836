// Per-thread re-entry guard kept in a thread-local slot.
#pragma once
#include <windows.h>

#include <cstdint>

#include "base/thread_block.h"

// The slot value 1 means the thread is already inside the detour's own work.
// A guard built on TLS_OUT_OF_INDEXES (no slot) guards nothing: IsNested() is
// always false, and the work runs without protection. Neither building nor
// ending a guard changes the thread's last-error value.
class CTlsReentryGuard {
 public:
  // Finds the slot's place once; entry and exit are a read and two writes
  // there, the same for a slot below 64 and one beyond (the thread's first
  // expansion slot goes through the system once, to make its array; "no
  // slot" is found on that same path). The outer call (not nested) is the
  // straight path.
  explicit CTlsReentryGuard(DWORD slot) : m_cell(threadblock::SlotCell(slot)), m_found(0) {
    if (__builtin_expect(m_cell == nullptr, 0)) {
      if (slot != TLS_OUT_OF_INDEXES) m_cell = FirstExpansionUse(slot);
      return;
    }
    m_found = *m_cell;
    if (__builtin_expect(m_found == 0, 1)) *m_cell = 1;
  }
  ~CTlsReentryGuard() {
    if (__builtin_expect(m_found == 0, 1) && m_cell) *m_cell = 0;
  }
  CTlsReentryGuard(const CTlsReentryGuard&) = delete;
  CTlsReentryGuard& operator=(const CTlsReentryGuard&) = delete;

  // True when an outer guard on this thread already holds the slot.
  bool IsNested() const { return m_found == 1; }

 private:
  // A slot the thread has no expansion array for yet, so it holds 0: the
  // system writes the 1 and makes the array; null for a slot beyond the
  // array and when the system could not (the guard then guards nothing).
  __attribute__((noinline)) static volatile uintptr_t* FirstExpansionUse(DWORD slot) {
    if (slot >= threadblock::kTlsDirectSlots + threadblock::kTlsExpansionSlots) return nullptr;
    threadblock::SetSlotValueSlow(slot, 1);
    return threadblock::SlotCell(slot);
  }

  volatile uintptr_t* m_cell;  // null: no slot
  uintptr_t m_found;           // the slot's value on entry
};
