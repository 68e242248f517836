// Every host row's hook group and hook set, installed as the start-up does
// in a child process (hookset_probe) that takes the host's profile through
// the profile's seam: the hooks that go in, and one commit for each hook
// set that has any (counted by the engine, not timed).
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/host_plans.h"
#include "common/registry_guard.h"
#include "common/test_support.h"
#include "host/global_info.h"

namespace {

using namespace hostplans;
using testsupport::BinDir;
using testsupport::Quote;

bool IsWindows10() {
  wchar_t version[16] = L"";
  GetEnvironmentVariableW(L"TOLMAR_WINVER", version, 16);
  return wcscmp(version, L"win10") == 0;
}

class Probe {
 public:
  Probe() {
    wchar_t version[16] = L"win7";
    GetEnvironmentVariableW(L"TOLMAR_WINVER", version, 16);
    const std::wstring name = std::wstring(L"hookset_probe_") + version + L".exe";
    path_ = dir_ / name;
    CopyFileW((BinDir() + L"\\hookset_probe.exe").c_str(), path_.c_str(), FALSE);
    registry_.SetString((L"Software\\Wine\\AppDefaults\\" + name).c_str(), L"Version", version);
  }
  // The host's file under its name, made from a program of the bin folder.
  std::wstring Host(const wchar_t* name, const wchar_t* program = L"testhost_v3963.exe") {
    const std::wstring dir = dir_ / std::to_wstring(++hosts_);
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring path = dir + L"\\" + name;
    CopyFileW((BinDir() + L"\\" + program).c_str(), path.c_str(), FALSE);
    return path;
  }
  std::vector<std::string> Run(const std::wstring& arguments) {
    const std::wstring out = dir_ / (L"run" + std::to_wstring(++runs_) + L".out");
    testsupport::ChildProcess child;
    if (!child.Start(Quote(path_) + L" " + arguments, out)) return {};
    EXPECT_EQ(0, child.Wait(60000));
    return testsupport::Lines(testsupport::ReadFileBytes(out));
  }

 private:
  testsupport::TempDir dir_{L"hookset"};
  std::wstring path_;
  int hosts_ = 0, runs_ = 0;
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

std::string Line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return l;
  return "";
}

std::set<std::string> Patched(const std::vector<std::string>& lines) {
  std::set<std::string> patched;
  for (const std::string& l : lines)
    if (l.rfind("hook ", 0) == 0) patched.insert(l.substr(5));
  return patched;
}

TEST(HookSetCommits, EachHostRowGetsItsHooksWithOneCommitPerSet) {
  const bool win10 = IsWindows10();
  // The runs; what each gets patched is its row's in kHostPlans.
  struct Case {
    const wchar_t* host;
    SuiteKind suite = SuiteKind::Consumer;
    const wchar_t* switches = kNoSwitches;
    HostProgram program = HostProgram::Unversioned;
  };
  const Case cases[] = {
      {L"chrome.exe"},
      {L"aria2c.exe"},
      {L"123pan-service-worker.exe"},
      {L"Weixin.exe"},
      {L"WeChat.exe"},
      {L"WeChat.exe", SuiteKind::Consumer, kNoSwitches, HostProgram::Versioned},
      {L"WeChat.exe", SuiteKind::Enterprise},
      {L"QQ.exe"},
      {L"QQBrowser.exe"},
      {L"DingTalk.exe"},
      {L"fdm.exe"},
      // The set: the file-operation COM monitor, on Windows 6.0 and 6.1 only.
      {L"explorer.exe"},
      {L"HxTsr.exe"},
      {L"WeChatAppEx.exe"},
      {L"WeChatAppEx.exe", SuiteKind::Consumer, L"--type=renderer"},
      {L"Outlook.exe"},
      {L"WhatsApp.exe"},
      {L"notepad.exe"},
  };
  Probe probe;
  for (const Case& c : cases) {
    const bool enterprise = c.suite == SuiteKind::Enterprise;
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.host) + (enterprise ? L" enterprise " : L" consumer ") +
                                        c.switches + L" " + ProgramFile(c.program)));
    const tag_HostPlan* want = FindHostPlan(c.host, c.suite, c.switches, c.program);
    ASSERT_NE(nullptr, want) << "no row of kHostPlans for the run";
    const std::vector<std::string> lines =
        probe.Run(L"host " + Quote(probe.Host(c.host, ProgramFile(c.program))) + (enterprise ? L" 1 " : L" 0 ") +
                  c.switches + L" , group , set , hooks");
    EXPECT_EQ(PatchedFunctions(HooksOn(*want, win10), win10), Patched(lines));
    EXPECT_EQ("group commits=" + std::to_string(want->GroupCommits), Line(lines, "group "));
    EXPECT_EQ("set commits=" + std::to_string(SetCommitsOn(*want, win10)), Line(lines, "set "));
  }
}

