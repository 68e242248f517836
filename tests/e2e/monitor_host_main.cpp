// A host that loads the module itself, as the suite's monitor does after
// injecting it, registers a file monitor and then renames a file:
//
//   monitor_host.exe DLL OLD NEW [hold]
//
// Each record the monitor receives is printed as
//   "event code=C size=S source=... file=... url=... referrer=... marker=M".
// With "hold" the rename runs on a thread of its own whose callback never
// returns, and the host ends while that thread is inside the callback.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cstdio>

#include "host/monitor_registry.h"

namespace {

typedef void* (*RegisterMonitor_t)(uint32_t, ULONG_PTR, MonitorCallback);
typedef BOOL (*Handle_t)(void*);
typedef uint32_t (*InitMonitor_t)();

HANDLE g_InCallback = nullptr;  // set in hold mode

void Received(tag_MonitorEvent* ev, ULONG_PTR context) {
  printf("event code=%u size=%u context=%llu source=%ls file=%ls url=%ls referrer=%ls marker=%u\n", ev->EventCode,
         ev->cbSize, static_cast<unsigned long long>(context), ev->SourceTag, ev->FilePath, ev->DownloadUrl,
         ev->ReferrerUrl, ev->Marker);
  fflush(stdout);
  if (g_InCallback) {
    SetEvent(g_InCallback);
    Sleep(INFINITE);
  }
}

const wchar_t* const* g_Paths = nullptr;

DWORD WINAPI Rename(void*) {
  SetLastError(0);
  BOOL ok = MoveFileExW(g_Paths[0], g_Paths[1], MOVEFILE_REPLACE_EXISTING);
  printf("movex result=%d error=%lu\n", ok, GetLastError());
  fflush(stdout);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && !(argc == 5 && wcscmp(argv[4], L"hold") == 0)) return 64;
  HMODULE dll = LoadLibraryW(argv[1]);
  if (!dll) return 2;
  auto init = reinterpret_cast<InitMonitor_t>(GetProcAddress(dll, "InitMonitor"));
  auto reg = reinterpret_cast<RegisterMonitor_t>(GetProcAddress(dll, "RegisterMonitor"));
  auto start = reinterpret_cast<Handle_t>(GetProcAddress(dll, "StartMonitor"));
  if (!init || !reg || !start) return 3;
  printf("init=%u\n", init());
  void* monitor = reg(0x4, 42, Received);
  start(monitor);
  g_Paths = argv + 2;
  if (argc == 4) return static_cast<int>(Rename(nullptr));
  g_InCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, Rename, nullptr, 0, nullptr);
  if (!thread || WaitForSingleObject(g_InCallback, 10000) != WAIT_OBJECT_0) return 4;
  printf("held\n");
  fflush(stdout);
  return 0;  // ExitProcess ends the thread inside the callback
}
