#include "hook/framework/hook_base.h"

LONG CHookBase::Install() {
  if (InterlockedCompareExchange(&m_busy, 1, 0) != 0) return 0;
  if (m_result == 0) m_result = Hook();
  const LONG result = m_result;
  InterlockedExchange(&m_busy, 0);
  return result;
}