// A host whose first install commit fails for a passing reason (another
// thread keeps a transaction open past the begin's wait) reports its set or
// group as pending a retry, and the retry installs every hook with one commit
// per set (counted by the engine, not timed).
TEST(HookSetCommits, AHostWhoseFirstCommitFailsGetsEveryHookFromTheRetry) {
  const bool win10 = IsWindows10();
  const struct {
    const wchar_t* host;
    const wchar_t* install;
    std::string status;
  } cases[] = {
      {L"chrome.exe", L"set", "set-status"},
      {L"QQBrowser.exe", L"set", "set-status"},
      {L"explorer.exe", L"group", "group-status"},
  };
  Probe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.host)));
    const tag_HostPlan* want = FindHostPlan(c.host, SuiteKind::Consumer, kNoSwitches, HostProgram::Unversioned);
    ASSERT_NE(nullptr, want) << "no row of kHostPlans for the run";
    const std::vector<std::string> lines = probe.Run(L"host " + Quote(probe.Host(c.host, L"testhost.exe")) +
                                                     L" 0 - , hold , " + c.install + L" , release , settle , hooks");
    EXPECT_EQ(c.status + " pending-retry " + std::to_string(ERROR_INVALID_OPERATION), Line(lines, c.status));
    EXPECT_EQ("settle commits=1 pending=0", Line(lines, "settle "));
    EXPECT_EQ(PatchedFunctions(HooksOn(*want, win10), win10), Patched(lines));
  }
}

std::string PlanHooks(const std::vector<std::string>& lines, bool win10) {
  std::set<std::string> patched;
  const std::string moveEx = MoveFileExName(win10);
  for (const std::string& l : lines)
    if (l.rfind("hook ", 0) == 0) patched.insert(l.substr(5) == moveEx ? "@!MoveFileExW" : l.substr(5));
  std::string joined;
  for (const std::string& p : patched) joined += (joined.empty() ? "" : " ") + p;
  return joined;
}

std::string Tail(const std::vector<std::string>& lines, const std::string& prefix) {
  const std::string line = Line(lines, prefix);
  return line.empty() ? "<missing>" : line.substr(prefix.size());
}

std::wstring RunName(const tag_HostPlan& p) {
  return std::wstring(p.Host) + (p.Suite == SuiteKind::Enterprise ? L" enterprise " : L" consumer ") + p.Switches +
         L" " + ProgramFile(p.Program);
}

std::wstring ProbeHost(const tag_HostPlan& p) {
  return std::wstring(p.Suite == SuiteKind::Enterprise ? L" 1 " : L" 0 ") + p.Switches;
}

const char* LetterMeaning(char letter) {
  switch (letter) {
    case '.': return "nothing reported";
    case 'n': return "the new path reported";
    case 's': return "the new path without \\\\?\\ reported";
    default: return "something else reported";
  }
}

// The renames two fingerprints differ in, by name.
std::string RenameDifferences(const std::string& want, const std::string& found) {
  std::string out;
  for (size_t i = 0; i < kRenameCaseCount; ++i) {
    const char w = i < want.size() ? want[i] : ' ', f = i < found.size() ? found[i] : ' ';
    if (w == f) continue;
    out += "\n  rename " + std::to_string(i + 1) + " (" + kRenameCases[i].Name + "): expected '" + w + "' (" +
           LetterMeaning(w) + "), found '" + f + "' (" + LetterMeaning(f) + ")";
  }
  return out;
}

