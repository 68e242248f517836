// Reports from real host processes reach the suite's own window and no
// other: windows of the suite's classes that another program opens get
// nothing; a suite window that stops taking messages for a while neither
// holds the host's thread nor loses a report; what is left when the host
// exits reaches a slow suite, each report once.
// The hosts and the suite's programs run under the Windows personality that
// TOLMAR_WINVER names (win7 when unset).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "e2e/e2e_support.h"

using namespace e2e;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

std::wstring Personality() {
  const std::wstring v = Env(L"TOLMAR_WINVER");
  return v.empty() ? L"win7" : v;
}

// The personality for the programs of these tests, while a test runs.
class HostPersonality {
 public:
  HostPersonality() {
    for (const wchar_t* exe : {L"QQ.exe", L"WhatsApp.exe", L"tolmar-console.exe"})
      registry_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + exe).c_str(), L"Version",
                          Personality().c_str());
  }

 private:
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

// Which MoveFileExW a host's hook patched shows the personality it runs in.
std::string PatchedMoveFileEx() {
  return Personality() == L"win7" ? "hook kernel32.dll!MoveFileExW=1" : "hook kernelbase.dll!MoveFileExW=1";
}

// A QQ download: a temporary file renamed to its final name.
std::wstring QqDownload(const World& world, const std::wstring& name) {
  const std::wstring temp = world.Dl(name + L".par.temp"), final = world.Dl(name);
  return L"write " + Q(temp) + L" data , movex " + Q(temp) + L" " + Q(final) + L" 1";
}

// The reported file paths, one entry per report line.
std::multiset<std::string> ReportedFiles(const std::vector<std::string>& lines) {
  std::multiset<std::string> files;
  const std::string key = "{\"key\":\"filepath\",\"type\":102,\"value\":\"";
  for (const std::string& line : lines) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    files.insert(line.substr(at, line.find('"', at) - at));
  }
  return files;
}

std::multiset<std::string> Files(const World& world, const std::vector<std::wstring>& names) {
  std::multiset<std::string> files;
  for (const std::wstring& name : names) files.insert(JsonPath(world.Dl(name)));
  return files;
}

// A window of another program, brought to the front of the windows of its
// class, so that a lookup by class name finds it first.
HWND PlantFirst(const SuiteConsole& planted, const wchar_t* windowClass) {
  HWND window = planted.Window(windowClass);
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return window;
}

TEST(SuiteIdentity, PlantedWindowsOfBothClassesGetNothing) {
  HostPersonality personality;
  World world;
  ASSERT_TRUE(world.ConsoleReady());
  const std::wstring bin = BuildBinDir(), suite = SuiteInstall::Dir();
  struct Case {
    const char* what;
    std::wstring program;
  };
  const Case cases[] = {
      {"unsigned, outside the suite's folder", bin + L"\\tolmar-console.exe"},
      {"signed by the maker, outside the suite's folder", bin + L"\\elsewhere\\tolmar-console.exe"},
      {"unsigned, inside the suite's folder", suite + L"\\unsigned\\tolmar-console.exe"},
      {"signed by a stranger, inside the suite's folder", suite + L"\\stranger\\tolmar-console.exe"},
  };
  // No product around the module: QQ reports to the enterprise window; as
  // the consumer product's, to the monitor window.
  const wchar_t* classes[] = {L"EDRFTRACEMessageWnd", L"QVornWarderClass"};
  int downloads = 0;
  for (const wchar_t* windowClass : classes) {
    if (windowClass == classes[1]) world.MakeConsumerProduct();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + Utf8(windowClass));
      TempDir dir(L"planted");
      SuiteConsole planted;
      ASSERT_TRUE(planted.Start(dir, 1000, 120, L"", c.program, false));
      ASSERT_EQ(PlantFirst(planted, windowClass), FindWindowW(windowClass, nullptr));
      const std::wstring name = L"p" + std::to_wstring(++downloads) + L".doc";
      // The host lives until its sender has checked the windows of both
      // classes (four signature checks, slow on a loaded machine): what a
      // host that ends during its first check had to send is not sent.
      HostRun run = world.Run(L"QQ.exe", L"hooks , " + QqDownload(world, name) + L" , sleep 3000");
      EXPECT_EQ(0, run.exitCode);
      EXPECT_TRUE(std::find(run.host.begin(), run.host.end(), PatchedMoveFileEx()) != run.host.end())
          << testing::PrintToString(run.host);
      ASSERT_EQ(1u, run.reports.size());
      EXPECT_TRUE(Contains(run.reports[0], "\"class\":\"" + Utf8(windowClass) + "\"")) << run.reports[0];
      EXPECT_EQ(Files(world, {name}), ReportedFiles(run.reports));
      EXPECT_TRUE(planted.Lines().empty()) << planted.Lines().front();
    }
  }
}

// The longest time the host's thread spent between two of its ticks.
DWORD LongestTick(const std::vector<std::string>& host) {
  DWORD longest = 0, last = 0;
  bool open = false;
  for (const std::string& line : host) {
    if (line.compare(0, 5, "tick ") != 0) continue;
    DWORD now = strtoul(line.c_str() + 5, nullptr, 10);
    if (open) longest = std::max(longest, now - last);
    last = now;
    open = !open;
  }
  return longest;
}

// The suite's window stops taking messages after the first report, for 8 s
// and for 30 s, while the host goes on finishing downloads for longer.
TEST(SuiteStall, NoReportIsLostAndTheHostIsNotHeld) {
  struct Case {
    DWORD stallMs;
    int downloads;
    DWORD pauseMs;
  };
  HostPersonality personality;
  for (const Case& c : {Case{8000, 20, 500}, Case{30000, 20, 1700}}) {
    SCOPED_TRACE(c.stallMs);
    World world(L"--stall-after 1 --stall-ms " + std::to_wstring(c.stallMs));
    ASSERT_TRUE(world.ConsoleReady());
    std::vector<std::wstring> names = {L"first.doc"};
    std::wstring ops = QqDownload(world, names[0]) + L" , sleep 300";
    for (int i = 0; i < c.downloads; ++i) {
      names.push_back(L"s" + std::to_wstring(i) + L".doc");
      ops += L" , tick , " + QqDownload(world, names.back()) + L" , tick , sleep " + std::to_wstring(c.pauseMs);
    }
    HostRun run = world.Run(L"QQ.exe", ops);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_TRUE(std::find(run.reports.begin(), run.reports.end(), "{\"stall\":\"end\"}") != run.reports.end());
    EXPECT_EQ(Files(world, names), ReportedFiles(run.reports));
    // A send that waited for the stalled window took 1 s on this thread.
    EXPECT_LT(LongestTick(run.host), 500u);
  }
}

// WhatsApp marks 100 downloads with zone streams and exits at once; the
// suite takes 50 ms per message. Every report arrives, each once.
TEST(SuiteExit, PendingReportsReachASlowSuiteOnce) {
  HostPersonality personality;
  World world(L"--slow 50");
  ASSERT_TRUE(world.ConsoleReady());
  const std::wstring whatsapp = world.HostCopy(L"WhatsApp.exe");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::wstring> names;
    std::wstring ops;
    for (int i = 0; i < 100; ++i) {
      names.push_back(L"z" + std::to_wstring(round) + L"_" + std::to_wstring(i) + L".pdf");
      ops += (i ? L" , write " : L"write ") + Q(world.Dl(names.back() + L":Zone.Identifier")) + L" z";
    }
    HostRun run = world.RunProgram(whatsapp, ops, true);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(Files(world, names), ReportedFiles(run.reports));
  }
}

}  // namespace
