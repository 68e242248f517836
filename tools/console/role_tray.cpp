// The tray's role: answers the module's tray requests ("IUGM" payloads that
// carry "_msgwnd_64" and "_obj_64").
//
//   --tray-answer N      answer each request with "userresp" = N
//   --tray-progress MS   send 1315, wait MS, send 1316, wait MS, then answer
//   --tray-silent        print requests, answer nothing
//   --tray-no-answer     send the progress messages and 1317 but no answer
//   --tray-garbage       answer with bytes that are no list, then with a
//                        "userresp" of the wrong size
//   --tray-answer-file P read the answer for each request from file P: a
//                        number is the "userresp", a missing file no answer
//
// A message WM_APP + 0x5A posted to a window of the console, with wParam MS,
// makes the console stop taking messages for MS milliseconds (all its
// windows share one thread), as a suite that hangs for a while.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "console_roles.h"
#include "host/property_list.h"

namespace {

constexpr DWORD kTrayAnswerData = 0x43425549;  // "IUBC"
constexpr UINT kTrayReceived = 1315, kTrayInProgress = 1316, kTrayFinished = 1317;
constexpr UINT kConsoleStallMessage = WM_APP + 0x5A;

struct TraySettings {
  bool enabled = false;
  bool silent = false;
  bool answer = true;
  uint32_t userresp = 0;
  DWORD progressMs = 0;
  bool progress = false;
  bool garbage = false;
  std::wstring answerFile;
};
TraySettings g_Tray;

// One request to answer, handed to its own thread.
struct TrayJob {
  HWND answerWindow;
  uint64_t object;
};

int TakeTrayOption(int argc, wchar_t** argv, int i) {
  const wchar_t* arg = argv[i];
  bool hasValue = i + 1 < argc;
  int taken = 1;
  if (wcscmp(arg, L"--tray-answer") == 0 && hasValue) {
    g_Tray.userresp = static_cast<uint32_t>(wcstoul(argv[i + 1], nullptr, 10));
    taken = 2;
  } else if (wcscmp(arg, L"--tray-progress") == 0 && hasValue) {
    g_Tray.progressMs = wcstoul(argv[i + 1], nullptr, 10);
    g_Tray.progress = true;
    taken = 2;
  } else if (wcscmp(arg, L"--tray-silent") == 0) {
    g_Tray.silent = true;
  } else if (wcscmp(arg, L"--tray-no-answer") == 0) {
    g_Tray.answer = false;
  } else if (wcscmp(arg, L"--tray-garbage") == 0) {
    g_Tray.garbage = true;
  } else if (wcscmp(arg, L"--tray-answer-file") == 0 && hasValue) {
    g_Tray.answerFile = argv[i + 1];
    taken = 2;
  } else {
    return 0;
  }
  g_Tray.enabled = true;
  return taken;
}

// The answer window and request address of a tray request, or false.
bool ParseTrayRequest(const COPYDATASTRUCT* cds, TrayJob& job) {
  if (cds->dwData != kSuiteMessageData || cds->cbData <= 4 || !cds->lpData) return false;
  const char* bytes = static_cast<const char*>(cds->lpData);
  if (memcmp(bytes, "IUGM", 4) != 0) return false;
  tag_PropertyList list;
  if (!ParsePropertyList(list, bytes + 4, cds->cbData - 4)) return false;
  uint32_t window = 0;
  if (!FindItem(list, "_msgwnd_64", PT_UINT32, &window, sizeof(window))) return false;
  if (!FindItem(list, "_obj_64", PT_UINT64, &job.object, sizeof(job.object))) return false;
  job.answerWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
  return true;
}

void PostProgress(const TrayJob& job, UINT message) {
  PostMessageW(job.answerWindow, message, static_cast<WPARAM>(job.object >> 32),
               static_cast<LPARAM>(job.object & 0xFFFFFFFFu));
}

void SendBytes(const TrayJob& job, std::string bytes) {
  COPYDATASTRUCT cds{kTrayAnswerData, static_cast<DWORD>(bytes.size()), &bytes[0]};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(job.answerWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &result);
}

void SendAnswer(const TrayJob& job, uint32_t userresp) {
  tag_PropertyList list;
  AddPropertyU64(list, "_obj_64", job.object);
  if (g_Tray.garbage) {
    SendBytes(job, "\x01\x00\xff\xff garbage");
    uint64_t wide = userresp;
    AddProperty(list, "userresp", PT_UINT32, &wide, sizeof(wide));
  } else {
    AddPropertyU32(list, "userresp", userresp);
  }
  std::string bytes;
  SerializePropertyList(list, bytes);
  SendBytes(job, bytes);
}

// The answer the file names now; false when it names none.
bool AnswerFromFile(uint32_t* userresp) {
  HANDLE h = CreateFileW(g_Tray.answerFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char text[16] = {};
  DWORD got = 0;
  ReadFile(h, text, sizeof(text) - 1, &got, nullptr);
  CloseHandle(h);
  if (text[0] < '0' || text[0] > '9') return false;
  *userresp = static_cast<uint32_t>(strtoul(text, nullptr, 10));
  return true;
}

void PrintAction(const TrayJob& job, const char* action) {
  ConsolePrintLine(std::string("{\"tray\":\"") + action + "\",\"obj\":" + std::to_string(job.object) + "}");
}

// The tray's side of one request, off the console's message loop.
DWORD WINAPI TrayJobThread(LPVOID param) {
  TrayJob job = *static_cast<TrayJob*>(param);
  delete static_cast<TrayJob*>(param);
  if (g_Tray.progress) {
    PostProgress(job, kTrayReceived);
    Sleep(g_Tray.progressMs);
    PostProgress(job, kTrayInProgress);
    Sleep(g_Tray.progressMs);
  }
  uint32_t userresp = g_Tray.userresp;
  if (!g_Tray.answerFile.empty() && !AnswerFromFile(&userresp)) {
    PrintAction(job, "silent");
  } else if (g_Tray.answer) {
    SendAnswer(job, userresp);
    PrintAction(job, "answered");
  } else {
    PostProgress(job, kTrayFinished);
    PrintAction(job, "finished");
  }
  return 0;
}

void OnTrayCopyData(HWND receiver, HWND, const COPYDATASTRUCT* cds) {
  wchar_t cls[64] = {};
  GetClassNameW(receiver, cls, 64);
  TrayJob job;
  if (!g_Tray.enabled || g_Tray.silent || wcscmp(cls, kSuiteWindowClass) != 0 || !ParseTrayRequest(cds, job)) return;
  TrayJob* copy = new TrayJob(job);
  HANDLE thread = CreateThread(nullptr, 0, TrayJobThread, copy, 0, nullptr);
  if (thread)
    CloseHandle(thread);
  else
    delete copy;
}

bool OnStallMessage(HWND, UINT message, WPARAM wParam, LPARAM) {
  if (message != kConsoleStallMessage) return false;
  ConsolePrintLine("{\"stall\":" + std::to_string(static_cast<unsigned long long>(wParam)) + "}");
  Sleep(static_cast<DWORD>(wParam));
  ConsolePrintLine("{\"stall\":\"over\"}");
  return true;
}

const ConsoleRole kTrayRole = {TakeTrayOption, nullptr, OnTrayCopyData, OnStallMessage};
ConsoleRoleRegistration g_TrayRegistration(&kTrayRole);

}  // namespace
