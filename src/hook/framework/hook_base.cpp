#include "hook/framework/hook_base.h"

InstallStatus CHookBase::Install() {
  if (InterlockedCompareExchange(&m_busy, 1, 0) != 0) return InstallStatus::NotRun;
  if (Result() != InstallStatus::Installed) m_result = static_cast<LONG>(Hook());
  const InstallStatus result = Result();
  InterlockedExchange(&m_busy, 0);
  return result;
}
