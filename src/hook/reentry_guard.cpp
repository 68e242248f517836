#include "hook/reentry_guard.h"

TlsReentryGuard::TlsReentryGuard(DWORD slot) : m_slot(slot), m_found(0) {
  if (m_slot == TLS_OUT_OF_INDEXES) return;
  m_found = reinterpret_cast<uintptr_t>(TlsGetValue(m_slot));
  if (m_found == 0) TlsSetValue(m_slot, reinterpret_cast<void*>(1));
}

TlsReentryGuard::~TlsReentryGuard() {
  if (m_slot != TLS_OUT_OF_INDEXES && m_found == 0) TlsSetValue(m_slot, nullptr);
}
