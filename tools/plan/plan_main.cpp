// tolmar-plan.exe: what the module does in a host, and why. It runs the
// module's own functions in this process, with the host given by name or
// path, and the registry and files of this machine:
//
//   tolmar-plan.exe HOST.exe [options] [explain-rename OLD NEW | explain-path PATH]
//
//   --version a.b.c.d   the host's file version (rows that read it), instead of
//                       the file's own
//   --os win7|win10     the Windows version to plan for (under Wine: this program
//                       runs again, as a copy that Wine reports that version to)
//   --cmdline "..."     the host's arguments (child processes: " --type=...")
//   --enterprise        the enterprise suite
//   --module-dir DIR    the module's folder (wd.ini, Vornwarderpro.tpi,
//                       chrmweb.dat); default: this program's folder
//   --json              one JSON object instead of lines
//
// The plan runs the installers of the host's hook group and hook set in this
// process, whatever the gate decided ("decision" says whether the start-up
// would), and lists the system functions that went patched ("hook"). Exit codes: 0 the host is
// in the table and the start-up runs there / the rename is reported / the
// path is excluded; 2 not; 1 usage or a failure to work it out.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_start.h"
#include "files/download_filter.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "hook/host_groups.h"
#include "hook/install.h"
#include "host/global_info.h"
#include "host/ini_settings.h"
#include "host/monitor_registry.h"
#include "base/os_version.h"
#include "dll/startup.h"
#include "host_plan.h"

namespace {

constexpr int kExitYes = 0, kExitUsage = 1, kExitNo = 2;

struct Options {
  std::wstring host, cmdline, moduleDir, os;
  uint32_t versionMS = 0, versionLS = 0;
  bool hasVersion = false, enterprise = false, json = false;
  std::wstring op, a, b;  // "", "explain-rename" OLD NEW, "explain-path" PATH
};

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What the plan says, in order: "key value" lines, or one JSON object whose
// keys repeated in the lines ("hook", "why", "dlp-row") become arrays.
class Report {
 public:
  void Add(const std::string& key, const std::string& value) { items_.emplace_back(key, value); }
  void Print(bool json) const {
    if (!json) {
      for (const auto& item : items_) printf("%s %s\n", item.first.c_str(), item.second.c_str());
      return;
    }
    std::vector<std::string> keys;
    for (const auto& item : items_)
      if (std::find(keys.begin(), keys.end(), item.first) == keys.end()) keys.push_back(item.first);
    printf("{");
    for (size_t k = 0; k < keys.size(); ++k) {
      std::vector<std::string> values;
      for (const auto& item : items_)
        if (item.first == keys[k]) values.push_back(JsonText(item.second));
      printf("%s%s:", k ? "," : "", JsonText(keys[k]).c_str());
      if (IsList(keys[k])) {
        printf("[");
        for (size_t v = 0; v < values.size(); ++v) printf("%s%s", v ? "," : "", values[v].c_str());
        printf("]");
      } else {
        printf("%s", values.back().c_str());
      }
    }
    printf("}\n");
  }

 private:
  static bool IsList(const std::string& key) { return key == "hook" || key == "why" || key == "dlp-row"; }
  std::vector<std::pair<std::string, std::string>> items_;
};

bool ParseVersion(const wchar_t* text, Options& o) {
  unsigned a, b, c, d;
  wchar_t extra;
  if (swscanf(text, L"%u.%u.%u.%u%lc", &a, &b, &c, &d, &extra) != 4 || a > 0xFFFF || b > 0xFFFF || c > 0xFFFF ||
      d > 0xFFFF)
    return false;
  o.versionMS = (a << 16) | b;
  o.versionLS = (c << 16) | d;
  return o.hasVersion = true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == L"--version" && more) {
      if (!ParseVersion(argv[++i], o)) return false;
    } else if (arg == L"--os" && more) {
      o.os = argv[++i];
      if (o.os != L"win7" && o.os != L"win10") return false;
    } else if (arg == L"--cmdline" && more) {
      o.cmdline = argv[++i];
    } else if (arg == L"--module-dir" && more) {
      o.moduleDir = argv[++i];
    } else if (arg == L"--enterprise") {
      o.enterprise = true;
    } else if (arg == L"--json") {
      o.json = true;
    } else if (arg == L"explain-rename" && i + 2 < argc && o.op.empty()) {
      o.op = arg, o.a = argv[i + 1], o.b = argv[i + 2];
      i += 2;
    } else if (arg == L"explain-path" && more && o.op.empty()) {
      o.op = arg, o.a = argv[++i];
    } else if (o.host.empty() && arg[0] != L'-') {
      o.host = arg;
    } else {
      return false;
    }
  }
  return !o.host.empty();
}

