#include "dll/startup.h"

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "host/ini_settings.h"
#include "base/os_version.h"
#include "common/registry_guard.h"

namespace {

using testutil::kFileAction;
using testutil::kWarder;
using testutil::kWarder32;

// A module folder, optionally holding a "Vornwarderpro.tpi" of a version.
class ModuleFolder {
 public:
  explicit ModuleFolder(const wchar_t* fixtureDll) : dir_(L"startup") {
    if (fixtureDll)
      CopyFileW((testsupport::BinDir() + L"\\" + fixtureDll).c_str(), (dir_ / L"Vornwarderpro.tpi").c_str(), FALSE);
  }
  std::wstring ModulePath() const { return (dir_ / L"Tolmar64.dll"); }

 private:
  testsupport::TempDir dir_;
};

constexpr const wchar_t* kNewEnough = L"tolmar_version_3_1_1_4640.dll";
constexpr const wchar_t* kTooOld = L"tolmar_version_3_1_1_4639.dll";
constexpr const wchar_t* kNewer = L"tolmar_version_3_2_0_0.dll";

tag_StartupPlan Plan(const wchar_t* host, const std::wstring& modulePath, const wchar_t* commandLine = L"host.exe",
                     uint32_t enterprise = 0) {
  tag_HostIdentity id{host, modulePath.c_str(), commandLine};
  return PlanStartupFor(id, enterprise);
}

class StartupPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    registry_.Delete(kWarder, L"ProcIM");
    registry_.Delete(kWarder, L"ProcDownload");
    registry_.Delete(kFileAction, L"DownloadTrace");
  }
  testutil::RegistryGuard registry_;
};

TEST_F(StartupPlanTest, SwitchDefaultsAndValues) {
  registry_.Delete(kWarder, L"IMUrlProc");
  registry_.Delete(kWarder32, L"dl_ChkRemoveDriver");
  registry_.Delete(kWarder32, L"dl_ChkNetShare");
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::ProcIM));
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::ProcDownload));
  EXPECT_EQ(0u, ReadSuiteSwitch(SuiteSwitch::DownloadTrace));
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::IMUrlProc));
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::ChkRemoveDriver));
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::ChkNetShare));
  registry_.SetDword(kWarder32, L"dl_ChkNetShare", 7);
  registry_.SetDword(kFileAction, L"DownloadTrace", 1);
  EXPECT_EQ(7u, ReadSuiteSwitch(SuiteSwitch::ChkNetShare));
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::DownloadTrace));
  // A value of another shape keeps the default.
  registry_.SetString(kWarder, L"ProcIM", L"0");
  EXPECT_EQ(1u, ReadSuiteSwitch(SuiteSwitch::ProcIM));
}

// Milliseconds until the reader's value of the switch is `want` (at most
// `limitMs`; more means it never was).
DWORD MsUntilSwitchIs(SuiteSwitch which, uint32_t want, DWORD limitMs) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    const DWORD ms = static_cast<DWORD>(GetTickCount64() - start);
    if (SuiteSwitchValue(which) == want) return ms;
    if (ms > limitMs) return ms;
    Sleep(5);
  }
}

// The reader keeps each switch in memory and follows a change of the
// registry within a second: a value set, changed and deleted (its default
// again), a value of another shape; after the stop, its thread is gone and
// the registry is read again.
TEST_F(StartupPlanTest, SwitchReaderFollowsTheRegistryWithinASecond) {
  struct Case {
    SuiteSwitch which;
    const wchar_t* key;
    const wchar_t* value;
    uint32_t set;
    uint32_t byDefault;
  };
  const Case cases[] = {
      {SuiteSwitch::IMUrlProc, kWarder, L"IMUrlProc", 0, 1},
      {SuiteSwitch::ChkRemoveDriver, kWarder32, L"dl_ChkRemoveDriver", 0, 1},
      {SuiteSwitch::ChkNetShare, kWarder32, L"dl_ChkNetShare", 7, 1},
      {SuiteSwitch::DownloadTrace, kFileAction, L"DownloadTrace", 1, 0},
  };
  for (const Case& c : cases) registry_.Delete(c.key, c.value);
  ASSERT_TRUE(StartSuiteSwitchReader());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.value)));
    EXPECT_EQ(c.byDefault, SuiteSwitchValue(c.which));
    registry_.SetDword(c.key, c.value, c.set);
    EXPECT_GE(1000u, MsUntilSwitchIs(c.which, c.set, 1000));
    registry_.SetDword(c.key, c.value, c.set + 2);
    EXPECT_GE(1000u, MsUntilSwitchIs(c.which, c.set + 2, 1000));
    registry_.SetString(c.key, c.value, L"0");
    EXPECT_GE(1000u, MsUntilSwitchIs(c.which, c.byDefault, 1000));
    registry_.SetDword(c.key, c.value, c.set);
    EXPECT_GE(1000u, MsUntilSwitchIs(c.which, c.set, 1000));
    registry_.Delete(c.key, c.value);
    EXPECT_GE(1000u, MsUntilSwitchIs(c.which, c.byDefault, 1000));
  }
  EXPECT_TRUE(StopSuiteSwitchReader(2000));
  registry_.SetDword(kWarder, L"IMUrlProc", 0);
  EXPECT_EQ(0u, SuiteSwitchValue(SuiteSwitch::IMUrlProc));
}

