// Every host row's hook group and hook set, installed as the start-up does
// in a child process (hookset_probe) that takes the host's profile through
// the profile's seam: the hooks that go in, and one commit for each hook
// set that has any (counted by the engine, not timed).
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "common/test_support.h"
#include "host/global_info.h"

namespace {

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

TEST(HookSetCommits, EachHostRowGetsItsHooksWithOneCommitPerSet) {
  const bool win10 = IsWindows10();
  const std::string moveEx = win10 ? "kernelbase.dll!MoveFileExW" : "kernel32.dll!MoveFileExW";
  const std::string ld = "ntdll.dll!LdrLoadDll", create = "kernelbase.dll!CreateFileW",
                    close = "kernelbase.dll!CloseHandle";
  std::set<std::string> weixin = {moveEx, create, close};
  if (win10) weixin.insert("kernelbase.dll!CopyFileW");
  struct Case {
    const wchar_t* host;
    std::set<std::string> patched;
    int groupCommits, setCommits;
    const wchar_t* enterprise = L"0";
    const wchar_t* switches = L"-";
    const wchar_t* program = L"testhost.exe";  // no version resource
  };
  const Case cases[] = {
      {L"chrome.exe", {moveEx}, 0, 1},
      {L"aria2c.exe", {"kernelbase.dll!DeleteFileW"}, 0, 1},
      {L"123pan-service-worker.exe", {"kernelbase.dll!DeleteFileW"}, 0, 1},
      {L"Weixin.exe", weixin, 0, 1},
      {L"WeChat.exe", {ld}, 0, 1},
      {L"WeChat.exe", {ld, "user32.dll!RegisterClassW", create, close}, 0, 1, L"0", L"-", L"testhost_v3963.exe"},
      {L"WeChat.exe", {ld, create, close}, 0, 1, L"1"},
      {L"QQ.exe", {moveEx, "shell32.dll!ShellExecuteExW"}, 0, 1},
      {L"QQBrowser.exe", {ld, moveEx, "kernel32.dll!GetPrivateProfileStringW"}, 0, 1},
      {L"DingTalk.exe", {"kernel32.dll!MoveFileW", moveEx, "kernel32.dll!CreateProcessW"}, 0, 1},
      {L"fdm.exe", {"kernel32.dll!MoveFileW"}, 0, 1},
      // The set: the file-operation COM monitor, on Windows 6.0 and 6.1 only.
      {L"explorer.exe", {"ntdll.dll!NtCreateFile", "ntdll.dll!NtClose", moveEx}, 1, win10 ? 0 : 1},
      {L"HxTsr.exe", {"ntdll.dll!NtCreateFile", "ntdll.dll!NtClose"}, 1, 0},
      {L"WeChatAppEx.exe", {moveEx}, 0, 1},
      {L"WeChatAppEx.exe", {}, 0, 0, L"0", L"--type=renderer"},
      {L"Outlook.exe", {"kernel32.dll!CopyFileW", "ole32.dll!DoDragDrop", "ole32.dll!OleSetClipboard"}, 1, 0},
      {L"WhatsApp.exe", {"kernel32.dll!CreateFileW"}, 1, 0},
      {L"notepad.exe", {}, 0, 0},
  };
  Probe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.host) + L" " + c.enterprise + L" " + c.switches + L" " +
                                        c.program));
    const std::vector<std::string> lines = probe.Run(L"host " + Quote(probe.Host(c.host, c.program)) + L" " +
                                                     c.enterprise + L" " + c.switches + L" , group , set , hooks");
    std::set<std::string> patched;
    for (const std::string& l : lines)
      if (l.rfind("hook ", 0) == 0) patched.insert(l.substr(5));
    EXPECT_EQ(c.patched, patched);
    EXPECT_EQ("group commits=" + std::to_string(c.groupCommits), Line(lines, "group "));
    EXPECT_EQ("set commits=" + std::to_string(c.setCommits), Line(lines, "set "));
  }
}

