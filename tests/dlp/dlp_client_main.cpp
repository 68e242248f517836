// A client with the module's code built in: the module handle is this
// program, so its folder is the module folder (wd.ini, the engine and the
// product markers lie beside it). It starts the module as the suite does and
// then asks the DLP verdicts directly, as the outbound-file hooks will:
//
//   dlp_client.exe OP ARGS... [, OP ARGS...]
//
//   init                 Initialize()
//   start APP CLIENT     StartDlp for a row of no host that names the engine's
//                        number APP and the client CLIENT: "start=installed",
//                        "start=unknown-host" or "start=other"
//   check PATH           DlpCheckFile: "check verdict=V"
//   checka PATH          DlpCheckFileA (the path converted to the ANSI code page)
//   allallowed P1|P2..   DlpAllAllowedAnsi of the list: "allallowed=R"
//   anyblocked P1|P2..   DlpAnyBlocked of the list: "anyblocked=R"
//   hang PATH            DlpCheckFile on a new thread that is not waited for
//   threadlocale LCID    SetThreadLocale(LCID) on this thread: "threadlocale=R"
//   enabled N MS         waits up to MS for g_DlpEnabled to be N: "enabled=E"
//   state                "state app=A enabled=E host=H utility=U"
//   hooks                "hooks attached=0,1,..." for the rows
//   squat KIND           makes this process's event Global\QVornDLP<KIND>_<pid>_<NAME>
//                        first, owned by this account and open to everyone
//                        (as another program of the user would): "squat=R"
//   sleep MS
//
// Arguments that begin with "--" are skipped (a child process's switches).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/operations.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "base/module.h"
#include "dll/startup.h"
#include "dlp/dlp_start.h"
#include "host/global_info.h"

namespace {

std::vector<std::wstring> Split(const wchar_t* list) {
  std::vector<std::wstring> out;
  std::wstring text = list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'|', start);
    if (end == std::wstring::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void Say(const char* format, unsigned value) {
  printf(format, value);
  printf("\n");
  fflush(stdout);
}

int OpInit(wchar_t**) {
  SetModuleHandleSelf(GetModuleHandleW(nullptr));
  Say("init=%u", Initialize());
  return 0;
}

int OpStart(wchar_t** a) {
  SetModuleHandleSelf(GetModuleHandleW(nullptr));
  tag_ProcessEntry row = g_NoHostEntry;
  row.DlpAppId = uint32_t(_wtoi(a[0]));
  row.Dlp = DlpClient(_wtoi(a[1]));
  wchar_t folder[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, folder, MAX_PATH);
  if (wchar_t* slash = wcsrchr(folder, L'\\')) *slash = 0;
  const tag_InstallResult result = StartDlp(row, folder);
  printf("start=%s\n", result.Status == InstallStatus::Installed     ? "installed"
                      : result.Status == InstallStatus::UnknownHost ? "unknown-host"
                                                                    : "other");
  fflush(stdout);
  return 2;
}

int OpCheck(wchar_t** a) {
  uint32_t verdict = 7;
  DlpCheckFile(a[0], &verdict);
  Say("check verdict=%u", verdict);
  return 1;
}

int OpCheckA(wchar_t** a) {
  char path[1024];
  WideCharToMultiByte(CP_ACP, 0, a[0], -1, path, sizeof path, nullptr, nullptr);
  uint32_t verdict = 0;
  DlpCheckFileA(path, &verdict);
  Say("checka verdict=%u", verdict);
  return 1;
}

int OpAllAllowed(wchar_t** a) {
  Say("allallowed=%u", DlpAllAllowedAnsi(Split(a[0])));
  return 1;
}

int OpAnyBlocked(wchar_t** a) {
  Say("anyblocked=%u", DlpAnyBlocked(Split(a[0])));
  return 1;
}

DWORD WINAPI HangingCheck(LPVOID path) {
  uint32_t verdict = 0;
  DlpCheckFile(static_cast<const wchar_t*>(path), &verdict);
  return verdict;
}

int OpHang(wchar_t** a) {
  HANDLE thread = CreateThread(nullptr, 0, HangingCheck, a[0], 0, nullptr);
  // The other thread is inside the engine before this one goes on.
  Sleep(300);
  Say("hang started=%u", thread ? 1 : 0);
  if (thread) CloseHandle(thread);
  return 1;
}

int OpThreadLocale(wchar_t** a) {
  Say("threadlocale=%u", SetThreadLocale(LCID(_wtoi(a[0]))) ? 1 : 0);
  return 1;
}

int OpEnabled(wchar_t** a) {
  uint32_t want = uint32_t(_wtoi(a[0]));
  DWORD deadline = GetTickCount() + DWORD(_wtoi(a[1]));
  while (g_DlpEnabled.load() != want && int(deadline - GetTickCount()) > 0) Sleep(10);
  Say("enabled=%u", g_DlpEnabled.load());
  return 2;
}

int OpState(wchar_t**) {
  printf("state app=%u enabled=%u host=%u utility=%u\n", g_DlpAppId.load(), g_DlpEnabled.load(), g_DlpHostCode,
         g_IsFeishuUtility.load());
  fflush(stdout);
  return 0;
}

int OpHooks(wchar_t**) {
  std::string line = "hooks attached=";
  for (size_t i = 0; i < kDlpHookCount; ++i) line += (i ? "," : "") + std::to_string(g_DlpHooks[i].Attached);
  printf("%s\n", line.c_str());
  fflush(stdout);
  return 0;
}

int OpSquat(wchar_t** a) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = wcsrchr(path, L'\\') + 1;
  for (wchar_t& c : name)
    if (c >= L'a' && c <= L'z') c = wchar_t(c - 32);
  wchar_t event[400];
  swprintf(event, 400, L"Global\\QVornDLP%ls_%x_%ls", a[0], unsigned(GetCurrentProcessId()), name.c_str());
  // Owner: this account; list: everyone may do anything.
  HANDLE token = nullptr;
  BYTE user[256];
  DWORD size = 0;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BOOL got = token && GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  if (token) CloseHandle(token);
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  if (got) SetSecurityDescriptorOwner(&descriptor, reinterpret_cast<TOKEN_USER*>(user)->User.Sid, FALSE);
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  HANDLE h = CreateEventW(&attributes, FALSE, FALSE, event);  // kept open for the life of the process
  Say("squat=%u", h && GetLastError() != ERROR_ALREADY_EXISTS ? 1 : 0);
  return 1;
}

int OpSleep(wchar_t** a) {
  Sleep(DWORD(_wtoi(a[0])));
  return 1;
}

using testsupport::Operation;
const Operation kOperations[] = {
    {L"init", 0, OpInit},       {L"start", 2, OpStart},   {L"check", 1, OpCheck},   {L"checka", 1, OpCheckA},
    {L"allallowed", 1, OpAllAllowed}, {L"anyblocked", 1, OpAnyBlocked}, {L"hang", 1, OpHang},
    {L"enabled", 2, OpEnabled}, {L"state", 0, OpState},   {L"hooks", 0, OpHooks},
    {L"sleep", 1, OpSleep},     {L"threadlocale", 1, OpThreadLocale}, {L"squat", 1, OpSquat},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  return testsupport::RunOperations(kOperations, argc, argv, "dlp_client");
}
