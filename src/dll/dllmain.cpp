// Entry point of Tolmar64.dll. All module code lives in the core library;
// this file only hands the loader's notifications to it.
#include <windows.h>

#include "hook/framework/hook_set.h"
#include "hook/framework/no_throw.h"
#include "base/module.h"
#include "dll/lifecycle.h"
#include "runtime/crypto_start.h"
#include "runtime/suite_libs.h"

namespace {
// Parts of the core library that do their work in run-time initialisers
// only. Nothing else in the DLL refers to them, and the linker leaves out an
// archive member that nothing refers to, initialisers and all: naming them
// here keeps them in Tolmar64.dll.
__attribute__((used)) const void* const kStartedWithModule[] = {
    &g_SuiteLibsStarted,
    &g_CryptoStartedWithoutExitHandler,
};
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  NoThrow([&] {
    switch (reason) {
      case DLL_PROCESS_ATTACH:
        OnProcessAttach(instance);
        break;
      case DLL_PROCESS_DETACH:
        StopHookRetry();
        OnProcessDetach(reserved != nullptr);
        break;
      default:
        break;
    }
  });
  return TRUE;
}
