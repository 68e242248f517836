// A messenger that loads Tolmar64.dll itself, as the suite's own programs
// do, and registers its own URL verdict function:
//
//   url_client.exe DLL STEP...
//
//   reg V own|null   RegisterUrlQueryCallBack(V, this program's function or null)
//   shell URL        ShellExecuteExW "open" of the address
//   sleep MS
//   free             FreeLibrary of the module; prints "free loaded=0|1"
//                    (whether the module is still in the process)
//   race-reg         a second thread starts RegisterUrlQueryCallBack(0, own)
//                    while this one owns the loader lock, and this one then
//                    registers too; prints "race locked=R thread=R ended=0|1"
//
// Prints "load=", "init=", "register=R", "shell result=R error=E", and one
// "query TAG ADDRESS" line for each call of its own verdict function, which
// finds addresses containing "bad" dangerous (category 4) and has no verdict
// on others.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

typedef uint32_t (*InitMonitor_t)();
typedef uint32_t (*Register_t)(uint32_t, void*);

int OwnQuery(const char* url, const char* kind, uint32_t* flags, uint32_t* category, uint32_t* subType,
             uint32_t* extra, uint32_t* reserved, uint32_t, uint32_t, uint32_t* detail) {
  printf("query %s %s\n", kind, url);
  fflush(stdout);
  if (!strstr(url, "bad")) return 0;
  *category = 4;
  return 1;
}

void Shell(const wchar_t* url) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = url;
  info.nShow = SW_HIDE;
  SetLastError(0);
  BOOL ok = ShellExecuteExW(&info);
  printf("shell result=%d error=%lu\n", ok, GetLastError());
  fflush(stdout);
}

struct Race {
  Register_t reg;
  HANDLE go;
  uint32_t result;
};

DWORD WINAPI RaceThread(LPVOID param) {
  Race* race = static_cast<Race*>(param);
  WaitForSingleObject(race->go, INFINITE);
  race->result = race->reg(0, reinterpret_cast<void*>(&OwnQuery));
  return 0;
}

// The process's loader lock, as the loader takes it.
CRITICAL_SECTION* LoaderLock() {
  const BYTE* peb;
  __asm__("movq %%gs:0x60, %0" : "=r"(peb));
  return *reinterpret_cast<CRITICAL_SECTION* const*>(peb + 0x110);
}

void RaceRegister(Register_t reg) {
  Race race{reg, CreateEventW(nullptr, TRUE, FALSE, nullptr), 0xDEAD};
  HANDLE thread = CreateThread(nullptr, 0, RaceThread, &race, 0, nullptr);
  Sleep(200);  // the thread has started (its start needs the loader lock)
  EnterCriticalSection(LoaderLock());
  SetEvent(race.go);
  Sleep(300);  // it begins the module's set-up and waits for the lock there
  uint32_t locked = reg(0, reinterpret_cast<void*>(&OwnQuery));
  LeaveCriticalSection(LoaderLock());
  const bool ended = WaitForSingleObject(thread, 20000) == WAIT_OBJECT_0;
  printf("race locked=%u thread=%u ended=%d\n", locked, race.result, ended ? 1 : 0);
  fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  HMODULE dll = LoadLibraryW(argv[1]);
  printf("load=%d\n", dll ? 1 : 0);
  if (!dll) return 2;
  auto init = reinterpret_cast<InitMonitor_t>(reinterpret_cast<void*>(GetProcAddress(dll, "InitMonitor")));
  auto reg = reinterpret_cast<Register_t>(reinterpret_cast<void*>(GetProcAddress(dll, "RegisterUrlQueryCallBack")));
  if (!init || !reg) return 3;
  printf("init=%u\n", init());
  fflush(stdout);
  for (int i = 2; i < argc; ++i) {
    if (wcscmp(argv[i], L"reg") == 0 && i + 2 < argc) {
      void* fn = wcscmp(argv[i + 2], L"own") == 0 ? reinterpret_cast<void*>(&OwnQuery) : nullptr;
      printf("register=%u\n", reg(wcstoul(argv[i + 1], nullptr, 10), fn));
      fflush(stdout);
      i += 2;
    } else if (wcscmp(argv[i], L"shell") == 0 && i + 1 < argc) {
      Shell(argv[++i]);
    } else if (wcscmp(argv[i], L"free") == 0) {
      FreeLibrary(dll);
      printf("free loaded=%d\n", GetModuleHandleW(argv[1]) ? 1 : 0);
      fflush(stdout);
    } else if (wcscmp(argv[i], L"race-reg") == 0) {
      RaceRegister(reg);
    } else if (wcscmp(argv[i], L"sleep") == 0 && i + 1 < argc) {
      Sleep(wcstoul(argv[++i], nullptr, 10));
    } else {
      return 64;
    }
  }
  return 0;
}
