#include "dll/startup.h"

#include <shlwapi.h>
#include <cwchar>

#include "dlp/dlp_start.h"
#include "files/download_filter.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "hook/framework/no_throw.h"
#include "hook/install.h"
#include "host/drag_out_list.h"
#include "host/ini_settings.h"
#include "base/module.h"
#include "base/file_version.h"
#include "host/monitor_registry.h"
#include "host/product_type.h"
#include "host/suite_registry.h"
#include "host/suite_sender.h"

namespace {

volatile LONG g_StartedOnce = 0;
tag_StartupResults g_StartupResults;

constexpr wchar_t kVersionFile[] = L"Vornwarderpro.tpi";
constexpr uint32_t kMinVersionMS = 0x00030001;  // 3.1
constexpr uint32_t kMinVersionLS = 0x00011220;  // 1.4640

// The registry gates; the messenger gate or the download gate.
bool PassesGates(const CGlobalInfo& info, tag_StartupPlan& plan) {
  if (info.IsEnterpriseSuite) return true;
  if (info.HostCategory == kCategoryMessenger) {
    plan.GateReads |= kReadProcIM;
    return ReadSuiteSwitch(SuiteSwitch::ProcIM) != 0;
  }
  plan.GateReads |= kReadProcDownload;
  if (ReadSuiteSwitch(SuiteSwitch::ProcDownload) != 0) return true;
  plan.GateReads |= kReadDownloadTrace;
  return ReadSuiteSwitch(SuiteSwitch::DownloadTrace) != 0;
}

// The row's gate: at once, or past the version gate (which an enterprise
// suite skips); a child process of a host that has them gets no hook set.
bool GetsHookSet(const CGlobalInfo& info, const wchar_t* commandLine, tag_StartupPlan& plan) {
  const StartupGate gate = info.Row().Gate;
  const bool child = IsBrowserChildProcess(info.Row(), commandLine, info.IsAppExMain);
  if (gate == StartupGate::Always || (gate == StartupGate::AlwaysMainProcess && !child)) return true;
  if (!info.IsEnterpriseSuite) {
    plan.ReadVersionGate = true;
    plan.VersionGatePassed = VersionGatePasses(info.ModuleDir);
    if (!plan.VersionGatePassed) return false;
  }
  return gate == StartupGate::Gated || (gate == StartupGate::GatedMainProcess && !child);
}

void InstallDownloadFilter(const tag_ProcessEntry& row) {
  if (g_DownFileFilter) return;
  g_DownFileFilter = CreateDownFileFilter(row);
  if (g_DownFileFilter) g_DownFileFilter->Init();
}

// Steps after the profile: gates, settings, path lists, hook group, shared
// event, hook set, DLP start.
uint32_t RunStartup(const CGlobalInfo& info, const wchar_t* commandLine) {
  const tag_StartupPlan plan = PlanStartup(info, commandLine);
  if (!plan.Result) return 0;
  StartSuiteSwitchReader();
  ReadIniSettings();
  StartSuiteSender();
  SetExcludedPathTexts(info.RuleTag, info.HostImagePath, info.ExtraExcludeFragment);
  BuildExcludedFolders();
  LoadDownloadRules();
  if (plan.HookGroup != StartupHookGroup::None && CreateFileTracker())
    g_StartupResults.HookGroup = InstallHostHookGroup();
  CreateSharedSectionEvent();
  if (plan.InstallHookSet) {
    InstallDownloadFilter(info.Row());
    g_StartupResults.HookSet = InstallHooksForHost();
    if (plan.AllocateWeChatSlot) AllocateWeChatTlsSlot();
  }
  // The host runs on whatever did not go in: the answer stays 1.
  g_StartupResults.Dlp = StartDlp(info.Row(), info.ModuleDir);
  return 1;
}

}  // namespace

bool VersionGatePasses(const wchar_t* moduleDir) {
  wchar_t path[MAX_PATH + 1] = {};
  if (!moduleDir || !moduleDir[0]) return false;
  wcsncpy(path, moduleDir, MAX_PATH);
  path[MAX_PATH] = 0;
  if (!PathAppendW(path, kVersionFile)) return false;
  uint32_t ms = 0, ls = 0;
  if (!ReadFileVersion(path, &ms, &ls)) return false;
  return ms > kMinVersionMS || (ms == kMinVersionMS && ls >= kMinVersionLS);
}

tag_StartupPlan PlanStartup(const CGlobalInfo& info, const wchar_t* commandLine) {
  tag_StartupPlan plan;
  if (!PassesGates(info, plan)) {
    plan.Result = 0;
    return plan;
  }
  plan.HookGroup = info.Row().HookGroup;
  plan.InstallHookSet = GetsHookSet(info, commandLine, plan);
  plan.AllocateWeChatSlot = plan.InstallHookSet && info.HostHas(kHostWeixin);
  return plan;
}

tag_StartupPlan PlanStartupFor(const tag_HostIdentity& id, uint32_t enterpriseSuite) {
  CGlobalInfo info;
  info.InitFrom(id, enterpriseSuite);
  return PlanStartup(info, id.CommandLine);
}

const tag_StartupResults& StartupResults() { return g_StartupResults; }

extern "C" uint32_t Initialize() {
  if (InterlockedCompareExchange(&g_StartedOnce, 1, 0) != 0) return 1;
  // A start-up that fails part-way answers as one kept off; what it did
  // install stays, and later calls answer 1 as after any first call.
  return NoThrow<uint32_t>(0, [] {
    if (HMODULE self = GetModuleHandleSelf()) g_SuiteEdition = SuiteEditionFromProductType(QueryProductType(self));
    FreeAllMonitors();
    CGlobalInfo& info = CGlobalInfo::Get();
    info.Init();
    return RunStartup(info, GetCommandLineW());
  });
}
