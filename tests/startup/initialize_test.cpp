// Initialize in real processes: this program copies itself under host file
// names, and each copy runs the start-up of its host and checks the result.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/test_support.h"
#include "files/download_filter.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "host/drag_out_list.h"
#include "host/global_info.h"
#include "host/ini_settings.h"
#include "base/module.h"
#include "dll/startup.h"
#include "common/registry_guard.h"

namespace {

constexpr char kModeVariable[] = "TOLMAR_STARTUP_CHILD";

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

std::wstring Folder(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }

struct HostRun {
  const char* Mode;
  const wchar_t* ExeName;
  const wchar_t* Arguments;
  DWORD ProcIM;    // value written for the run
  bool Consumer;   // installed as the consumer product (else: enterprise)
};

const HostRun kRuns[] = {
    {"qq_off", L"QQ.exe", L"", 0, true},
    {"qq_enterprise", L"QQ.exe", L"", 0, false},
    {"chrome_main", L"chrome.exe", L"", 1, true},
    {"chrome_child", L"chrome.exe", L" --type=renderer --lang=en", 1, true},
    {"weixin", L"Weixin.exe", L"", 1, true},
    {"explorer", L"explorer.exe", L"", 1, true},
    {"dingtalk", L"DingTalk.exe", L"", 1, true},
    {"unknown", L"notepad.exe", L"", 1, true},
};

// The consumer product's App Paths entry names its folder; a module in that
// folder with the product's marker file belongs to it.
constexpr wchar_t kConsumerAppPath[] =
    L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VornSafe.exe";

DWORD RunCopy(const std::wstring& exe, const std::wstring& arguments, const char* mode) {
  SetEnvironmentVariableA(kModeVariable, mode);
  DWORD code = testsupport::RunAndWait(L"\"" + exe + L"\"" + arguments + L" --gtest_filter=InitializeInHost.*",
                                       120000, Folder(exe));
  SetEnvironmentVariableA(kModeVariable, nullptr);
  return code;
}

TEST(Initialize, RunsTheStartUpOfEachHost) {
  if (getenv(kModeVariable)) GTEST_SKIP();
  testutil::RegistryGuard registry;
  registry.Delete(testutil::kWarder, L"ProcDownload");
  registry.Delete(testutil::kFileAction, L"DownloadTrace");
  for (const HostRun& run : kRuns) {
    testsupport::TempDir dir(L"init");
    const std::wstring exe = (dir / run.ExeName);
    ASSERT_TRUE(CopyFileW(SelfPath().c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((Folder(SelfPath()) + L"\\tolmar_version_3_1_1_4640.dll").c_str(),
                          (dir / L"Vornwarderpro.tpi").c_str(), FALSE));
    ASSERT_TRUE(testsupport::WriteFileBytes((dir / L"wd.ini"),
                                     "[general]\r\nEnable_Hook_WhatsApp=0\r\n"
                                     "[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=*\\TEMP\\*\r\n"));
    registry.SetDword(testutil::kWarder, L"ProcIM", run.ProcIM);
    if (run.Consumer) {
      registry.SetString(kConsumerAppPath, L"Path", dir.path().c_str());
      ASSERT_TRUE(testsupport::WriteFileBytes((dir / L"vornsafe_pro.dat"), "m"));
    } else {
      registry.Delete(kConsumerAppPath, L"Path");
    }
    EXPECT_EQ(0u, RunCopy(exe, run.Arguments, run.Mode)) << run.Mode;
  }
}

// Runs only inside a copy.
TEST(InitializeInHost, Check) {
  const char* env = getenv(kModeVariable);
  if (!env) GTEST_SKIP();
  const std::string mode = env;
  // The program stands in for the module: its folder is the module folder.
  SetModuleHandleSelf(GetModuleHandleW(nullptr));
  const uint32_t first = Initialize();
  EXPECT_EQ(1u, Initialize());  // later calls do nothing and answer 1
  const CGlobalInfo& info = CGlobalInfo::Get();
  EXPECT_EQ(SelfPath(), std::wstring(info.HostImagePath));

  EXPECT_EQ(mode == "qq_enterprise" ? 1u : 0u, info.IsEnterpriseSuite);
  if (mode == "qq_off") {
    EXPECT_EQ(0u, first);
    EXPECT_EQ(7u, info.ToolId);
    EXPECT_EQ(nullptr, g_DownFileFilter);
    EXPECT_EQ(nullptr, GetSharedSectionEvent());
    EXPECT_TRUE(ExcludedFolders().empty());
    EXPECT_EQ(1u, g_IniSwitches.HookWhatsApp);  // the INI was never read
    return;
  }
  EXPECT_EQ(1u, first);
  // Every host that passes the gates reads the INI, builds the path lists and
  // creates the shared-section event.
  EXPECT_EQ(0u, g_IniSwitches.HookWhatsApp);
  EXPECT_EQ(1u, g_IniSwitches.HookHxOutlook);
  EXPECT_FALSE(ExcludedFolders().empty());
  EXPECT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(1u, IsExcludedPath((SelfPath() + L":Zone.Identifier").c_str()));
  ASSERT_NE(nullptr, GetSharedSectionEvent());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(GetSharedSectionEvent(), 0));  // created signalled
  SetEvent(GetSharedSectionEvent());

  const bool hookSet = mode != "chrome_child" && mode != "unknown";  // QQ, WeChat, explorer, DingTalk always
  EXPECT_EQ(hookSet, g_DownFileFilter != nullptr);
  EXPECT_EQ(mode == "explorer", g_FileTracker != nullptr);
  EXPECT_EQ(mode == "weixin", g_WeChatTlsSlot != TLS_OUT_OF_INDEXES);
  // What each step of the start-up said is kept, for every step it took.
  const tag_StartupResults& results = StartupResults();
  EXPECT_EQ(hookSet ? InstallStatus::Installed : InstallStatus::NotRun, results.HookSet.Status);
  EXPECT_EQ(mode == "explorer" ? InstallStatus::Installed : InstallStatus::NotRun, results.HookGroup.Status);
  EXPECT_NE(InstallStatus::NotRun, results.Dlp.Status);
  if (mode == "dingtalk") {
    EXPECT_NE(nullptr, dynamic_cast<CDingTalkDownFileFilter*>(g_DownFileFilter));
  }
  if (mode == "chrome_main") {
    EXPECT_NE(nullptr, dynamic_cast<CDefaultFilter*>(g_DownFileFilter));
  }
}

}  // namespace