TEST_F(StartupPlanTest, GatesByHostCategory) {
  ModuleFolder module(kNewEnough);
  const std::wstring m = module.ModulePath();

  registry_.SetDword(kWarder, L"ProcIM", 0);
  tag_StartupPlan qq = Plan(L"C:\\x\\QQ.exe", m);
  EXPECT_EQ(0u, qq.Result);
  EXPECT_EQ(kReadProcIM, qq.GateReads);
  EXPECT_FALSE(qq.InstallHookSet);
  // Other hosts do not look at ProcIM.
  EXPECT_EQ(1u, Plan(L"C:\\x\\chrome.exe", m).Result);
  // The enterprise product reads no gate and no version file.
  tag_StartupPlan enterprise = Plan(L"C:\\x\\QQ.exe", m, L"qq", 1);
  EXPECT_EQ(1u, enterprise.Result);
  EXPECT_EQ(0u, enterprise.GateReads);
  EXPECT_FALSE(enterprise.ReadVersionGate);
  EXPECT_TRUE(enterprise.InstallHookSet);
  registry_.SetDword(kWarder, L"ProcIM", 1);
  EXPECT_EQ(1u, Plan(L"C:\\x\\QQ.exe", m).Result);

  registry_.SetDword(kWarder, L"ProcDownload", 0);
  tag_StartupPlan off = Plan(L"C:\\x\\explorer.exe", m);
  EXPECT_EQ(0u, off.Result);
  EXPECT_EQ(kReadProcDownload | kReadDownloadTrace, off.GateReads);
  EXPECT_EQ(0u, Plan(L"C:\\x\\notepad.exe", m).Result);  // category 0 takes the download gate
  EXPECT_EQ(1u, Plan(L"C:\\x\\QQ.exe", m).Result);
  registry_.SetDword(kFileAction, L"DownloadTrace", 1);
  tag_StartupPlan traced = Plan(L"C:\\x\\explorer.exe", m);
  EXPECT_EQ(1u, traced.Result);
  EXPECT_EQ(StartupHookGroup::Explorer, traced.HookGroup);
  EXPECT_TRUE(traced.InstallHookSet);
  EXPECT_EQ(1u, Plan(L"C:\\x\\explorer.exe", m, L"x", 1).Result);
}

struct HostCase {
  const wchar_t* Host;
  const wchar_t* CommandLine;
  const wchar_t* VersionFile;  // fixture copied to Vornwarderpro.tpi, or null
  uint32_t Enterprise;
  bool HookSet;
  bool ReadsVersion;
  StartupHookGroup Group;
  bool WeChatSlot;
};

const wchar_t kChromeMain[] = L"\"C:\\x\\chrome.exe\" --flag-switches-begin";
const wchar_t kChromeChild[] = L"\"C:\\x\\chrome.exe\" --type=renderer --field-trial-handle=1";

