#include "host_plan.h"

#include <algorithm>
#include <cstdio>

#include "dll/startup.h"
#include "patched_exports.h"

namespace {

template <typename E, size_t N>
const char* NameOf(E value, const char* const (&names)[N]) {
  const size_t i = static_cast<size_t>(value);
  return i < N ? names[i] : "?";
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace

std::string PlanProfileText(const CGlobalInfo& info) {
  const struct {
    uint32_t value;
    const char* name;
  } named[] = {{info.HostHas(kHostHxTsr), "hxtsr"},     {info.HostHas(kHostExplorer), "explorer"},
               {info.HostHas(kHostDesktopTool), "desktop"}, {info.HostHas(kHostOutlook), "outlook"},
               {info.HostHas(kHostWhatsApp), "whatsapp"},   {info.HostHas(kHostWeixin), "weixin"},
               {info.IsAppExMain != 0, "appexmain"},        {info.FileVersionMS != 0, "version"}};
  std::string flags;
  for (const auto& n : named)
    if (n.value) flags += std::string(flags.empty() ? "" : ",") + n.name;
  char line[512];
  snprintf(line, sizeof line, "tool=%u category=%u ext=%s flags=%s", info.ToolId, info.HostCategory,
           info.TempExtensions ? Narrow(info.TempExtensions).c_str() : "-", flags.empty() ? "-" : flags.c_str());
  return line;
}

const char* PlanGateKind(const CGlobalInfo& info, const wchar_t* commandLine) {
  // Hooked at once, after the version gate, or after it only in the main
  // process: the plan asked again past the registry and version gates, and
  // for a command line of a child process.
  const tag_StartupPlan plan = PlanStartup(info, commandLine);
  if (plan.InstallHookSet && !plan.ReadVersionGate) return "always";
  CGlobalInfo past = info;
  past.IsEnterpriseSuite = 1;
  if (!PlanStartup(past, commandLine).InstallHookSet) return "none";
  const wchar_t kChild[] = L"x --type=renderer -contentproc ";
  return PlanStartup(past, kChild).InstallHookSet ? "gated" : "gated-main";
}

std::string PlanGateText(const CGlobalInfo& info, const wchar_t* commandLine) {
  const tag_StartupPlan plan = PlanStartup(info, commandLine);
  char line[256];
  snprintf(line, sizeof line, "%s result=%u group=%d slot=%d child-type=%d child-contentproc=%d",
           PlanGateKind(info, commandLine), plan.Result, static_cast<int>(plan.HookGroup),
           plan.AllocateWeChatSlot ? 1 : 0,
           IsBrowserChildProcess(info.Row(), L"x --type=renderer", info.IsAppExMain) ? 1 : 0,
           IsBrowserChildProcess(info.Row(), L"x -contentproc ", info.IsAppExMain) ? 1 : 0);
  return line;
}

std::vector<std::string> PatchedExportNames() {
  std::vector<std::string> names;
  for (const patched::WatchedExport& w : patched::kWatchedExports)
    if (patched::IsExportPatched(w)) names.push_back(Narrow(w.module) + "!" + w.function);
  std::sort(names.begin(), names.end());
  return names;
}

const char* InstallStatusName(InstallStatus status) {
  static const char* const kNames[] = {"not-run", "installed", "switched-off", "not-this-host", "failed", "pending-retry",
                                       "kept-off", "unknown-host"};
  return NameOf(status, kNames);
}

const char* CategoryName(uint32_t category) {
  switch (category) {
    case kCategoryDownloader: return "downloader";
    case kCategoryMessenger: return "messenger";
    case kCategoryShellMailTool: return "shell-mail-tool";
    default: return "none";
  }
}

const char* StartupGateName(StartupGate gate) {
  static const char* const kNames[] = {"None", "Always", "AlwaysMainProcess", "Gated", "GatedMainProcess"};
  return NameOf(gate, kNames);
}

const char* ChildKindName(ChildKind kind) {
  static const char* const kNames[] = {"None", "TypeSwitch", "ContentProc", "NotAppExMain"};
  return NameOf(kind, kNames);
}

const char* HookGroupName(StartupHookGroup group) {
  static const char* const kNames[] = {"None", "HxOutlook", "Explorer", "OutlookX64", "WhatsApp"};
  return NameOf(group, kNames);
}

const char* HookSetName(HookSetKind set) {
  static const char* const kNames[] = {"None", "DeleteOnly", "WeChat", "QQ", "Explorer",
                                       "QQBrowser", "DingTalk", "Browser", "AppEx", "MoveOnly"};
  return NameOf(set, kNames);
}

const char* DownloadRuleName(DownloadRule rule) {
  static const char* const kNames[] = {"None",           "TempExtension", "QQ",     "TaskFile",       "WeChatTempName",
                                       "WeChatStorage",  "ADrive",        "ECloud", "DingTalkFolder", "DingTalkMove"};
  return NameOf(rule, kNames);
}

const char* DownloadVetoName(DownloadVeto veto) {
  static const char* const kNames[] = {"None", "DownloadService", "PartFile", "RecycleBin"};
  return NameOf(veto, kNames);
}

const char* DeleteRuleName(DeleteRule rule) {
  static const char* const kNames[] = {"None", "Aria2Control", "PanControl"};
  return NameOf(rule, kNames);
}

const char* DlpChildGateName(DlpChildGate gate) {
  static const char* const kNames[] = {"None", "MainProcess", "MainOrDialogUtility"};
  return NameOf(gate, kNames);
}
