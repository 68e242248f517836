#include "hook/framework/com_func_mon.h"

#include "hook/framework/hook_transaction.h"

BOOL ComFuncMon::AttachMethod(void** methodTable, size_t slot, void** real, void* detour) {
  if (!methodTable || !real || !detour || !methodTable[slot]) return FALSE;
  *real = methodTable[slot];
  return DetourAttach(real, detour) == NO_ERROR;
}

BOOL AttachComMethods(ComFuncMon* monitor, void** methodTable) {
  if (!monitor) return FALSE;
  return InHookTransaction([&] { return monitor->AttachMethods(methodTable); });
}