const HostCase kHostCases[] = {
    // hosts that get the hook set whatever the version file says
    {L"C:\\x\\QQ.exe", L"qq", nullptr, 0, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\DingTalk.exe", L"d", nullptr, 0, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\aria2c.exe", L"a", nullptr, 0, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\Weixin.exe", L"w", nullptr, 0, true, false, StartupHookGroup::None, true},
    {L"C:\\x\\WeChat.exe", L"w", nullptr, 0, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\explorer.exe", L"e", nullptr, 0, true, false, StartupHookGroup::Explorer, false},
    {L"C:\\x\\Vodira64.exe", L"v", nullptr, 0, true, false, StartupHookGroup::Explorer, false},
    {L"C:\\x\\WeChatAppEx.exe", L"appex", nullptr, 0, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\WeChatAppEx.exe", L"appex --type=gpu", kNewEnough, 0, false, true, StartupHookGroup::None, false},
    // browsers: version gate, then only the main process
    {L"C:\\x\\chrome.exe", kChromeMain, nullptr, 0, false, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeMain, kTooOld, 0, false, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeMain, kNewEnough, 0, true, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeMain, kNewer, 0, true, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeChild, kNewEnough, 0, false, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", L"\"C:\\x\\chrome.exe\" --TYPE=gpu-process", kNewEnough, 0, false, true,
     StartupHookGroup::None, false},
    {L"C:\\x\\msedge.exe", kChromeChild, kNewEnough, 0, false, true, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeMain, nullptr, 1, true, false, StartupHookGroup::None, false},
    {L"C:\\x\\chrome.exe", kChromeChild, nullptr, 1, false, false, StartupHookGroup::None, false},
    {L"C:\\x\\firefox.exe", L"firefox.exe -new-tab", kNewEnough, 0, true, true, StartupHookGroup::None, false},
    {L"C:\\x\\firefox.exe", L"firefox.exe -contentproc -isForBrowser", kNewEnough, 0, false, true,
     StartupHookGroup::None, false},
    {L"C:\\x\\fdm.exe", L"fdm", kNewEnough, 0, true, true, StartupHookGroup::None, false},
    {L"C:\\x\\fdm.exe", L"fdm", kTooOld, 0, false, true, StartupHookGroup::None, false},
    {L"C:\\x\\Feishu.exe", L"f", kNewEnough, 0, true, true, StartupHookGroup::None, false},
    // hosts with a hook group but no hook set
    {L"C:\\x\\HxTsr.exe", L"h", kNewEnough, 0, false, true, StartupHookGroup::HxOutlook, false},
    {L"C:\\x\\outlook.exe", L"o", kNewEnough, 0, false, true, StartupHookGroup::OutlookX64, false},
    {L"C:\\x\\WhatsApp.exe", L"w", kNewEnough, 0, false, true, StartupHookGroup::WhatsApp, false},
    // a host outside the table
    {L"C:\\x\\notepad.exe", L"n", kNewEnough, 0, false, true, StartupHookGroup::None, false},
};

TEST_F(StartupPlanTest, HookSetAndGroupByHost) {
  for (const HostCase& c : kHostCases) {
    ModuleFolder module(c.VersionFile);
    tag_StartupPlan plan = Plan(c.Host, module.ModulePath(), c.CommandLine, c.Enterprise);
    std::string what = testing::PrintToString(std::wstring(c.Host)) + " " +
                       testing::PrintToString(std::wstring(c.CommandLine)) +
                       (c.VersionFile ? " with version file" : "");
    EXPECT_EQ(1u, plan.Result) << what;
    EXPECT_EQ(c.HookSet, plan.InstallHookSet) << what;
    EXPECT_EQ(c.ReadsVersion, plan.ReadVersionGate) << what;
    EXPECT_EQ(c.Group, plan.HookGroup) << what;
    EXPECT_EQ(c.WeChatSlot, plan.AllocateWeChatSlot) << what;
  }
}

TEST(VersionGate, FixtureVersions) {
  ModuleFolder none(nullptr), old(kTooOld), exact(kNewEnough), newer(kNewer);
  auto dir = [](const ModuleFolder& f) {
    std::wstring p = f.ModulePath();
    return p.substr(0, p.rfind(L'\\'));
  };
  EXPECT_FALSE(VersionGatePasses(dir(none).c_str()));
  EXPECT_FALSE(VersionGatePasses(dir(old).c_str()));
  EXPECT_TRUE(VersionGatePasses(dir(exact).c_str()));
  EXPECT_TRUE(VersionGatePasses(dir(newer).c_str()));
  EXPECT_FALSE(VersionGatePasses(nullptr));
  EXPECT_FALSE(VersionGatePasses(L""));
  EXPECT_FALSE(VersionGatePasses(std::wstring(400, L'a').c_str()));
}

// [general] of wd.ini.
class GeneralSectionTest : public testing::Test {
 protected:
  bool Read(const std::string& content, tag_IniSwitches& switches) {
    EXPECT_TRUE(testsupport::WriteFileBytes(ini_, content));
    return ReadGeneralSection(ini_.c_str(), switches) != 0;
  }
  testsupport::TempDir dir_{L"general"};
  std::wstring ini_ = (dir_ / L"wd.ini");
};

TEST_F(GeneralSectionTest, KeysAndValues) {
  tag_IniSwitches s;
  ASSERT_TRUE(Read("[general]\r\nEnable_Hook_WhatsApp=0\r\nenable_hook_hxoutlook= 0\r\n"
                   "ENABLE_WXUL=off\r\nenable_hook_outlookx64=7\r\nother=0\r\n"
                   "[DownloadRule]\r\nenable_hook_explorer_dragdrop=0\r\n",
                   s));
  EXPECT_EQ(0u, s.HookWhatsApp);
  EXPECT_EQ(0u, s.HookHxOutlook);
  EXPECT_EQ(0u, s.WeChatWindowHook);
  EXPECT_EQ(1u, s.HookOutlookX64);
  EXPECT_EQ(1u, s.HookExplorerDrag);

  // A later file can switch them on again.
  ASSERT_TRUE(Read("[general]\r\nenable_hook_whatsapp=1\r\n", s));
  EXPECT_EQ(1u, s.HookWhatsApp);
}

TEST_F(GeneralSectionTest, MissingOrGarbageFilesKeepTheDefaults) {
  tag_IniSwitches s;
  EXPECT_TRUE(ReadGeneralSection((dir_ / L"none.ini").c_str(), s));
  std::string garbage("\xff\xfe\x00\x01[general\r\n=0\r\nenable_wxul\r\n\x00\x00==\r\n", 40);
  EXPECT_TRUE(Read(garbage, s));
  EXPECT_TRUE(Read("[general]\r\n=enable_wxul=0\r\nenable_wxul\r\n", s));
  const tag_IniSwitches defaults;
  EXPECT_EQ(0, memcmp(&defaults, &s, sizeof(s)));
}

TEST_F(GeneralSectionTest, LongSectionsGrowTheBuffer) {
  std::string filler;
  for (int i = 0; filler.size() < 5000; ++i) filler += "filler" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
  tag_IniSwitches s;
  ASSERT_TRUE(Read("[general]\r\n" + filler + "enable_wxul=0\r\n", s));
  EXPECT_EQ(0u, s.WeChatWindowHook);

  // Just over the first buffer: 1023 characters of entries.
  std::string edge = "a=" + std::string(1012, 'x') + "\r\nenable_wxul=0\r\n";
  tag_IniSwitches t;
  ASSERT_TRUE(Read("[general]\r\n" + edge, t));
  EXPECT_EQ(0u, t.WeChatWindowHook);

  // A section that needs 32767 characters or more is not read at all.
  std::string huge;
  for (int i = 0; huge.size() < 40000; ++i) huge += "k" + std::to_string(i) + "=" + std::string(60, 'v') + "\r\n";
  tag_IniSwitches u;
  EXPECT_FALSE(Read("[general]\r\nenable_wxul=0\r\n" + huge, u));
  EXPECT_EQ(1u, u.WeChatWindowHook);
}

TEST(GeneralEntries, WalkStaysInsideTheGivenLength) {
  tag_IniSwitches s;
  const wchar_t section[] = L"enable_wxul=0\0=x\0novalue\0enable_hook_whatsapp=0\0\0";
  ApplyGeneralEntries(section, 14, s);  // only the first entry
  EXPECT_EQ(0u, s.WeChatWindowHook);
  EXPECT_EQ(1u, s.HookWhatsApp);
  ApplyGeneralEntries(section, sizeof(section) / sizeof(wchar_t) - 1, s);
  EXPECT_EQ(0u, s.HookWhatsApp);
  // No terminator within the length: the entry is cut there.
  const wchar_t unterminated[] = {L'e', L'n', L'a', L'b', L'l', L'e', L'_', L'w', L'x', L'u', L'l', L'=', L'1'};
  ApplyGeneralEntries(unterminated, 13, s);
  EXPECT_EQ(1u, s.WeChatWindowHook);
  ApplyGeneralEntries(nullptr, 10, s);
}

TEST(WdIniPath, BuiltBesideTheModule) {
  wchar_t path[MAX_PATH + 1];
  ASSERT_TRUE(BuildWdIniPath(L"C:\\suite\\bin", path));
  EXPECT_STREQ(L"C:\\suite\\bin\\wd.ini", path);
  EXPECT_FALSE(BuildWdIniPath(nullptr, path));
  EXPECT_FALSE(BuildWdIniPath(L"", path));
  EXPECT_FALSE(BuildWdIniPath(std::wstring(400, L'a').c_str(), path));
}

TEST(OsVersionFlags, VersionBitsByMajorAndMinor) {
  const struct {
    bool known;
    DWORD major, minor;
    uint32_t bits;
  } cases[] = {
      {true, 5, 1, kOs5x},    {true, 5, 2, kOs5x},    {true, 6, 0, kOs6061}, {true, 6, 1, kOs6061},
      {true, 6, 2, kOs6263},  {true, 6, 3, kOs6263},  {true, 6, 4, 0},       {true, 6, 9, 0},
      {true, 10, 0, kOs10},   {true, 4, 0, kOsOther}, {true, 11, 0, kOsOther}, {false, 10, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.bits, OsVersionBits(c.known, c.major, c.minor)) << c.major << "." << c.minor << " " << c.known;
  // The process's own flags: Wine reports 6.1 by default, on a 64-bit processor.
  EXPECT_EQ(kOs64BitCpu, g_OsVersionFlags & kOs64BitCpu);
  EXPECT_EQ(1, __builtin_popcount(g_OsVersionFlags & ~kOs64BitCpu));
}

}  // namespace
