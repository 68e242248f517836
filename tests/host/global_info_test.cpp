#include <gtest/gtest.h>

#include <string>

#include "common/registry_guard.h"
#include "common/test_support.h"
#include "base/file_version.h"
#include "host/global_info.h"
#include "host/product_type.h"

using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

CGlobalInfo Profile(const std::wstring& host, const wchar_t* commandLine = L"app.exe", uint32_t enterprise = 0) {
  CGlobalInfo info;
  tag_HostIdentity id{host.c_str(), L"C:\\Program Files\\Vorn\\Safe\\Tolmar64.dll", commandLine};
  info.InitFrom(id, enterprise);
  return info;
}

struct HostCase {
  const wchar_t* exe;
  uint32_t toolId, category;
  const wchar_t* extensions;
};

TEST(GlobalInfo, TableRowsGiveToolIdCategoryAndExtensions) {
  const HostCase cases[] = {
      {L"QQ.exe", 7, 2, nullptr},
      {L"EXPLORER.EXE", 37, 4, nullptr},
      {L"Vodira64.exe", 37, 4, nullptr},
      {L"chrome.exe", 15, 1, L".crdownload"},
      {L"Feishu.exe", 1008, 2, L".larkcache|.drivedownload"},
      {L"Feishu Core.exe", 1008, 1, L".drivedownload"},
      {L"firefox.exe", 18, 1, L".part"},
      {L"msedge.exe", 49, 1, L".crdownload"},
      {L"123pan-service-worker.exe", 77, 1, nullptr},
      {L"WeChatAppEx.exe", 2003, 1, L".wxdownload"},
      {L"notepad.exe", 0, 0, nullptr},
  };
  for (const HostCase& c : cases) {
    CGlobalInfo info = Profile(std::wstring(L"C:\\Apps\\") + c.exe);
    EXPECT_EQ(c.toolId, info.ToolId) << c.exe;
    EXPECT_EQ(c.category, info.HostCategory) << c.exe;
    if (c.extensions)
      EXPECT_STREQ(c.extensions, info.TempExtensions) << c.exe;
    else
      EXPECT_EQ(nullptr, info.TempExtensions) << c.exe;
  }
}

TEST(GlobalInfo, HostFlagsAndPaths) {
  CGlobalInfo explorer = Profile(L"C:\\Windows\\EXPLORER.EXE");
  EXPECT_TRUE(explorer.HostHas(kHostExplorer));
  EXPECT_FALSE(explorer.HostHas(kHostDesktopTool));
  CGlobalInfo tool = Profile(L"C:\\S\\Vodira64.exe");
  EXPECT_TRUE(tool.HostHas(kHostDesktopTool));
  EXPECT_FALSE(tool.HostHas(kHostExplorer));
  EXPECT_TRUE(Profile(L"C:\\x\\hxtsr.exe").HostHas(kHostHxTsr));
  EXPECT_TRUE(Profile(L"C:\\x\\Outlook.exe").HostHas(kHostOutlook));
  EXPECT_TRUE(Profile(L"C:\\x\\WhatsApp.exe").HostHas(kHostWhatsApp));

  CGlobalInfo other = Profile(L"C:\\Tools\\notepad.exe", L"notepad.exe", 1);
  EXPECT_STREQ(L"C:\\Tools\\notepad.exe", other.HostImagePath);
  EXPECT_STREQ(L"C:\\Program Files\\Vorn\\Safe", other.ModuleDir);
  EXPECT_EQ(1u, other.IsEnterpriseSuite);
  EXPECT_EQ(0u, other.ToolId + other.HostCategory + other.Row().Flags + other.IsAppExMain + other.FileVersionMS +
                    other.FileVersionLS);
}

