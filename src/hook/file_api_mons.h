// The detoured file and process functions: one per-function monitor each.
// A detour calls the real function, keeps its result and last-error value,
// and hands the call to the rule that decides what it means for this host.
#pragma once
#include <windows.h>

#include "hook/framework/api_mon.h"

#define TOLMAR_DECLARE_MON(Name, Base) \
  class Name : public Base {           \
   public:                             \
    static Name* Get();                \
  };

TOLMAR_DECLARE_MON(DeleteFileWMon, APIMon)
TOLMAR_DECLARE_MON(MoveFileExWMon, APIMon)
TOLMAR_DECLARE_MON(CopyFileWMon, APIMon)
TOLMAR_DECLARE_MON(ShellExecuteExWMon, APIMon)
TOLMAR_DECLARE_MON(CopyFile2Mon, APIMon)
TOLMAR_DECLARE_MON(MoveFileWMon, APIMon)
TOLMAR_DECLARE_MON(RegisterClassWMon, APIMon)
TOLMAR_DECLARE_MON(CreateProcessWMon, APIMon)
TOLMAR_DECLARE_MON(GetPrivateProfileStringWMon, APIMon)
TOLMAR_DECLARE_MON(CreateFileWMon, GuardedAPIMon)
TOLMAR_DECLARE_MON(CloseHandleMon, GuardedAPIMon)

#undef TOLMAR_DECLARE_MON

// CreateProcessW for a process the module starts itself (the browser it opens
// when the user goes on to a stopped address): called past the module's own
// CreateProcessW detour, so the module never stops its own start.
BOOL CreateProcessPastDetour(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                             LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                             LPPROCESS_INFORMATION info);
