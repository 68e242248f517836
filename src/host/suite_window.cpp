#include "host/suite_window.h"

#include <cstdint>

#include "hook/framework/no_throw.h"
#include "runtime/safe_load.h"

namespace {

struct tag_ProcessAnswer {
  DWORD ProcessId;
  uint64_t Created;  // creation time; 0 marks a free entry
  bool IsSuite;
};

// The last answers, replaced in turn; a few suite processes and a few
// strangers are all a desktop has.
constexpr size_t kAnswerCount = 32;
tag_ProcessAnswer g_Answers[kAnswerCount];
size_t g_NextAnswer = 0;
SRWLOCK g_AnswerLock = SRWLOCK_INIT;
// Checks under way; one that the process's exit ended may have left a lock
// of the heap or of the check taken.
volatile LONG g_ChecksRunning = 0;

bool KnownAnswer(DWORD processId, uint64_t created, bool* isSuite) {
  bool found = false;
  AcquireSRWLockShared(&g_AnswerLock);
  for (const tag_ProcessAnswer& a : g_Answers) {
    if (a.Created == created && a.ProcessId == processId) {
      *isSuite = a.IsSuite;
      found = true;
      break;
    }
  }
  ReleaseSRWLockShared(&g_AnswerLock);
  return found;
}

void KeepAnswer(DWORD processId, uint64_t created, bool isSuite) {
  AcquireSRWLockExclusive(&g_AnswerLock);
  g_Answers[g_NextAnswer] = tag_ProcessAnswer{processId, created, isSuite};
  g_NextAnswer = (g_NextAnswer + 1) % kAnswerCount;
  ReleaseSRWLockExclusive(&g_AnswerLock);
}

// The process's creation time and image path; false when either is missing.
bool ReadProcess(HANDLE process, uint64_t* created, wchar_t* image, DWORD imageChars) {
  FILETIME creation, exitTime, kernel, user;
  if (!GetProcessTimes(process, &creation, &exitTime, &kernel, &user)) return false;
  *created = (uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  DWORD chars = imageChars;
  return *created != 0 && QueryFullProcessImageNameW(process, 0, image, &chars) && chars > 0 && chars < imageChars;
}

}  // namespace

bool IsSuiteProcess(DWORD processId) {
  if (processId == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  uint64_t created = 0;
  wchar_t image[MAX_PATH + 1];
  const bool readable = ReadProcess(process, &created, image, MAX_PATH + 1);
  CloseHandle(process);
  if (!readable) return false;
  bool isSuite = false;
  if (KnownAnswer(processId, created, &isSuite)) return isSuite;
  InterlockedIncrement(&g_ChecksRunning);
  isSuite = NoThrow(false, [&] { return IsSuiteProgram(image) != 0; });
  InterlockedDecrement(&g_ChecksRunning);
  KeepAnswer(processId, created, isSuite);
  return isSuite;
}

bool IsSuiteProcessAtExit(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  FILETIME creation, exitTime, kernel, user;
  const bool timed = GetProcessTimes(process, &creation, &exitTime, &kernel, &user) != 0;
  CloseHandle(process);
  const uint64_t created = (uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  if (!timed || created == 0) return false;
  // The table is read as it is: its lock may belong to an ended thread.
  for (const tag_ProcessAnswer& a : g_Answers)
    if (a.Created == created && a.ProcessId == processId) return a.IsSuite;
  if (g_ChecksRunning != 0) return false;
  wchar_t image[MAX_PATH + 1];
  DWORD chars = MAX_PATH + 1;
  process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  const bool named = QueryFullProcessImageNameW(process, 0, image, &chars) && chars > 0 && chars <= MAX_PATH;
  CloseHandle(process);
  // The platform's signature check does not run while the process ends.
  return named &&
         NoThrow(false, [&] { return IsSuiteProgramAs(image, VerifyByOwnSignatureCheck, GetSuiteInstallDir()) != 0; });
}

HWND FindVerifiedSuiteWindowAs(const wchar_t* windowClass, SuiteProcessTest test) {
  if (!windowClass || !test) return nullptr;
  // Each window of the class is looked at once; a planted window cannot
  // keep the search going for ever (they are counted).
  HWND window = nullptr;
  for (int looked = 0; looked < 256; ++looked) {
    window = FindWindowExW(nullptr, window, windowClass, nullptr);
    if (!window) return nullptr;
    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) && test(processId)) return window;
  }
  return nullptr;
}

namespace {
SuiteProcessTest volatile g_ProcessTest = nullptr;
}  // namespace

void SetSuiteProcessTest(SuiteProcessTest test) { g_ProcessTest = test; }

HWND FindVerifiedSuiteWindow(const wchar_t* windowClass) {
  SuiteProcessTest test = g_ProcessTest;
  return FindVerifiedSuiteWindowAs(windowClass, test ? test : IsSuiteProcess);
}