// What the probe says for every row of kHostPlans, run once for the tests
// that read it.
const std::vector<std::vector<std::string>>& FoundPlans() {
  static const std::vector<std::vector<std::string>> found = [] {
    Probe probe;
    std::vector<std::vector<std::string>> all;
    for (const tag_HostPlan& p : kHostPlans)
      all.push_back(probe.Run(L"host " + Quote(probe.Host(p.Host, ProgramFile(p.Program))) + ProbeHost(p) +
                              L" , plan , group , set , hooks"));
    return all;
  }();
  return found;
}

// A found plan in the words of a row of kHostPlans, one line of the row
// each.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string RunLine(const tag_HostPlan& want) {
  std::string switches = "kNoSwitches";
  if (wcscmp(want.Switches, kNoSwitches) != 0) {
    switches = "L\"";
    for (const wchar_t* c = want.Switches; *c; ++c) switches += static_cast<char>(*c);
    switches += "\"";
  }
  char host[128];
  snprintf(host, sizeof host, "L\"%ls\"", want.Host);
  return std::string(host) + ", " +
         (want.Suite == SuiteKind::Enterprise ? "SuiteKind::Enterprise" : "SuiteKind::Consumer") + ", " + switches +
         ", " + (want.Program == HostProgram::Versioned ? "HostProgram::Versioned" : "HostProgram::Unversioned");
}

std::string ProfileLine(const std::vector<std::string>& lines) {
  unsigned tool = 0, category = 0;
  char ext[256] = "?", flags[256] = "?";
  sscanf(Tail(lines, "profile ").c_str(), "tool=%u category=%u ext=%255s flags=%255s", &tool, &category, ext, flags);
  const struct {
    unsigned value;
    const char* name;
  } kCategories[] = {{kCategoryNone, "kCategoryNone"},
                     {kCategoryDownloader, "kCategoryDownloader"},
                     {kCategoryMessenger, "kCategoryMessenger"},
                     {kCategoryShellMailTool, "kCategoryShellMailTool"}};
  std::string name = "static_cast<HostCategoryKind>(" + std::to_string(category) + ")";
  for (const auto& c : kCategories)
    if (c.value == category) name = c.name;
  return std::to_string(tool) + ", " + name + ", " + Quoted(ext) + ", " + Quoted(flags);
}

// The start-up's line, and what Initialize returns.
std::string StartupLine(const std::vector<std::string>& lines, unsigned& result) {
  char gate[32] = "?";
  int group = 0, slot = 0, childType = 0, childContentProc = 0;
  sscanf(Tail(lines, "gate ").c_str(), "%31s result=%u group=%d slot=%d child-type=%d child-contentproc=%d", gate,
         &result, &group, &slot, &childType, &childContentProc);
  const char* const kGateNames[] = {"GateKind::None", "GateKind::Always", "GateKind::Gated", "GateKind::GatedMain"};
  std::string gateName = std::string("/* ") + gate + " */ GateKind::None";
  for (GateKind kind : {GateKind::None, GateKind::Always, GateKind::Gated, GateKind::GatedMain})
    if (strcmp(gate, GateWord(kind)) == 0) gateName = kGateNames[static_cast<int>(kind)];
  const char* const kGroups[] = {"None", "HxOutlook", "Explorer", "OutlookX64", "WhatsApp"};
  const std::string groupName = group >= 0 && group < 5 ? std::string("StartupHookGroup::") + kGroups[group]
                                                        : "static_cast<StartupHookGroup>(" + std::to_string(group) + ")";
  const char* const kChildren[] = {"ChildSwitches::None", "ChildSwitches::TypeSwitch", "ChildSwitches::ContentProc",
                                   "ChildSwitches::Both"};
  return gateName + ", " + groupName + ", " + (slot ? "SlotKind::WeChat" : "SlotKind::None") + ", " +
         kChildren[(childType ? 1 : 0) | (childContentProc ? 2 : 0)];
}