// A host whose first install commit fails for a passing reason (another
// thread keeps a transaction open past the begin's wait) reports its set or
// group as pending a retry, and the retry installs every hook with one commit
// per set (counted by the engine, not timed).
TEST(HookSetCommits, AHostWhoseFirstCommitFailsGetsEveryHookFromTheRetry) {
  const std::string moveEx = IsWindows10() ? "kernelbase.dll!MoveFileExW" : "kernel32.dll!MoveFileExW";
  const struct {
    const wchar_t* host;
    const wchar_t* install;
    std::string status;
    std::set<std::string> patched;
  } cases[] = {
      {L"chrome.exe", L"set", "set-status", {moveEx}},
      {L"QQBrowser.exe", L"set", "set-status", {"ntdll.dll!LdrLoadDll", moveEx, "kernel32.dll!GetPrivateProfileStringW"}},
      {L"explorer.exe", L"group", "group-status", {"ntdll.dll!NtCreateFile", "ntdll.dll!NtClose", moveEx}},
  };
  Probe probe;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.host)));
    const std::vector<std::string> lines = probe.Run(L"host " + Quote(probe.Host(c.host, L"testhost.exe")) +
                                                     L" 0 - , hold , " + c.install + L" , release , settle , hooks");
    EXPECT_EQ(c.status + " pending-retry " + std::to_string(ERROR_INVALID_OPERATION), Line(lines, c.status));
    EXPECT_EQ("settle commits=1 pending=0", Line(lines, "settle "));
    std::set<std::string> patched;
    for (const std::string& l : lines)
      if (l.rfind("hook ", 0) == 0) patched.insert(l.substr(5));
    EXPECT_EQ(c.patched, patched);
  }
}

// What the module does in each host of the process table, as the probe's
// "plan" reports it ("@" stands for the module MoveFileExW is patched in;
// TOLMAR_PRINT_PLANS=1 prints the rows as found, after a wanted change).
struct HostPlan {
  const wchar_t* host;
  const char* profile;
  const char* gate;
  const char* moveEx;  // the rename fingerprint of OnMoveFileEx
  const char* move;    // ... of OnMoveFile
  const char* hooks;   // patched exports, sorted, space separated
  int groupCommits, setCommits;
  const char* status;  // what the hook group's and the hook set's installers said
  const wchar_t* enterprise = L"0";
  const wchar_t* switches = L"-";
  const char* hooks10 = nullptr;  // on Windows 10, when it differs
  int setCommits10 = -1;          // ... the same
};

