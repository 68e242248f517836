// Installs hook sets in its own process as the start-up does for a host
// given by name, and says how many commits each took:
//
//   hookset_probe.exe OP ARGS... [, OP ARGS...]
//     host PATH ENTERPRISE SWITCHES  the profile of a host at PATH ("-": no switches)
//     group                 the host's hook group: "group commits=N", then
//                           "group-status STATUS ERROR"
//     set                   the host's per-function hook set: "set commits=N",
//                           then "set-status STATUS ERROR"
//     groups-off            the settings switch every hook group off
//     dlp CODE              the DLP rows of client CODE:
//                           "dlp commits=N attached=0,1,..."
//     hooks                 "hook MODULE!FUNCTION" for each watched export
//                           that begins with a jump
//     hold                  another thread opens a transaction and keeps it
//                           open, so that the next commit fails (for a
//                           passing reason: its begin gives up waiting)
//     release               that thread closes it
//     settle                waits until no hook waits for a retry (60 s at
//                           most): "settle commits=N pending=P", N the commits
//                           since hold
//     plan                  the host's profile, start-up gate and what its
//                           download rules make of a fixed set of renames:
//                           "profile ...", "gate ...", "moveex ...", "move ..."
//     switches              the registry switches the start-up's gates read
//                           and what Initialize returns with them:
//                           "switches reads=ProcIM result=1" ("-": none)
//     dlp-host              the DLP rows the host's client gets:
//                           "dlp-host engine=N rows=R", N the row's engine
//                           number, R the DLP hook rows that went in
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/host_plans.h"
#include "common/operations.h"
#include "common/watched_exports.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_start.h"
#include "files/download_filter.h"
#include "files/file_tracker.h"
#include "hook/framework/engine/detour.h"
#include "hook/framework/hook_set.h"
#include "hook/install.h"
#include "host/global_info.h"
#include "host/ini_settings.h"
#include "host/monitor_registry.h"
#include "dll/startup.h"
#include "host_plan.h"

namespace {

std::wstring g_commandLine;

int OpHost(wchar_t** a) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  g_commandLine = std::wstring(L"\"") + a[0] + L"\"";
  if (wcscmp(a[2], L"-") != 0) g_commandLine += std::wstring(L" ") + a[2];
  tag_HostIdentity id{a[0], self, g_commandLine.c_str()};
  CGlobalInfo::Get().InitFrom(id, static_cast<uint32_t>(_wtoi(a[1])));
  return 3;
}

template <typename Install>
void Counted(const char* what, Install install) {
  const LONG before = DetourCommitCount();
  install();
  printf("%s commits=%ld\n", what, DetourCommitCount() - before);
  fflush(stdout);
}

void PrintStatus(const char* what, const tag_InstallResult& result) {
  printf("%s-status %s %ld\n", what, InstallStatusName(result.Status), result.Error);
  fflush(stdout);
}

int OpGroup(wchar_t**) {
  tag_InstallResult result = {InstallStatus::NotRun, NO_ERROR};
  Counted("group", [&] {
    if (CreateFileTracker()) result = InstallHostHookGroup();
  });
  PrintStatus("group", result);
  return 0;
}

int OpGroupsOff(wchar_t**) {
  g_IniSwitches.HookHxOutlook = g_IniSwitches.HookExplorerDrag = g_IniSwitches.HookOutlookX64 =
      g_IniSwitches.HookWhatsApp = 0;
  return 0;
}

int OpSet(wchar_t**) {
  tag_InstallResult result = {InstallStatus::NotRun, NO_ERROR};
  Counted("set", [&] { result = InstallHooksForHost(); });
  PrintStatus("set", result);
  return 0;
}

int OpDlp(wchar_t** a) {
  g_DlpHostCode = static_cast<uint32_t>(_wtoi(a[0]));
  const LONG before = DetourCommitCount();
  InstallDlpHooks();
  std::string attached;
  for (size_t i = 0; i < kDlpHookCount; ++i) attached += (i ? "," : "") + std::to_string(g_DlpHooks[i].Attached);
  printf("dlp commits=%ld attached=%s\n", DetourCommitCount() - before, attached.c_str());
  fflush(stdout);
  return 1;
}

HANDLE g_holdOpened, g_holdRelease, g_holder;
LONG g_holdCommits;

DWORD WINAPI HoldTransaction(void*) {
  const LONG begun = DetourTransactionBegin();
  SetEvent(g_holdOpened);
  WaitForSingleObject(g_holdRelease, 60000);
  if (begun == NO_ERROR) DetourTransactionAbort();
  return 0;
}

int OpHold(wchar_t**) {
  g_holdOpened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_holdRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_holder = CreateThread(nullptr, 0, HoldTransaction, nullptr, 0, nullptr);
  if (g_holder) WaitForSingleObject(g_holdOpened, 60000);
  g_holdCommits = DetourCommitCount();
  return 0;
}

int OpRelease(wchar_t**) {
  if (!g_holder) return 0;
  SetEvent(g_holdRelease);
  WaitForSingleObject(g_holder, 60000);
  CloseHandle(g_holder);
  g_holder = nullptr;
  return 0;
}

int OpSettle(wchar_t**) {
  // The retry runs on a thread of its own: wait for what it does, not for a time.
  for (int i = 0; i < 600 && PendingRetryHooks() > 0; ++i) Sleep(100);
  printf("settle commits=%ld pending=%ld\n", DetourCommitCount() - g_holdCommits, PendingRetryHooks());
  fflush(stdout);
  return 0;
}