// The hooks' line and the row's trailing fields. On Windows 10 the found
// patched functions and set commits go in the Windows 10 fields where they
// differ from the row's.
std::string HooksLine(const tag_HostPlan& want, const std::vector<std::string>& lines, bool win10, unsigned result) {
  auto word = [&](const char* prefix) {
    const std::string status = Tail(lines, prefix);
    const bool noError = status.size() > 2 && status.compare(status.size() - 2, 2, " 0") == 0;
    return Quoted(noError ? status.substr(0, status.size() - 2) : status);
  };
  const std::string hooks = PlanHooks(lines, win10);
  const int setCommits = atoi(Tail(lines, "set commits=").c_str());
  std::string hooks10 = want.Hooks10 ? Quoted(want.Hooks10) : "nullptr";
  int setCommits10 = want.SetCommits10;
  if (win10) {
    hooks10 = hooks == want.Hooks ? "nullptr" : Quoted(hooks);
    setCommits10 = setCommits == want.SetCommits ? -1 : setCommits;
  }
  std::string line = Quoted(win10 ? want.Hooks : hooks) + ", " + Tail(lines, "group commits=") + ", " +
                     std::to_string(win10 ? want.SetCommits : setCommits) + ", " + word("group-status ") + ", " +
                     word("set-status ");
  if (result != 1) return line + ", " + hooks10 + ", " + std::to_string(setCommits10) + ", " + std::to_string(result);
  if (setCommits10 >= 0) return line + ", " + hooks10 + ", " + std::to_string(setCommits10);
  return hooks10 == "nullptr" ? line : line + ",\n     " + hooks10;
}

void PrintRow(const tag_HostPlan& want, const std::vector<std::string>& lines, bool win10) {
  unsigned result = 0;
  const std::string startup = StartupLine(lines, result);
  printf("    {%s,\n     %s,\n     %s,\n     %s, %s,\n     %s},\n", RunLine(want).c_str(), ProfileLine(lines).c_str(),
         startup.c_str(), Quoted(Tail(lines, "moveex ")).c_str(), Quoted(Tail(lines, "move ")).c_str(),
         HooksLine(want, lines, win10, result).c_str());
}

// Every row of the process table keeps its whole plan: profile, gate, child
// switch, download rules and veto, hook group and hook set.
TEST(HostPlans, EveryRowKeepsItsPlan) {
  const bool win10 = IsWindows10();
  std::set<std::wstring> covered;
  for (size_t i = 0; i < std::size(kHostPlans); ++i) {
    const tag_HostPlan& want = kHostPlans[i];
    const std::vector<std::string>& lines = FoundPlans()[i];
    SCOPED_TRACE(testing::PrintToString(RunName(want)));
    EXPECT_EQ(ProfileText(want), Tail(lines, "profile "));
    EXPECT_EQ(GateText(want), Tail(lines, "gate "));
    EXPECT_EQ(want.MoveEx, Tail(lines, "moveex ")) << "after MoveFileExW:"
                                                   << RenameDifferences(want.MoveEx, Tail(lines, "moveex "));
    EXPECT_EQ(want.Move, Tail(lines, "move ")) << "after MoveFileW:" << RenameDifferences(want.Move, Tail(lines, "move "));
    EXPECT_EQ(HooksOn(want, win10), PlanHooks(lines, win10));
    EXPECT_EQ("commits=" + std::to_string(want.GroupCommits), Tail(lines, "group "));
    EXPECT_EQ("commits=" + std::to_string(SetCommitsOn(want, win10)), Tail(lines, "set "));
    EXPECT_EQ(StatusesText(want), Tail(lines, "group-status ") + ", " + Tail(lines, "set-status "));
    if (getenv("TOLMAR_PRINT_PLANS")) PrintRow(want, lines, win10);
    covered.insert(want.Host);
  }
  for (size_t i = 0; i < g_ProcessTableSize; ++i)
    EXPECT_EQ(1u, covered.count(g_ProcessTable[i].ExeName))
        << "no expected plan for " << testing::PrintToString(std::wstring(g_ProcessTable[i].ExeName));
}

