#include "hook/framework/caller_module.h"

#include <cwchar>

namespace {

const ULONG kMaxFrames = 10;
const wchar_t kModuleFileName[] = L"tolmar64.dll";

typedef USHORT(NTAPI* RtlCaptureStackBackTraceFn)(ULONG skip, ULONG count, PVOID* frames, PULONG hash);

HMODULE ModuleAt(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

// The module holding this code: the DLL, or the program the library is linked into.
HMODULE SelfModule() { return ModuleAt(reinterpret_cast<const void*>(&IsCalledFromModule)); }

bool IsModuleCopy(HMODULE module) {
  wchar_t path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  path[n] = 0;
  const wchar_t* name = wcsrchr(path, L'\\');
  name = name ? name + 1 : path;
  return _wcsicmp(name, kModuleFileName) == 0;
}


// Walks the captured frames: this module, then one chained copy, then the caller.
BOOL CallerThroughChainedCopy(HMODULE named) {
  void* frames[kMaxFrames] = {};
  const ULONG count = CaptureCallerFrames(frames, kMaxFrames);
  if (count == 0) return FALSE;
  const HMODULE self = SelfModule();
  HMODULE copy = nullptr;
  for (ULONG i = 0; i < count; ++i) {
    const HMODULE module = ModuleAt(frames[i]);
    if (!module) return FALSE;
    if (module == self || module == copy) continue;
    if (!copy) {
      if (!IsModuleCopy(module)) return FALSE;
      copy = module;
      continue;
    }
    return module == named;
  }
  return FALSE;
}

}  // namespace

// Wine's RtlWalkFrameChain is an unimplemented stub on x64 that ends the
// process; RtlCaptureStackBackTrace walks the same frames on Windows and on Wine.
ULONG CaptureCallerFrames(void** frames, ULONG count) {
  static RtlCaptureStackBackTraceFn s_capture;
  static volatile LONG s_resolved;
  if (!s_resolved) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    s_capture = ntdll ? reinterpret_cast<RtlCaptureStackBackTraceFn>(GetProcAddress(ntdll, "RtlCaptureStackBackTrace"))
                      : nullptr;
    InterlockedExchange(&s_resolved, 1);
  }
  if (!s_capture || !frames || count == 0) return 0;
  const ULONG n = s_capture(0, count, frames, nullptr);
  return n <= count ? n : 0;
}

BOOL IsCalledFromModule(void* returnAddress, const wchar_t* moduleName) {
  const HMODULE named = moduleName ? GetModuleHandleW(moduleName) : nullptr;
  const HMODULE caller = ModuleAt(returnAddress);
  if (!caller) return FALSE;
  if (named && caller == named) return TRUE;
  return CallerThroughChainedCopy(named);
}
