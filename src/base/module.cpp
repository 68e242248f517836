#include "base/module.h"

namespace {
HMODULE g_ModuleHandle = nullptr;
volatile LONG g_Pinned = 0;
}

HMODULE GetModuleHandleSelf() { return g_ModuleHandle; }
void SetModuleHandleSelf(HMODULE module) { g_ModuleHandle = module; }

void PinModule() {
  HMODULE self = g_ModuleHandle;
  if (!self || g_Pinned) return;
  const DWORD lastError = GetLastError();
  HMODULE pinned = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(self), &pinned))
    InterlockedExchange(&g_Pinned, 1);
  SetLastError(lastError);
}

HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, bool remote) {
  PinModule();
  return remote ? CreateRemoteThread(GetCurrentProcess(), nullptr, 0, routine, param, 0, nullptr)
                : CreateThread(nullptr, 0, routine, param, 0, nullptr);
}

void OnProcessAttach(HMODULE module) { g_ModuleHandle = module; }