TEST(GlobalInfo, FileVersionIsReadForQqAndWechatButNotWeixin) {
  // Any file with a version resource serves as the host executable.
  TempDir dir(L"ver");
  std::wstring dll = testsupport::BinDir() + L"\\Tolmar64.dll";
  uint32_t ms = 0, ls = 0;
  ASSERT_TRUE(ReadFileVersion(dll.c_str(), &ms, &ls));
  for (const wchar_t* name : {L"QQ.exe", L"wechat.exe", L"weixin.exe"})
    ASSERT_TRUE(CopyFileW(dll.c_str(), (dir / name).c_str(), FALSE));

  CGlobalInfo qq = Profile(dir / L"QQ.exe");
  EXPECT_EQ(ms, qq.FileVersionMS);
  EXPECT_EQ(ls, qq.FileVersionLS);
  CGlobalInfo wechat = Profile(dir / L"wechat.exe");
  EXPECT_EQ(50u, wechat.ToolId);
  EXPECT_EQ(ms, wechat.FileVersionMS);
  EXPECT_FALSE(wechat.HostHas(kHostWeixin));
  CGlobalInfo weixin = Profile(dir / L"weixin.exe");
  EXPECT_EQ(50u, weixin.ToolId);
  EXPECT_TRUE(weixin.HostHas(kHostWeixin));
  EXPECT_EQ(0u, weixin.FileVersionMS);

  std::wstring missing = dir / L"none.exe";
  EXPECT_FALSE(ReadFileVersion(missing.c_str(), &ms, &ls));
}

TEST(GlobalInfo, AppExMainProcessVersusChild) {
  CGlobalInfo main = Profile(L"C:\\W\\WeChatAppEx.exe", L"WeChatAppEx.exe --log");
  EXPECT_EQ(1u, main.IsAppExMain);
  CGlobalInfo child = Profile(L"C:\\W\\WeChatAppEx.exe", L"WeChatAppEx.exe --TYPE=renderer");
  EXPECT_EQ(2003u, child.ToolId);
  EXPECT_EQ(0u, child.IsAppExMain);
  EXPECT_EQ(0u, child.FileVersionMS);
}

