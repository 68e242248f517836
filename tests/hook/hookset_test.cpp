// Every host row's hook group and hook set, installed as the start-up does
// in a child process (hookset_probe) that takes the host's profile through
// the profile's seam: the hooks that go in, and one commit for each hook
// set that has any (counted by the engine, not timed).
#include <windows.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "common/test_support.h"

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

// The DLP rows of every client: one commit, and every exported-function row
// the client has goes in (the file dialog's COM rows depend on the
// registered dialog server and are left to the DLP tests).
TEST(HookSetCommits, EachDlpClientGetsItsRowsWithOneCommit) {
  struct Case {
    unsigned code;
    const char* rows;  // rows 0-9, '1' installed, 'c' a COM row (not checked)
  };
  const Case cases[] = {
      {1, "11100c1100"},  {2, "1001101100"}, {3, "01100c1100"}, {4, "10011c1100"}, {6, "10011c11c0"},
      {7, "11111011c0"},  {8, "11101011c0"}, {9, "11111c1100"}, {10, "11111011c1"}, {13, "10011011c0"},
  };
  Probe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::vector<std::string> lines =
        probe.Run(L"host " + Quote(probe.Host(L"QQ.exe", L"testhost.exe")) + L" 0 - , dlp " + std::to_wstring(c.code));
    const std::string line = Line(lines, "dlp ");
    ASSERT_EQ(0u, line.rfind("dlp commits=1 attached=", 0)) << line;
    const std::string attached = line.substr(line.find('=', 12) + 1);
    ASSERT_EQ(19u, attached.size()) << line;
    for (size_t row = 0; row < 10; ++row) {
      if (c.rows[row] == 'c') continue;
      EXPECT_EQ(c.rows[row], attached[row * 2]) << "row " << row;
    }
  }
}

}  // namespace