int Usage() {
  fprintf(stderr,
          "usage: tolmar-plan.exe HOST.exe [--version a.b.c.d] [--os win7|win10] [--cmdline \"...\"] [--enterprise]\n"
          "       [--module-dir DIR] [--json] [explain-rename OLD NEW | explain-path PATH]\n");
  return kExitUsage;
}

std::wstring OwnPath() {
  wchar_t self[MAX_PATH] = L"";
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return self;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// --os: Wine reports a Windows version per program name; this program runs
// again as a copy that Wine reports the wanted version to.
bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

const wchar_t* CurrentOs() { return IsWindows8OrLater() ? L"win10" : L"win7"; }

int RunAsOs(const Options& o, int argc, wchar_t** argv) {
  if (!RunningUnderWine()) {
    fprintf(stderr, "tolmar-plan: --os %ls needs Wine (this system is %ls)\n", o.os.c_str(), CurrentOs());
    return kExitUsage;
  }
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring name = L"tolmar-plan-" + o.os + L"-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::wstring copy = std::wstring(temp) + name;
  const std::wstring key = L"Software\\Wine\\AppDefaults\\" + name;
  if (!CopyFileW(OwnPath().c_str(), copy.c_str(), FALSE) ||
      RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Version", REG_SZ, o.os.c_str(),
                      static_cast<DWORD>((o.os.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
    fprintf(stderr, "tolmar-plan: cannot prepare the %ls copy (error %lu)\n", o.os.c_str(), GetLastError());
    DeleteFileW(copy.c_str());
    return kExitUsage;
  }
  // The same arguments without --os, with the module's folder made explicit.
  std::wstring line = Quoted(copy);
  for (int i = 1; i < argc; ++i) {
    if (wcscmp(argv[i], L"--os") == 0) {
      ++i;
      continue;
    }
    line += L" " + Quoted(argv[i]);
  }
  if (o.moduleDir.empty()) line += L" --module-dir " + Quoted(FolderOf(OwnPath()));
  STARTUPINFOW si = {sizeof si};
  PROCESS_INFORMATION pi = {};
  DWORD code = kExitUsage;
  fflush(stdout);
  if (CreateProcessW(copy.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    // A plan takes a second or two; one that hangs is ended.
    if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
      GetExitCodeProcess(pi.hProcess, &code);
    } else {
      fprintf(stderr, "tolmar-plan: the %ls copy did not finish in 120 s\n", o.os.c_str());
      TerminateProcess(pi.hProcess, kExitUsage);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    fprintf(stderr, "tolmar-plan: cannot start the %ls copy (error %lu)\n", o.os.c_str(), GetLastError());
  }
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  DeleteFileW(copy.c_str());
  return static_cast<int>(code);
}

std::wstring HostPath(const std::wstring& host) {
  if (host.find_first_of(L"\\/") == std::wstring::npos) return L"C:\\Program Files\\Host\\" + host;
  wchar_t full[MAX_PATH] = L"";
  return GetFullPathNameW(host.c_str(), MAX_PATH, full, nullptr) ? full : host;
}

void AddRow(Report& r, const CGlobalInfo& info) {
  if (!info.Entry) {
    r.Add("row", "none");
    return;
  }
  const tag_ProcessEntry& e = *info.Entry;
  char text[1024];
  snprintf(text, sizeof text,
           "category=%s tool=%u ext=%s gate=%s child=%s group=%s set=%s moveex-rule=%s move-rule=%s veto=%s "
           "delete-rule=%s download-module=%s report-as=%u dlp-app=%u dlp-child=%s",
           CategoryName(e.HostCategory), e.ToolId, e.TempExtensions ? Utf8(e.TempExtensions).c_str() : "-",
           StartupGateName(e.Gate), ChildKindName(e.Child), HookGroupName(e.HookGroup), HookSetName(e.HookSet),
           DownloadRuleName(e.RenameRule), DownloadRuleName(e.MoveRule), DownloadVetoName(e.Veto),
           DeleteRuleName(e.Delete), e.DownloadModule ? Utf8(e.DownloadModule).c_str() : "-", e.ReportAs, e.DlpAppId,
           DlpChildGateName(FindDlpClient(e.Dlp) ? FindDlpClient(e.Dlp)->Child : DlpChildGate::None));
  r.Add("row", Utf8(e.ExeName));
  r.Add("row-columns", text);
}

// The reasons behind the gate's decision: the registry switches it read,
// the version file, the child-process rule.
void AddWhy(Report& r, const CGlobalInfo& info, const wchar_t* commandLine, const tag_StartupPlan& plan) {
  const struct {
    uint32_t bit;
    SuiteSwitch which;
    const char* name;
  } kSwitches[] = {{kReadProcIM, SuiteSwitch::ProcIM, "ProcIM"},
                   {kReadProcDownload, SuiteSwitch::ProcDownload, "ProcDownload"},
                   {kReadDownloadTrace, SuiteSwitch::DownloadTrace, "DownloadTrace"}};
  for (const auto& s : kSwitches)
    if (plan.GateReads & s.bit) r.Add("why", std::string("switch ") + s.name + "=" + std::to_string(ReadSuiteSwitch(s.which)));
  if (plan.ReadVersionGate)
    r.Add("why", std::string("version file Vornwarderpro.tpi in ") + Utf8(info.ModuleDir) +
                     (plan.VersionGatePassed ? ": 3.1.1.4640 or newer" : ": missing or older than 3.1.1.4640"));
  else if (info.Entry && plan.Result)
    r.Add("why", info.IsEnterpriseSuite ? "version file not consulted (enterprise suite)" : "version file not consulted");
  if (info.Entry && info.Row().Child != ChildKind::None)
    r.Add("why", std::string("child process: ") +
                     (IsBrowserChildProcess(info.Row(), commandLine, info.IsAppExMain) ? "yes" : "no") + " (rule " +
                     ChildKindName(info.Row().Child) + ")");
  if (!info.Entry) r.Add("why", "no row of the process table has this name");
  else if (!plan.Result) r.Add("why", "kept off by the suite's switches");
  r.Add("decision", !plan.Result ? "off" : plan.InstallHookSet ? "hook-set" : "no-hook-set");
}

// The start-up's installers of the host's hook group and hook set, run here
// whatever the gate decided ("decision" says whether the start-up runs
// them), so that the plan shows what they patch.
void AddInstalls(Report& r, const CGlobalInfo& info) {
  tag_InstallResult group = {InstallStatus::NotRun, NO_ERROR};
  if (CreateFileTracker()) group = InstallHostHookGroup();
  g_DownFileFilter = CreateDownFileFilter(info.Row());
  if (g_DownFileFilter) g_DownFileFilter->Init();
  const tag_InstallResult set = InstallHooksForHost();
  r.Add("group-status", std::string(InstallStatusName(group.Status)) + " " + std::to_string(group.Error));
  r.Add("set-status", std::string(InstallStatusName(set.Status)) + " " + std::to_string(set.Error));
  for (const std::string& name : PatchedExportNames()) r.Add("hook", name);
  if (set.Status == InstallStatus::Installed && info.Row().DownloadModule)
    r.Add("hook", "import table of " + Utf8(info.Row().DownloadModule) + "!MoveFileW");
}

void AddDlp(Report& r, const CGlobalInfo& info, const wchar_t* commandLine) {
  const uint32_t app = info.Row().DlpAppId;
  const tag_DlpClientRow* client = FindDlpClient(info.Row().Dlp);
  const uint32_t code = client ? static_cast<uint32_t>(client->Client) : 0;
  // A child's switches count only in a process the same client started: the
  // plan answers for that case.
  const bool child = PassesDlpChildGate(info.Row().Dlp, commandLine, true);
  char text[256];
  snprintf(text, sizeof text, "app=%u starting-app=%s client-code=%u process=%s", app,
           IsDlpStartingAppId(app) ? "yes" : "no", code, child ? "main" : "child of the same client (stays out)");
  r.Add("dlp", text);
  if (!client) return;
  for (size_t i = 0; i < kDlpHookCount; ++i)
    if (DlpRowWanted(i, *client, g_OsVersionFlags))
      r.Add("dlp-row", Utf8(g_DlpHooks[i].Module) + "!" + g_DlpHooks[i].Function);
}

std::vector<std::wstring> g_reported;
void Record(tag_MonitorEvent* ev, ULONG_PTR) { g_reported.push_back(ev->FilePath); }

// Both rename entries of the detours, with a monitor of the suite's kind
// listening; reported only through a call the host's hooks watch.
int ExplainRename(Report& r, const CGlobalInfo& info, const Options& o) {
  const tag_ProcessEntry& e = info.Row();
  r.Add("rename-rules", std::string("moveex=") + DownloadRuleName(e.RenameRule) + " move=" +
                            DownloadRuleName(e.MoveRule) + " veto=" + DownloadVetoName(e.Veto));
  tag_MonitorItem* monitor = RegisterMonitor(MONITOR_EVENT_FILE_WRITTEN | MONITOR_EVENT_DOWNLOAD_DONE, 0, Record);
  StartMonitor(monitor);
  const std::vector<std::string> hooks = PatchedExportNames();
  auto watched = [&](const char* function) {
    for (const std::string& h : hooks)
      if (h.size() > strlen(function) && h.compare(h.size() - strlen(function), std::string::npos, function) == 0 &&
          h[h.size() - strlen(function) - 1] == '!')
        return true;
    return false;
  };
  bool any = false;
  const struct {
    const char* key;
    const char* function;
    bool watchedToo;
  } kCalls[] = {{"rename-moveex", "MoveFileExW", false}, {"rename-move", "MoveFileW", e.DownloadModule != nullptr}};
  for (const auto& call : kCalls) {
    g_reported.clear();
    if (call.key == kCalls[0].key) OnMoveFileEx(TRUE, o.a.c_str(), o.b.c_str());
    else OnMoveFile(TRUE, nullptr, o.a.c_str(), o.b.c_str());
    const bool hooked = watched(call.function) || (call.watchedToo && info.Entry);
    std::string text = g_reported.empty() ? "not-reported" : "reported " + Utf8(g_reported[0]);
    text += hooked ? " (the host's hooks watch " : " (not watched in this host: ";
    text += std::string(call.function) + ")";
    r.Add(call.key, text);
    any = any || (hooked && !g_reported.empty());
  }
  DeRegisterMonitor(monitor);
  r.Add("rename-report", any ? "yes" : "no");
  return any ? kExitYes : kExitNo;
}

// Which part of the excluded-path list matches: the module's own test asked
// again with one part of the list in place at a time.
std::string ExcludedBy(const CGlobalInfo& info, const wchar_t* path) {
  std::string which = "?";
  const std::vector<std::wstring> rules = DownloadRulePatterns();
  const std::vector<std::wstring> folders = ExcludedFolders();
  ClearExcludedPaths();
  SetExcludedPathTexts(info.RuleTag, L"", L"");
  if (IsExcludedPath(path)) which = "built-in pattern";
  SetExcludedPathTexts(info.RuleTag, info.HostImagePath, L"");
  if (which == "?" && IsExcludedPath(path)) which = "the host's own program file";
  SetExcludedPathTexts(info.RuleTag, L"", info.ExtraExcludeFragment);
  if (which == "?" && IsExcludedPath(path)) which = "the extra fragment " + Utf8(info.ExtraExcludeFragment);
  SetExcludedPathTexts(info.RuleTag, L"", L"");
  BuildExcludedFolders();
  if (which == "?" && IsExcludedPath(path)) {
    which = "a folder of the host's housekeeping:";
    for (const std::wstring& f : folders) which += " " + Utf8(f);
  }
  ClearExcludedPaths();
  if (which == "?") {
    wchar_t temp[MAX_PATH], ini[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    GetTempFileNameW(temp, L"tpl", 0, ini);
    for (const std::wstring& rule : rules) {
      WritePrivateProfileStringW(L"DownloadRule", L"rulecount", L"1", ini);
      WritePrivateProfileStringW(L"DownloadRule", L"name0", L"*", ini);
      WritePrivateProfileStringW(L"DownloadRule", L"rule0", rule.c_str(), ini);
      LoadDownloadRulesFrom(ini);
      if (IsExcludedPath(path)) {
        which = "[DownloadRule] pattern " + Utf8(rule);
        break;
      }
    }
    DeleteFileW(ini);
  }
  return which;
}

void LoadExcludedPaths(const CGlobalInfo& info) {
  SetExcludedPathTexts(info.RuleTag, info.HostImagePath, info.ExtraExcludeFragment);
  BuildExcludedFolders();
  LoadDownloadRules();
}

int ExplainPath(Report& r, const CGlobalInfo& info, const Options& o) {
  const bool excluded = IsExcludedPath(o.a.c_str()) != 0;
  r.Add("path-excluded", excluded ? "yes" : "no");
  for (const std::wstring& rule : DownloadRulePatterns()) r.Add("why", "[DownloadRule] pattern loaded: " + Utf8(rule));
  if (excluded) r.Add("path-match", ExcludedBy(info, o.a.c_str()));
  LoadExcludedPaths(info);
  return excluded ? kExitYes : kExitNo;
}

int Plan(const Options& o) {
  const std::wstring hostPath = HostPath(o.host);
  const std::wstring moduleDir = o.moduleDir.empty() ? FolderOf(OwnPath()) : o.moduleDir;
  const std::wstring modulePath = moduleDir + L"\\Tolmar64.dll";
  const std::wstring commandLine = Quoted(hostPath) + (o.cmdline.empty() ? L"" : L" " + o.cmdline);
  CGlobalInfo& info = CGlobalInfo::Get();
  info.InitFrom(tag_HostIdentity{hostPath.c_str(), modulePath.c_str(), commandLine.c_str()}, o.enterprise ? 1 : 0);
  const bool readsVersion = info.Entry && ((info.Row().Flags & kHostReadsVersion) || info.IsAppExMain);
  if (o.hasVersion && readsVersion) info.FileVersionMS = o.versionMS, info.FileVersionLS = o.versionLS;

  Report r;
  r.Add("host", Utf8(hostPath));
  r.Add("command-line", Utf8(commandLine));
  r.Add("module-dir", Utf8(moduleDir));
  r.Add("os", Utf8(CurrentOs()));
  AddRow(r, info);
  if (o.hasVersion && !readsVersion) r.Add("why", "--version: this host's version is not read");
  r.Add("profile", PlanProfileText(info));
  r.Add("gate", PlanGateText(info, commandLine.c_str()));
  const tag_StartupPlan plan = PlanStartup(info, commandLine.c_str());
  AddWhy(r, info, commandLine.c_str(), plan);
  // The start-up's settings and path lists, then its installers.
  ReadIniSettings();
  LoadExcludedPaths(info);
  AddInstalls(r, info);
  AddDlp(r, info, commandLine.c_str());
  r.Add("url", "IMUrlProc=" + std::to_string(ReadSuiteSwitch(SuiteSwitch::IMUrlProc)) +
                   " (the suite's switch of the address checks made in the patched functions)");
  int code = info.Entry && plan.Result ? kExitYes : kExitNo;
  if (o.op == L"explain-rename") code = ExplainRename(r, info, o);
  if (o.op == L"explain-path") code = ExplainPath(r, info, o);
  r.Print(o.json);
  fflush(stdout);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) return Usage();
  if (!o.os.empty() && o.os != CurrentOs()) return RunAsOs(o, argc, argv);
  return Plan(o);
}
