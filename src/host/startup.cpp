#include "host/startup.h"

#include <windows.h>

#include "host/global_info.h"
#include "host/module.h"
#include "host/monitor_registry.h"
#include "host/product_type.h"

namespace {
volatile LONG g_StartedOnce = 0;
}

extern "C" uint32_t Initialize() {
  if (InterlockedCompareExchange(&g_StartedOnce, 1, 0) != 0) return 1;
  if (HMODULE self = GetModuleHandleSelf()) g_SuiteEdition = SuiteEditionFromProductType(QueryProductType(self));
  ClearMonitorList();
  CGlobalInfo::Get().Init();
  return 1;
}
