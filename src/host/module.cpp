#include "host/module.h"

#include "dlp/dlp_engine.h"
#include "files/excluded_paths.h"
#include "host/suite_sender.h"
#include "host/drag_out_list.h"
#include "host/monitor_registry.h"
#include "host/suite_registry.h"
#include "hook/framework/thread_block.h"
#include "runtime/safe_load.h"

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

bool NewThreadsCanRun() {
  if (threadblock::OwnsLoaderLock()) return false;
  const RtlDllShutdownInProgressFn shutdown = LoaderCaps().RtlDllShutdownInProgress;
  return !(shutdown && shutdown());
}

void OnProcessAttach(HMODULE module) { g_ModuleHandle = module; }

void OnProcessDetach(bool processExit) {
  // What the module's sender had not sent yet, and the reports of the
  // workers ExitProcess ended, go out now.
  if (processExit) FlushSuiteOutbox();
  // The switch reader's thread ends by itself once told; under the loader
  // lock it cannot end before this returns, so it is not waited for.
  StopSuiteSwitchReader(0);
  FreeAllMonitors();
  ClearExcludedPaths();
  CloseSharedSectionEvent();
  ReleaseDlpEngine();
}