// A host with temporary extensions reports its first one renamed away to
// the final name, through the rule after MoveFileExW or after MoveFileW.
TEST(HostPlans, TheFirstTemporaryExtensionRenamedAwayReportsTheFinalName) {
  for (size_t i = 0; i < std::size(kHostPlans); ++i) {
    if (strcmp(kHostPlans[i].Extensions, "-") == 0) continue;
    SCOPED_TRACE(testing::PrintToString(RunName(kHostPlans[i])));
    const std::vector<std::string>& lines = FoundPlans()[i];
    const std::string moveEx = Tail(lines, "moveex "), move = Tail(lines, "move ");
    EXPECT_TRUE(moveEx[0] == 'n' || move[0] == 'n')
        << "f" << kHostPlans[i].Extensions << " renamed to f.zip: after MoveFileExW " << LetterMeaning(moveEx[0])
        << ", after MoveFileW " << LetterMeaning(move[0]);
  }
}

// A messenger's start-up waits for the suite's ProcIM switch, and obeys it:
// switched off, the module stays off in the host. No other host reads it.
TEST(HostPlans, EveryMessengerRowReadsProcIM) {
  testutil::RegistryGuard registry;
  Probe probe;
  for (const DWORD procIM : {0u, 1u}) {
    registry.SetDword(testutil::kWarder, L"ProcIM", procIM);
    for (const tag_HostPlan& p : kHostPlans) {
      if (p.Suite != SuiteKind::Consumer) continue;  // an enterprise suite reads no switch
      const bool messenger = p.Category == kCategoryMessenger;
      if (!messenger && procIM == 1) continue;
      SCOPED_TRACE(testing::PrintToString(RunName(p) + L" ProcIM=" + std::to_wstring(procIM)));
      const std::string found = Tail(
          probe.Run(L"host " + Quote(probe.Host(p.Host, ProgramFile(p.Program))) + ProbeHost(p) + L" , switches"),
          "switches ");
      if (messenger) EXPECT_EQ("reads=ProcIM result=" + std::to_string(procIM), found);
      else EXPECT_TRUE(found.find("ProcIM") == std::string::npos) << "no messenger, but its gate reads ProcIM: " << found;
    }
  }
}

// Every row with a DLP engine number gets DLP hooks: its client's rows of
// the DLP hook set go in.
TEST(HostPlans, EveryDlpRowInstallsHooks) {
  Probe probe;
  int dlpRows = 0;
  for (const tag_HostPlan& p : kHostPlans) {
    if (p.Suite != SuiteKind::Consumer || wcscmp(p.Switches, kNoSwitches) != 0) continue;
    SCOPED_TRACE(testing::PrintToString(RunName(p)));
    const std::string found = Tail(
        probe.Run(L"host " + Quote(probe.Host(p.Host, ProgramFile(p.Program))) + ProbeHost(p) + L" , dlp-host"),
        "dlp-host ");
    unsigned engine = 0;
    int rows = -1;
    ASSERT_EQ(2, sscanf(found.c_str(), "engine=%u rows=%d", &engine, &rows)) << found;
    if (engine == 0) continue;
    ++dlpRows;
    EXPECT_LT(0, rows) << "DLP engine number " << engine << ", but no DLP hook row goes in";
  }
  EXPECT_LT(0, dlpRows);
}

