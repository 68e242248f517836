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
  isSuite = NoThrow(false, [&] { return IsSuiteProgram(image) != 0; });
  KeepAnswer(processId, created, isSuite);
  return isSuite;
}

bool IsKnownSuiteProcessAtExit(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (!process) return false;
  FILETIME creation, exitTime, kernel, user;
  const bool timed = GetProcessTimes(process, &creation, &exitTime, &kernel, &user) != 0;
  CloseHandle(process);
  if (!timed) return false;
  const uint64_t created = (uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  // The lock may belong to a thread the exit ended: the table is read as it is.
  for (const tag_ProcessAnswer& a : g_Answers)
    if (created != 0 && a.Created == created && a.ProcessId == processId) return a.IsSuite;
  return false;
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

HWND FindVerifiedSuiteWindow(const wchar_t* windowClass) {
  return FindVerifiedSuiteWindowAs(windowClass, IsSuiteProcess);
}