TEST(GlobalInfo, BrowserChildProcesses) {
  auto Row = [](const wchar_t* name) { return FindProcessEntry(name); };
  struct Case {
    const tag_ProcessEntry* row;
    const wchar_t* cmd;
    uint32_t appExMain;
    bool child;
  };
  const Case cases[] = {
      {Row(L"chrome.exe"), L"chrome.exe --type=renderer", 0, true},
      {Row(L"chrome.exe"), L"chrome.exe --Type=gpu", 0, true},
      {Row(L"chrome.exe"), L"chrome.exe", 0, false},
      {Row(L"msedge.exe"), L"msedge.exe --type=utility", 0, true},
      {Row(L"firefox.exe"), L"firefox.exe -contentproc 12", 0, true},
      {&g_TorBrowserEntry, L"firefox.exe -CONTENTPROC x", 0, true},
      {Row(L"firefox.exe"), L"firefox.exe -contentproc", 0, false},
      {Row(L"WeChatAppEx.exe"), L"x", 0, true},
      {Row(L"WeChatAppEx.exe"), L"x", 1, false},
      {Row(L"QQ.exe"), L"QQ.exe --type=renderer", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.child, IsBrowserChildProcess(*c.row, c.cmd, c.appExMain)) << c.cmd;
}

TEST(GlobalInfo, TorBrowserIsToldApartFromFirefox) {
  TempDir dir(L"tor");
  std::wstring host = dir / L"firefox.exe";
  // Plain Firefox: no channel file.
  EXPECT_EQ(18u, Profile(host).ToolId);

  WriteFileBytes(dir / L"update-settings.ini", "[Settings]\r\nACCEPTED_MAR_CHANNEL_IDS=torbrowser-torproject-release\r\n");
  EXPECT_EQ(2004u, Profile(host).ToolId);

  // A release channel of Firefox, but application.ini says Tor Browser.
  WriteFileBytes(dir / L"update-settings.ini", "[Settings]\r\nACCEPTED_MAR_CHANNEL_IDS=firefox-mozilla-release\r\n");
  std::string app =
      "[App]\r\nName=Firefox\r\nRemotingName=Tor Browser\r\nCodeName=Tor Browser\r\n"
      "SourceRepository=https://example.org/tor-browser\r\n";
  WriteFileBytes(dir / L"application.ini", app);
  EXPECT_EQ(2004u, Profile(host).ToolId);
  WriteFileBytes(dir / L"application.ini", "[App]\r\nName=Firefox\r\nRemotingName=firefox\r\n");
  EXPECT_EQ(18u, Profile(host).ToolId);

}

// The name of the channel file is put in place of "firefox.exe" inside a
// 260-character buffer. With 20 characters left it fits with its terminator;
// with 19 it would come out cut to "update-settings.in", so the host is not
// tested at all: a file of that cut name must not make it Tor Browser.
TEST(GlobalInfo, TorBrowserTestNeedsRoomForTheChannelFileName) {
  TempDir dir(L"tor");
  const std::string channel = "[Settings]\r\nACCEPTED_MAR_CHANNEL_IDS=torbrowser-torproject-release\r\n";
  const struct {
    size_t room;  // characters of the buffer after the last backslash
    const wchar_t* file;
    BOOL expected;
  } cases[] = {{20, L"update-settings.ini", TRUE}, {19, L"update-settings.in", FALSE}};
  for (const auto& c : cases) {
    std::wstring folder = dir.path() + L"\\";
    folder += std::wstring(260 - c.room - 1 - folder.size(), L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << c.room;
    ASSERT_TRUE(WriteFileBytes(folder + L"\\" + c.file, channel)) << c.room;
    const std::wstring host = folder + L"\\firefox.exe";
    ASSERT_EQ(260 - c.room, host.rfind(L'\\') + 1);
    EXPECT_EQ(c.expected, IsTorBrowser(host.c_str())) << c.room;
  }
}

// App Paths entries for the suite's products, restored afterwards.
class AppPaths {
 public:
  void Set(const wchar_t* exe, const std::wstring& folder) {
    std::wstring key = std::wstring(L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    registry_.SetString(key.c_str(), L"Path", folder.c_str());
  }

 private:
  testutil::RegistryGuard registry_;
};

void Marker(const TempDir& dir, int m) { WriteFileBytes(dir / kSuiteProducts.Markers[m], "m"); }

TEST(ProductProbes, ConsumerMarkersDecideTheBits) {
  TempDir folder(L"prod"), second(L"prod2");
  AppPaths paths;
  paths.Set(kSuiteProducts.ConsumerExe, folder.path());  // no trailing backslash: one is added
  paths.Set(kSuiteProducts.SecondConsumerExe, second.path() + L"\\");
  std::wstring inside = folder / L"Tolmar64.dll";
  std::wstring outside = L"C:\\elsewhere\\Tolmar64.dll";

  EXPECT_EQ(0u, ProbeConsumerProductAt(outside.c_str()));
  EXPECT_EQ(0u, ProbeConsumerProductAt(inside.c_str()));  // no M6
  Marker(folder, 6);
  EXPECT_EQ(0x10u, ProbeConsumerProductAt(inside.c_str()));
  Marker(folder, 7);
  EXPECT_EQ(0x6u, ProbeConsumerProductAt(inside.c_str()));
  Marker(second, 8);
  EXPECT_EQ(0xAu, ProbeConsumerProductAt(inside.c_str()));
  Marker(folder, 2);
  EXPECT_EQ(0x1u, ProbeConsumerProductAt(inside.c_str()));
  Marker(folder, 4);
  Marker(folder, 5);
  Marker(folder, 3);
  EXPECT_EQ(0xA0u, ProbeConsumerProductAt(inside.c_str()));
  Marker(folder, 1);
  EXPECT_EQ(0x2000u, ProbeConsumerProductAt(inside.c_str()));
}

TEST(ProductProbes, EnterpriseProbeAlwaysCarriesTheEnterpriseBit) {
  TempDir ext(L"ext"), ent(L"ent");
  AppPaths paths;
  EXPECT_EQ(0x40u, ProbeEnterpriseProductAt(L"C:\\x\\Tolmar64.dll"));
  paths.Set(kSuiteProducts.EnterpriseExes[2], ent.path());
  std::wstring inEnt = ent / L"Tolmar64.dll";
  EXPECT_EQ(0x840u, ProbeEnterpriseProductAt(inEnt.c_str()));
  // The first product's bit alone does not stop the walk.
  paths.Set(kSuiteProducts.EnterpriseExes[0], ent.path());
  EXPECT_EQ(0xA40u, ProbeEnterpriseProductAt(inEnt.c_str()));
  paths.Set(kSuiteProducts.ExtensionHostExe, ext.path());
  std::wstring inExt = ext / L"Tolmar64.dll";
  EXPECT_EQ(0x40u, ProbeEnterpriseProductAt(inExt.c_str()));
  Marker(ext, 9);
  EXPECT_EQ(0x140u, ProbeEnterpriseProductAt(inExt.c_str()));
  EXPECT_EQ(3u, SuiteEditionFromProductType(0x6));
  EXPECT_EQ(2u, SuiteEditionFromProductType(0xA0));
  EXPECT_EQ(1u, SuiteEditionFromProductType(0x1));
  EXPECT_EQ(0u, SuiteEditionFromProductType(0x2000));
}

}  // namespace