int OpHooks(wchar_t**) {
  for (const testsupport::WatchedExport& w : testsupport::kWatchedExports) {
    if (testsupport::IsExportPatched(w)) printf("hook %ls!%s\n", w.module, w.function);
  }
  fflush(stdout);
  return 0;
}

std::vector<std::wstring> g_reported;

void Record(tag_MonitorEvent* ev, ULONG_PTR) { g_reported.push_back(ev->FilePath); }

// One letter per rename of the table's cases (the table says what the
// letters mean).
template <typename Call>
std::string Fingerprint(const wchar_t* firstExtension, Call call) {
  std::string letters;
  for (const hostplans::tag_RenameCase& r : hostplans::kRenameCases) {
    std::wstring oldPath = r.OldPath;
    const size_t at = oldPath.find(L'%');
    if (at != std::wstring::npos) oldPath.replace(at, 1, firstExtension);
    g_reported.clear();
    call(oldPath.c_str(), r.NewPath);
    const std::wstring stripped = wcsncmp(r.NewPath, L"\\\\?\\", 4) == 0 ? r.NewPath + 4 : r.NewPath;
    if (g_reported.empty()) letters += '.';
    else if (g_reported.size() == 1 && g_reported[0] == r.NewPath) letters += 'n';
    else if (g_reported.size() == 1 && g_reported[0] == stripped) letters += 's';
    else letters += '?';
  }
  return letters;
}

int OpPlan(wchar_t**) {
  // The profile and the gate in tolmar-plan's words, by the same code.
  const CGlobalInfo& info = CGlobalInfo::Get();
  printf("profile %s\ngate %s\n", PlanProfileText(info).c_str(), PlanGateText(info, g_commandLine.c_str()).c_str());

  // The download rules, as the detours call them, with the filter the
  // start-up creates.
  g_DownFileFilter = CreateDownFileFilter(info.Row());
  tag_MonitorItem* monitor = RegisterMonitor(0x2 | 0x4, 0, Record);
  StartMonitor(monitor);
  std::wstring first = info.TempExtensions ? info.TempExtensions : L".crdownload";
  first = first.substr(0, first.find(L'|'));
  const std::string moveEx =
      Fingerprint(first.c_str(), [](const wchar_t* o, const wchar_t* n) { OnMoveFileEx(TRUE, o, n); });
  const std::string move =
      Fingerprint(first.c_str(), [](const wchar_t* o, const wchar_t* n) { OnMoveFile(TRUE, nullptr, o, n); });
  DeRegisterMonitor(monitor);
  printf("moveex %s\nmove %s\n", moveEx.c_str(), move.c_str());
  fflush(stdout);
  return 0;
}

// The registry switches the start-up's gates consult for the host, and what
// Initialize returns with their values now.
int OpSwitches(wchar_t**) {
  const tag_StartupPlan plan = PlanStartup(CGlobalInfo::Get(), g_commandLine.c_str());
  const struct {
    uint32_t bit;
    const char* name;
  } kReads[] = {{kReadProcIM, "ProcIM"}, {kReadProcDownload, "ProcDownload"}, {kReadDownloadTrace, "DownloadTrace"}};
  std::string reads;
  for (const auto& r : kReads)
    if (plan.GateReads & r.bit) reads += std::string(reads.empty() ? "" : ",") + r.name;
  printf("switches reads=%s result=%u\n", reads.empty() ? "-" : reads.c_str(), plan.Result);
  fflush(stdout);
  return 0;
}

// The DLP side of the host's row: the engine's number, and how many rows of
// the DLP hook set go in for the client the host's file name makes it (the
// start-up's choices, without its gates).
int OpDlpHost(wchar_t**) {
  const CGlobalInfo& info = CGlobalInfo::Get();
  g_DlpHostCode = static_cast<uint32_t>(info.Row().Dlp);
  InstallDlpHooks();
  int rows = 0;
  for (size_t i = 0; i < kDlpHookCount; ++i) rows += g_DlpHooks[i].Attached ? 1 : 0;
  printf("dlp-host engine=%u rows=%d\n", info.Row().DlpAppId, rows);
  fflush(stdout);
  return 0;
}

using testsupport::Operation;
const Operation kOperations[] = {
    {L"host", 3, OpHost}, {L"group", 0, OpGroup}, {L"groups-off", 0, OpGroupsOff}, {L"set", 0, OpSet}, {L"dlp", 1, OpDlp}, {L"hooks", 0, OpHooks},
    {L"plan", 0, OpPlan}, {L"hold", 0, OpHold}, {L"release", 0, OpRelease}, {L"settle", 0, OpSettle},
    {L"switches", 0, OpSwitches}, {L"dlp-host", 0, OpDlpHost},
};

}  // namespace

// Real hosts have the shell, OLE and the window system loaded from the start.
void* volatile g_KeepImports[] = {reinterpret_cast<void*>(&ShellExecuteExW), reinterpret_cast<void*>(&RegisterClassW),
                                  reinterpret_cast<void*>(&DoDragDrop)};

int wmain(int argc, wchar_t** argv) { return testsupport::RunOperations(kOperations, argc, argv, "hookset_probe"); }
