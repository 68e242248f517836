// tolmar-console.exe: stands in for the suite's windows. Creates top-level
// windows of the suite's classes and prints every WM_COPYDATA they receive as
// one JSON line.
//
//   tolmar-console.exe [--count N] [--timeout SECONDS] [--ready-file PATH] [role options]
//
// --count N        exit after N messages
// --timeout S      exit after S seconds (exit code 2 when --count was not reached)
// --ready-file P   written once the windows exist
//
// A message with dwData "MSGB" is the module's batch of what was left at its
// host's exit: each message it carries is printed (and counted) as if it
// had come alone.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "console_format.h"
#include "console_roles.h"

namespace {

const wchar_t* const kWindowClasses[] = {L"QVornWarderClass", L"EDRFTRACEMessageWnd"};
constexpr UINT_PTR kTimeoutTimer = 0x7001;
constexpr ULONG_PTR kBatchData = 0x4247534D;  // "MSGB"

std::vector<const ConsoleRole*>& Roles() {
  static std::vector<const ConsoleRole*> roles;
  return roles;
}

long g_Wanted = -1;
long g_Received = 0;

const wchar_t* ClassOf(HWND window, wchar_t (&buf)[64]) {
  buf[0] = 0;
  GetClassNameW(window, buf, 64);
  return buf;
}

// One message as the window received it, or as a batch carried it.
void Receive(HWND window, HWND sender, const COPYDATASTRUCT* cds) {
  wchar_t cls[64];
  ConsolePrintLine(FormatCopyData(ClassOf(window, cls), cds->dwData, cds->lpData, cds->cbData));
  for (const ConsoleRole* role : Roles())
    if (role->OnCopyData) role->OnCopyData(window, sender, cds);
  ++g_Received;
}

// The module's exit batch ("MSGB"): records of a 32-bit dwData, a 32-bit
// byte count and the bytes, each taken as the message it carries. False
// when the payload is not a whole run of records (it is then one message).
bool ReceiveBatch(HWND window, HWND sender, const COPYDATASTRUCT* cds) {
  if (cds->dwData != kBatchData || !cds->lpData) return false;
  const unsigned char* p = static_cast<const unsigned char*>(cds->lpData);
  const size_t size = cds->cbData;
  for (size_t at = 0; at < size;) {
    if (size - at < 8) return false;
    const size_t length = p[at + 4] | p[at + 5] << 8 | p[at + 6] << 16 | size_t(p[at + 7]) << 24;
    if (size - at - 8 < length) return false;
    at += 8 + length;
  }
  for (size_t at = 0; at < size;) {
    COPYDATASTRUCT one;
    one.dwData = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | ULONG_PTR(p[at + 3]) << 24;
    one.cbData = p[at + 4] | p[at + 5] << 8 | p[at + 6] << 16 | DWORD(p[at + 7]) << 24;
    one.lpData = const_cast<unsigned char*>(p + at + 8);
    Receive(window, sender, &one);
    at += 8 + one.cbData;
  }
  return true;
}

LRESULT CALLBACK ConsoleWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (cds && !ReceiveBatch(window, reinterpret_cast<HWND>(wParam), cds))
      Receive(window, reinterpret_cast<HWND>(wParam), cds);
    if (!cds) ++g_Received;
    if (g_Wanted >= 0 && g_Received >= g_Wanted) PostQuitMessage(0);
    return TRUE;
  }
  if (message == WM_TIMER && wParam == kTimeoutTimer) {
    PostQuitMessage(g_Wanted >= 0 && g_Received < g_Wanted ? 2 : 0);
    return 0;
  }
  for (const ConsoleRole* role : Roles())
    if (role->OnMessage && role->OnMessage(window, message, wParam, lParam)) return 0;
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND CreateSuiteWindow(const wchar_t* cls) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ConsoleWndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  if (!RegisterClassW(&wc)) return nullptr;
  // A top-level window that is never shown: FindWindowW finds it, the user
  // does not see it.
  return CreateWindowExW(0, cls, cls, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
}

bool WriteReadyFile(const wchar_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(h, "ready\n", 6, &written, nullptr);
  CloseHandle(h);
  return true;
}

int Usage() {
  fprintf(stderr, "usage: tolmar-console.exe [--count N] [--timeout SECONDS] [--ready-file PATH] [role options]\n");
  return 64;
}

}  // namespace

ConsoleRoleRegistration::ConsoleRoleRegistration(const ConsoleRole* role) { Roles().push_back(role); }

void ConsolePrintLine(const std::string& line) { ConsoleWriteLine(stdout, line); }

int wmain(int argc, wchar_t** argv) {
  long timeoutSeconds = -1;
  const wchar_t* readyFile = nullptr;
  for (int i = 1; i < argc; ++i) {
    const wchar_t* arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (wcscmp(arg, L"--count") == 0 && hasValue) {
      g_Wanted = wcstol(argv[++i], nullptr, 10);
    } else if (wcscmp(arg, L"--timeout") == 0 && hasValue) {
      timeoutSeconds = wcstol(argv[++i], nullptr, 10);
    } else if (wcscmp(arg, L"--ready-file") == 0 && hasValue) {
      readyFile = argv[++i];
    } else {
      int taken = 0;
      for (const ConsoleRole* role : Roles())
        if (role->TakeOption && (taken = role->TakeOption(argc, argv, i)) > 0) break;
      if (taken <= 0) return Usage();
      i += taken - 1;
    }
  }

  HWND windows[2] = {};
  for (int i = 0; i < 2; ++i) {
    windows[i] = CreateSuiteWindow(kWindowClasses[i]);
    if (!windows[i]) {
      fprintf(stderr, "tolmar-console: cannot create the window of class %ls (error %lu)\n", kWindowClasses[i],
              GetLastError());
      return 1;
    }
  }
  if (timeoutSeconds >= 0) SetTimer(windows[0], kTimeoutTimer, static_cast<UINT>(timeoutSeconds * 1000), nullptr);
  for (const ConsoleRole* role : Roles())
    if (role->OnStart) role->OnStart(windows[0]);
  if (readyFile && !WriteReadyFile(readyFile)) {
    fprintf(stderr, "tolmar-console: cannot write %ls\n", readyFile);
    return 1;
  }
  if (g_Wanted == 0) return 0;

  MSG msg;
  int exitCode = 0;
  while (true) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      exitCode = static_cast<int>(msg.wParam);
      break;
    }
    if (got < 0) {
      exitCode = 1;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (HWND w : windows) DestroyWindow(w);
  return exitCode;
}