const HostPlan kHostPlans[] = {
    {L"QQ.exe", "tool=7 category=2 ext=- flags=version", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", ".......n.n.....", "...............", "@!MoveFileExW shell32.dll!ShellExecuteExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"WhatsApp.exe", "tool=1005 category=2 ext=- flags=whatsapp", "none result=1 group=4 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "kernel32.dll!CreateFileW", 1, 0, "installed 0, not-this-host 0", L"0", L"-"},
    {L"outlook.exe", "tool=29 category=4 ext=- flags=outlook", "none result=1 group=3 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "kernel32.dll!CopyFileW ole32.dll!DoDragDrop ole32.dll!OleSetClipboard", 1, 0, "installed 0, not-this-host 0", L"0", L"-"},
    {L"HxTsr.exe", "tool=58 category=4 ext=- flags=hxtsr", "none result=1 group=1 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 0, "installed 0, not-this-host 0", L"0", L"-"},
    {L"Vodira64.exe", "tool=37 category=4 ext=- flags=desktop", "always result=1 group=2 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "@!MoveFileExW ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 1, "installed 0, installed 0", L"0", L"-", nullptr, 0},
    {L"explorer.exe", "tool=37 category=4 ext=- flags=explorer", "always result=1 group=2 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "@!MoveFileExW ntdll.dll!NtClose ntdll.dll!NtCreateFile", 1, 1, "installed 0, installed 0", L"0", L"-", nullptr, 0},
    {L"aria2c.exe", "tool=73 category=1 ext=- flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "kernelbase.dll!DeleteFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"wechat.exe", "tool=50 category=2 ext=- flags=version", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "..........n....", "..............n", "kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW ntdll.dll!LdrLoadDll user32.dll!RegisterClassW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"weixin.exe", "tool=50 category=2 ext=- flags=weixin", "always result=1 group=0 slot=1 child-type=0 child-contentproc=0", "..........n....", "..............n", "@!MoveFileExW kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-",
     "@!MoveFileExW kernelbase.dll!CloseHandle kernelbase.dll!CopyFileW kernelbase.dll!CreateFileW"},
    {L"Feishu.exe", "tool=1008 category=2 ext=.larkcache|.drivedownload flags=-", "gated result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnn.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"Maxthon.exe", "tool=33 category=1 ext=.crdownload flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"WeiyunApp.exe", "tool=62 category=1 ext=.wydl flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnn.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"aDrive.exe", "tool=72 category=1 ext=.part flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnnnns........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"eCloud.exe", "tool=75 category=1 ext=.ecdl flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nnnn.n.....n...", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"DingTalk.exe", "tool=1001 category=1 ext=- flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "............n..", "nnnn.n......nn.", "@!MoveFileExW kernel32.dll!CreateProcessW kernel32.dll!MoveFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"quark.exe", "tool=2001 category=1 ext=.qkdownloading|.crdownload flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"browser.exe", "tool=2002 category=1 ext=.~ flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"iexplore.exe", "tool=1 category=1 ext=.partial flags=-", "gated result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnn.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"browser_broker.exe", "tool=49 category=1 ext=.partial flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"2345Explorer.exe", "tool=52 category=1 ext=.crdownload flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"HuaweiBrowser.exe", "tool=71 category=1 ext=.crdownload|.download flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.......n.", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"QQBrowser.exe", "tool=34 category=1 ext=.kqbl|.qbl flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", ".......n.......", "nnnn.n.nn......", "@!MoveFileExW kernel32.dll!GetPrivateProfileStringW ntdll.dll!LdrLoadDll", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"Opera.exe", "tool=28 category=1 ext=.opdownload flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"Qiyu.exe", "tool=54 category=1 ext=.crdownload|.tmp flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"firefox.exe", "tool=18 category=1 ext=.part flags=-", "gated-main result=1 group=0 slot=0 child-type=0 child-contentproc=1", "nsnn..s........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"fdm.exe", "tool=60 category=1 ext=.fdmdownload flags=-", "gated result=1 group=0 slot=0 child-type=0 child-contentproc=0", "...............", "nsn..n.........", "kernel32.dll!MoveFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"antdm.exe", "tool=61 category=1 ext=.partial flags=-", "gated result=1 group=0 slot=0 child-type=0 child-contentproc=0", "...............", "nsn..n.........", "kernel32.dll!MoveFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"Feishu Core.exe", "tool=1008 category=1 ext=.drivedownload flags=-", "gated result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnn.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"msedge.exe", "tool=49 category=1 ext=.crdownload flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"Twinkstar.exe", "tool=70 category=1 ext=.crdownload flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"chrome.exe", "tool=15 category=1 ext=.crdownload flags=-", "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"123pan-service-worker.exe", "tool=77 category=1 ext=- flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "kernelbase.dll!DeleteFileW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"WeChatAppEx.exe", "tool=2003 category=1 ext=.wxdownload flags=appexmain,version", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "nsnn.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"-"},
    {L"notepad.exe", "tool=0 category=0 ext=- flags=-", "none result=1 group=0 slot=0 child-type=0 child-contentproc=0", "...............", "...............", "", 0, 0, "not-this-host 0, not-this-host 0", L"0", L"-"},
    {L"wechat.exe", "tool=50 category=2 ext=- flags=version", "always result=1 group=0 slot=0 child-type=0 child-contentproc=0", "..........n....", "..............n", "kernelbase.dll!CloseHandle kernelbase.dll!CreateFileW ntdll.dll!LdrLoadDll", 0, 1, "not-this-host 0, installed 0", L"1", L"-"},
    {L"WeChatAppEx.exe", "tool=2003 category=1 ext=.wxdownload flags=-", "none result=1 group=0 slot=0 child-type=1 child-contentproc=1", "nsnn.n.........", "...............", "", 0, 0, "not-this-host 0, not-this-host 0", L"0", L"--type=renderer"},
    {L"chrome.exe", "tool=15 category=1 ext=.crdownload flags=-", "none result=1 group=0 slot=0 child-type=1 child-contentproc=0", "ns.n.n.........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"0", L"--type=renderer"},
    {L"firefox.exe", "tool=18 category=1 ext=.part flags=-", "always result=1 group=0 slot=0 child-type=0 child-contentproc=1", "nsnn..s........", "...............", "@!MoveFileExW", 0, 1, "not-this-host 0, installed 0", L"1", L"-contentproc"},
};

std::string PlanHooks(const std::vector<std::string>& lines, bool win10) {
  std::set<std::string> patched;
  const std::string moveEx = win10 ? "kernelbase.dll!MoveFileExW" : "kernel32.dll!MoveFileExW";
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

// Every row of the process table keeps its whole plan: profile, gate, child
// switch, download rules and veto, hook group and hook set.
TEST(HostPlans, EveryRowKeepsItsPlan) {
  const bool win10 = IsWindows10();
  Probe probe;
  std::set<std::wstring> covered;
  for (const HostPlan& want : kHostPlans) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(want.host) + L" " + want.enterprise + L" " + want.switches));
    const std::vector<std::string> lines = probe.Run(L"host " + Quote(probe.Host(want.host)) + L" " + want.enterprise +
                                                     L" " + want.switches + L" , plan , group , set , hooks");
    EXPECT_EQ(want.profile, Tail(lines, "profile "));
    EXPECT_EQ(want.gate, Tail(lines, "gate "));
    EXPECT_EQ(want.moveEx, Tail(lines, "moveex "));
    EXPECT_EQ(want.move, Tail(lines, "move "));
    EXPECT_EQ(win10 && want.hooks10 ? want.hooks10 : want.hooks, PlanHooks(lines, win10));
    EXPECT_EQ("commits=" + std::to_string(want.groupCommits), Tail(lines, "group "));
    const int setCommits = win10 && want.setCommits10 >= 0 ? want.setCommits10 : want.setCommits;
    EXPECT_EQ("commits=" + std::to_string(setCommits), Tail(lines, "set "));
    EXPECT_EQ(want.status, Tail(lines, "group-status ") + ", " + Tail(lines, "set-status "));
    if (getenv("TOLMAR_PRINT_PLANS"))
      printf("    {L\"%ls\", \"%s\", \"%s\", \"%s\", \"%s\", \"%s\", %s, %s, \"%s\", L\"%ls\", L\"%ls\"},\n",
             want.host, Tail(lines, "profile ").c_str(), Tail(lines, "gate ").c_str(), Tail(lines, "moveex ").c_str(),
             Tail(lines, "move ").c_str(), PlanHooks(lines, win10).c_str(), Tail(lines, "group commits=").c_str(),
             Tail(lines, "set commits=").c_str(),
             (Tail(lines, "group-status ") + ", " + Tail(lines, "set-status ")).c_str(), want.enterprise,
             want.switches);
    covered.insert(want.host);
  }
  for (size_t i = 0; i < g_ProcessTableSize; ++i)
    EXPECT_EQ(1u, covered.count(g_ProcessTable[i].ExeName))
        << "no expected plan for " << testing::PrintToString(std::wstring(g_ProcessTable[i].ExeName));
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
  for (const HostPlan& want : kHostPlans) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(want.host) + L" " + want.enterprise + L" " + want.switches));
    std::wstring args = Quote(probe.Host(want.host)) + L" --module-dir " + Quote(moduleDir.path());
    if (wcscmp(want.enterprise, L"1") == 0) args += L" --enterprise";
    if (wcscmp(want.switches, L"-") != 0) args += L" --cmdline " + Quote(want.switches);
    if (win10) args += L" --os win10";
    const std::wstring out = outDir / (std::to_wstring(++run) + L".out");
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.Start(Quote(BinDir() + L"\\tolmar-plan.exe") + L" " + args, out));
    const int code = child.Wait(60000);
    std::vector<std::string> lines;
    for (const std::string& l : testsupport::Lines(testsupport::ReadFileBytes(out)))
      if (l.rfind("hook import table of ", 0) != 0) lines.push_back(l);
    const bool inTable = FindProcessEntry(want.host) != nullptr;
    EXPECT_EQ(inTable ? 0 : 2, code);
    EXPECT_EQ(inTable, Tail(lines, "row ") != "none");
    EXPECT_EQ(win10 ? "win10" : "win7", Tail(lines, "os "));
    EXPECT_EQ(want.profile, Tail(lines, "profile "));
    EXPECT_EQ(want.gate, Tail(lines, "gate "));
    EXPECT_EQ(win10 && want.hooks10 ? want.hooks10 : want.hooks, PlanHooks(lines, win10));
    EXPECT_EQ(want.status, Tail(lines, "group-status ") + ", " + Tail(lines, "set-status "));
    covered.insert(want.host);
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
