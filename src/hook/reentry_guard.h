// Per-thread re-entry guard kept in a thread-local slot.
#pragma once
#include <windows.h>

#include <cstdint>

// The slot value 1 means the thread is already inside the monitor's own work.
// A guard built on TLS_OUT_OF_INDEXES (no slot) guards nothing: IsNested() is
// always false, and the work runs without protection.
class TlsReentryGuard {
 public:
  explicit TlsReentryGuard(DWORD slot);
  ~TlsReentryGuard();
  TlsReentryGuard(const TlsReentryGuard&) = delete;
  TlsReentryGuard& operator=(const TlsReentryGuard&) = delete;

  // True when an outer guard on this thread already holds the slot.
  bool IsNested() const { return m_found == 1; }

 private:
  DWORD m_slot;
  uintptr_t m_found;  // the slot's value on entry
};
