// A host that loads the module itself, as the suite's monitor does after
// injecting it, registers a file monitor and then renames a file:
//
//   monitor_host.exe DLL OLD NEW
//
// Each record the monitor receives is printed as
//   "event code=C size=S source=... file=... url=... referrer=... marker=M".
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "host/monitor_registry.h"

namespace {

typedef void* (*RegisterMonitor_t)(uint32_t, ULONG_PTR, MonitorCallback);
typedef BOOL (*Handle_t)(void*);
typedef uint32_t (*InitMonitor_t)();

void Received(tag_MonitorEvent* ev, ULONG_PTR context) {
  printf("event code=%u size=%u context=%llu source=%ls file=%ls url=%ls referrer=%ls marker=%u\n", ev->EventCode,
         ev->cbSize, static_cast<unsigned long long>(context), ev->SourceTag, ev->FilePath, ev->DownloadUrl,
         ev->ReferrerUrl, ev->Marker);
  fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 64;
  HMODULE dll = LoadLibraryW(argv[1]);
  if (!dll) return 2;
  auto init = reinterpret_cast<InitMonitor_t>(GetProcAddress(dll, "InitMonitor"));
  auto reg = reinterpret_cast<RegisterMonitor_t>(GetProcAddress(dll, "RegisterMonitor"));
  auto start = reinterpret_cast<Handle_t>(GetProcAddress(dll, "StartMonitor"));
  if (!init || !reg || !start) return 3;
  printf("init=%u\n", init());
  void* monitor = reg(0x4, 42, Received);
  start(monitor);
  SetLastError(0);
  BOOL ok = MoveFileExW(argv[2], argv[3], MOVEFILE_REPLACE_EXISTING);
  printf("movex result=%d error=%lu\n", ok, GetLastError());
  fflush(stdout);
  return 0;
}
