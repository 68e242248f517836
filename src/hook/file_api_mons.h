// The detoured file and process functions: one row of g_FileApiHooks each.
// A detour calls the real function, keeps its result and last-error value,
// and hands the call to the rule that decides what it means for this host.
// Which host gets which row is said by its hook set (install.cpp).
#pragma once
#include <windows.h>

#include "hook/framework/hook_entry.h"

// A row of the table: the export, and where it lies on this system.
struct tag_FileApiHookEntry : tag_HookEntry {
  // The module before Windows 6.2 when it differs from Module (which is the
  // one from 6.2 on); kNotBefore62 when the row is not attached there.
  const wchar_t* ModuleBefore62;
  // The detour guards its own work per thread: GuardSlot is allocated
  // before the row is first attached (TLS_OUT_OF_INDEXES: no guard).
  bool Guarded;
  DWORD GuardSlot;
};
extern const wchar_t kNotBefore62[];

enum FileApiHook : size_t {
  kDeleteFileW,
  kMoveFileExW,
  kCopyFileW,
  kShellExecuteExW,
  kCopyFile2,
  kMoveFileW,
  kRegisterClassW,
  kCreateProcessW,
  kGetPrivateProfileStringW,
  kCreateFileW,
  kCloseHandle,
  kFileApiHookCount
};
extern tag_FileApiHookEntry g_FileApiHooks[kFileApiHookCount];

// The module a row is attached to on this system (win8OrLater: Windows 6.2
// or later); null when the row is not attached there.
const wchar_t* FileApiHookModule(const tag_FileApiHookEntry& entry, bool win8OrLater);
// Allocates the row's guard slot when it has none yet, then attaches it to
// module (AttachHookEntry's result; FALSE for a null module).
BOOL AttachFileApiHook(tag_FileApiHookEntry& entry, const wchar_t* module);

// CreateProcessW for a process the module starts itself (the browser it opens
// when the user goes on to a stopped address): called past the module's own
// CreateProcessW detour, so the module never stops its own start.
BOOL CreateProcessPastDetour(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                             LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                             LPPROCESS_INFORMATION info);
