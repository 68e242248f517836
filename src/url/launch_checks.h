// The URL checks at the two launch points of messaging clients: an address
// opened with ShellExecuteExW (QQ) and a browser started with CreateProcessW
// (DingTalk). Each returns 1 when the call must run, or 0 when it must not,
// having then written the value the detour returns to *result.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <cstdint>

BOOL CheckShellExecuteUrl(SHELLEXECUTEINFOW* info, BOOL* result);
BOOL CheckCommandLineUrl(const wchar_t* commandLine, BOOL* result);

// ntdll's NtQueryEvent.
typedef LONG(NTAPI* NtQueryEventFn)(HANDLE event, ULONG infoClass, PVOID info, ULONG length, PULONG returned);

// What tells whether the process loader is busy on the calling thread.
struct tag_LoaderState {
  DWORD LockOwner = 0;      // thread that owns the loader lock (0: none)
  DWORD ThreadId = 0;       // the calling thread
  DWORD Build = 0;          // Windows build number
  USHORT SameTebFlags = 0;  // the thread block's flags (read from build 10240 on)
  uintptr_t WorkEvent = 0;  // the loader's work event (0: not found)
  NtQueryEventFn QueryEvent = nullptr;
};

// The state of the calling thread.
tag_LoaderState CurrentLoaderState();
// True when the thread owns the loader lock, or is a loader worker while
// the loader's work event is an unsignalled synchronisation event.
bool IsLoaderBusy(const tag_LoaderState& state);
