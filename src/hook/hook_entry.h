// Static hook descriptors: the data of a per-function monitor as a table row,
// for hook groups that hook a fixed list of functions.
//
// A descriptor's detour checks its call-through pointer first: when it is
// null (never attached, or attaching failed) it calls nothing and returns
// its function's failure value, kNativeHookFailure for native (Nt*) functions
// and 0 / FALSE for the others. PassThrough (detour_shape.h) does exactly
// that when given entry.real and the failure value:
//
//   extern tag_HookEntry g_ExplorerHooks[];
//   NTSTATUS NTAPI NtCloseDetour(HANDLE h) {
//     return PassThrough<NtCloseFn>(g_ExplorerHooks[kExplorerNtClose].real, kNativeHookFailure,
//         TLS_OUT_OF_INDEXES, [&](NTSTATUS status) { /* own work */ }, h);
//   }
#pragma once
#include <windows.h>

#include <cstdint>

const LONG kNativeHookFailure = static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL

struct tag_HookEntry {
  const wchar_t* moduleName;
  const char* funcName;
  void* detour;
  uint32_t index;  // position within its table (informational)
  void* found;     // the export's address as found
  void* real;      // call-through pointer: the trampoline once attached, else null
};

// Finds the export in the already loaded module, stores it as found and as
// call-through pointer and attaches the detour in its own transaction, or
// with the hook set open on this thread (hook_set.h; TRUE then means
// queued). Any failure clears the call-through pointer and returns FALSE
// (for a queued attach: clears it when the set closes).
BOOL AttachHookEntry(tag_HookEntry* entry);