// tolmar-plan answers for every row as the probe does, by the same code:
// the row, the profile, the gate, the patched functions and what the hook
// group's and the hook set's installers said, on this Windows version.
TEST(HostPlans, PlanToolAgreesWithEveryRow) {
  const bool win10 = IsWindows10();
  Probe probe;
  testsupport::TempDir moduleDir(L"planmodule");
  testsupport::TempDir outDir(L"planout");
  std::set<std::wstring> covered;
  int run = 0;
  for (const tag_HostPlan& want : kHostPlans) {
    SCOPED_TRACE(testing::PrintToString(RunName(want)));
    std::wstring args = Quote(probe.Host(want.Host, ProgramFile(want.Program))) + L" --module-dir " +
                        Quote(moduleDir.path());
    if (want.Suite == SuiteKind::Enterprise) args += L" --enterprise";
    if (wcscmp(want.Switches, kNoSwitches) != 0) args += L" --cmdline " + Quote(want.Switches);
    if (win10) args += L" --os win10";
    const std::wstring out = outDir / (std::to_wstring(++run) + L".out");
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start(Quote(BinDir() + L"\\tolmar-plan.exe") + L" " + args, out));
    const int code = child.Wait(60000);
    std::vector<std::string> lines;
    for (const std::string& l : testsupport::Lines(testsupport::ReadFileBytes(out)))
      if (l.rfind("hook import table of ", 0) != 0) lines.push_back(l);
    const bool inTable = FindProcessEntry(want.Host) != nullptr;
    EXPECT_EQ(inTable ? 0 : 2, code);
    EXPECT_EQ(inTable, Tail(lines, "row ") != "none");
    EXPECT_EQ(win10 ? "win10" : "win7", Tail(lines, "os "));
    EXPECT_EQ(ProfileText(want), Tail(lines, "profile "));
    EXPECT_EQ(GateText(want), Tail(lines, "gate "));
    EXPECT_EQ(HooksOn(want, win10), PlanHooks(lines, win10));
    EXPECT_EQ(StatusesText(want), Tail(lines, "group-status ") + ", " + Tail(lines, "set-status "));
    covered.insert(want.Host);
  }
  for (size_t i = 0; i < g_ProcessTableSize; ++i) EXPECT_EQ(1u, covered.count(g_ProcessTable[i].ExeName));
}

// explain-rename and explain-path: what the host's rules and the excluded
// paths make of one rename or one path, with the exit code scripts read.
TEST(PlanTool, ExplainsRenamesAndPaths) {
  testsupport::TempDir dir(L"planexplain");
  const std::wstring ini = dir / L"wd.ini";
  WritePrivateProfileStringW(L"DownloadRule", L"rulecount", L"2", ini.c_str());
  WritePrivateProfileStringW(L"DownloadRule", L"name0", L"*", ini.c_str());
  WritePrivateProfileStringW(L"DownloadRule", L"rule0", L"*\\keep\\*", ini.c_str());
  WritePrivateProfileStringW(L"DownloadRule", L"name1", L"*", ini.c_str());
  WritePrivateProfileStringW(L"DownloadRule", L"rule1", L"*\\skipme\\*", ini.c_str());
  wchar_t appData[MAX_PATH] = L"";
  GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH);
  struct Case {
    std::wstring args;
    int code;
    const char* key;
    const char* value;
  } cases[] = {
      {L"chrome.exe explain-rename C:\\d\\f.crdownload C:\\d\\f.zip", 0, "rename-report ", "yes"},
      {L"chrome.exe explain-rename C:\\d\\f.crdownload C:\\d\\f.zip", 0, "rename-moveex ",
       "reported C:\\d\\f.zip (the host's hooks watch MoveFileExW)"},
      // The veto of the row: a rename out of the download service's folder.
      {L"chrome.exe explain-rename \"C:\\Download Service\\Files\\f.crdownload\" C:\\d\\f.zip", 2,
       "rename-report ", "no"},
      // The rule is the MoveFileW one: MoveFileExW is not watched in fdm.
      {L"fdm.exe explain-rename C:\\d\\f.fdmdownload C:\\d\\f.zip", 0, "rename-move ",
       "reported C:\\d\\f.zip (the host's hooks watch MoveFileW)"},
      {L"notepad.exe explain-rename C:\\d\\f.crdownload C:\\d\\f.zip", 2, "rename-report ", "no"},
      {L"explorer.exe explain-path C:\\x\\skipme\\a.zip", 0, "path-match ", "[DownloadRule] pattern *\\skipme\\*"},
      {L"explorer.exe explain-path C:\\x\\other\\a.zip", 2, "path-excluded ", "no"},
      {L"explorer.exe explain-path " + testsupport::Quote(std::wstring(appData) + L"\\a.zip"), 0, "path-excluded ", "yes"},
      {L"explorer.exe explain-path \"C:\\Program Files\\Host\\explorer.exe\"", 0, "path-match ",
       "the host's own program file"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::wstring out = dir / (std::to_wstring(++run) + L".out");
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start(Quote(BinDir() + L"\\tolmar-plan.exe") + L" --module-dir " + Quote(dir.path()) + L" " +
                                c.args,
                            out));
    EXPECT_EQ(c.code, child.Wait(60000));
    EXPECT_EQ(c.value, Tail(testsupport::Lines(testsupport::ReadFileBytes(out)), c.key));
  }
  // --json: one object, the repeated keys as arrays.
  const std::wstring out = dir / L"json.out";
  testsupport::ChildProcess child;
  ASSERT_TRUE(child.Start(Quote(BinDir() + L"\\tolmar-plan.exe") + L" chrome.exe --json --module-dir " +
                              Quote(dir.path()) + L" explain-rename C:\\d\\f.crdownload C:\\d\\f.zip",
                          out));
  EXPECT_EQ(0, child.Wait(60000));
  const std::vector<std::string> lines = testsupport::Lines(testsupport::ReadFileBytes(out));
  ASSERT_EQ(1u, lines.size());
  for (const char* part : {"{\"host\":\"C:\\\\Program Files\\\\Host\\\\chrome.exe\",",
                           "\"profile\":\"tool=15 category=1 ext=.crdownload flags=-\"", "\"hook\":[\"kernel",
                           "\"rename-report\":\"yes\"}"})
    EXPECT_NE(std::string::npos, lines[0].find(part)) << part << "\n" << lines[0];
}

// A hook group the settings switch off says so and attaches nothing.
TEST(HostPlans, SwitchedOffGroupsSaySo) {
  Probe probe;
  for (const wchar_t* host : {L"explorer.exe", L"HxTsr.exe", L"Outlook.exe", L"WhatsApp.exe"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(host)));
    const std::vector<std::string> lines = probe.Run(L"host " + Quote(probe.Host(host)) + L" 0 - , groups-off , group");
    EXPECT_EQ("group commits=0", Line(lines, "group "));
    EXPECT_EQ("switched-off 0", Tail(lines, "group-status "));
  }
}

// The DLP rows of every client: one commit, and every exported-function row
// the client has goes in (the file dialog's COM rows depend on the
// registered dialog server and are left to the DLP tests).
TEST(HookSetCommits, EachDlpClientGetsItsRowsWithOneCommit) {
  struct Case {
    unsigned code;
    const char* rows;  // rows 0-11, '1' installed, 'c' a COM row (not checked)
  };
  const Case cases[] = {
      {1, "11110c11c00c"},  {2, "100110110010"}, {3, "01100c11c00c"}, {4, "10011c11c01c"},
      {6, "10011c11c01c"},  {7, "11111011c01c"}, {8, "11111011c01c"}, {9, "11111c11c01c"},
      {10, "11111011c11c"}, {13, "10011011c01c"},
  };
  Probe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::vector<std::string> lines =
        probe.Run(L"host " + Quote(probe.Host(L"QQ.exe", L"testhost.exe")) + L" 0 - , dlp " + std::to_wstring(c.code));
    const std::string line = Line(lines, "dlp ");
    ASSERT_EQ(0u, line.rfind("dlp commits=1 attached=", 0)) << line;
    const std::string attached = line.substr(line.find('=', 12) + 1);
    ASSERT_EQ(23u, attached.size()) << line;
    for (size_t row = 0; row < 12; ++row) {
      if (c.rows[row] == 'c') continue;
      EXPECT_EQ(c.rows[row], attached[row * 2]) << "row " << row;
    }
  }
}

}  // namespace
