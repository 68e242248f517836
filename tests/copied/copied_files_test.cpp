#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "files/copied_files.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "host/suite_registry.h"

namespace {

// A machine of drives: C: and D: partitions of disk 0, E: a USB stick
// (disk 1, two partitions E: and F:), G: a USB hard disk whose drive type is
// fixed, H: a CD, N: a mapped share.
UINT FakeType(const wchar_t* drive) {
  switch (drive[0]) {
    case L'C': case L'D': case L'G': return DRIVE_FIXED;
    case L'E': case L'F': return DRIVE_REMOVABLE;
    case L'H': return DRIVE_CDROM;
    case L'N': return DRIVE_REMOTE;
    default: return DRIVE_NO_ROOT_DIR;
  }
}
bool FakeBus(const wchar_t* volume, DWORD* bus) {
  wchar_t letter = volume[4];
  if (letter == L'X') return false;
  *bus = letter == L'G' ? 7 : 11;  // USB : SATA
  return true;
}
bool FakeDisk(const wchar_t* volume, DWORD* disk) {
  switch (volume[4]) {
    case L'C': case L'D': *disk = 0; return true;
    case L'E': case L'F': *disk = 1; return true;
    case L'G': *disk = 2; return true;
    default: return false;
  }
}
const tag_DriveProbe kFakeProbe = {FakeType, FakeBus, FakeDisk};

struct Report {
  std::wstring path, source;
  uint32_t code;
};
std::vector<Report> g_Reports;
void Capture(tag_MonitorEvent* ev, ULONG_PTR) { g_Reports.push_back({ev->FilePath, ev->SourceTag, ev->EventCode}); }

class CopiedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDriveProbe(&kFakeProbe);
    CGlobalInfo::Get().Reset();
    tag_HostIdentity id{L"C:\\Windows\\explorer.exe", L"C:\\S\\Tolmar64.dll", L"explorer.exe"};
    CGlobalInfo::Get().InitFrom(id, 0);
    FreeAllMonitors();
    StartMonitor(RegisterMonitor(2, 0, Capture));
    g_Reports.clear();
    registry_.Delete(kWarderKey32, L"dl_ChkRemoveDriver");
    registry_.Delete(kWarderKey32, L"dl_ChkNetShare");
  }
  void TearDown() override {
    SetDriveProbe(nullptr);
    FreeAllMonitors();
  }
  testutil::RegistryGuard registry_;
};

TEST_F(CopiedFiles, DriveKinds) {
  EXPECT_EQ(2u, GetDriveKind(L"E:\\a.doc"));
  EXPECT_EQ(2u, GetDriveKind(L"G:\\a.doc"));  // fixed, but on the USB bus
  EXPECT_EQ(4u, GetDriveKind(L"N:\\a.doc"));
  EXPECT_EQ(3u, GetDriveKind(L"C:\\a.doc"));
  EXPECT_EQ(5u, GetDriveKind(L"H:\\a.doc"));
  EXPECT_TRUE(IsSameDisk(L"C:\\a", L"D:\\b"));
  EXPECT_TRUE(IsSameDisk(L"E:\\a", L"F:\\b"));
  EXPECT_FALSE(IsSameDisk(L"E:\\a", L"C:\\b"));
  EXPECT_FALSE(IsSameDisk(L"X:\\a", L"X:\\b"));  // unknown disk: not the same
  EXPECT_FALSE(IsSameDisk(L"relative", L"C:\\b"));
}

TEST_F(CopiedFiles, CopyFile2InExplorer) {
  struct Case {
    const wchar_t *from, *to;
    HRESULT hr;
    const wchar_t* source;  // null: nothing reported
  };
  const Case cases[] = {
      {L"\\\\server\\share\\a.doc", L"C:\\Users\\u\\Desktop\\a.doc", S_OK, L"explorer_net_share"},
      {L"E:\\a.doc", L"C:\\Users\\u\\Desktop\\a.doc", S_OK, L"explorer_removeable_driver"},
      {L"G:\\a.doc", L"C:\\a.doc", S_OK, L"explorer_removeable_driver"},
      {L"N:\\a.doc", L"C:\\a.doc", S_OK, L"explorer_net_share"},
      {L"C:\\a.doc", L"E:\\a.doc", S_OK, nullptr},  // to the stick: not inbound
      {L"E:\\a.doc", L"F:\\a.doc", S_OK, nullptr},  // same physical disk
      {L"C:\\a.doc", L"D:\\a.doc", S_OK, nullptr},
      {L"E:\\a.doc", L"C:\\a.doc", E_FAIL, nullptr},
  };
  for (const Case& c : cases) {
    g_Reports.clear();
    OnExplorerCopyFile2(c.hr, c.from, c.to);
    if (!c.source) {
      EXPECT_TRUE(g_Reports.empty()) << c.from;
      continue;
    }
    ASSERT_EQ(1u, g_Reports.size()) << c.from;
    EXPECT_EQ(c.to, g_Reports[0].path);
    EXPECT_EQ(c.source, g_Reports[0].source);
    EXPECT_EQ(2u, g_Reports[0].code);
  }
}

TEST_F(CopiedFiles, SwitchesTurnEachKindOff) {
  registry_.SetDword(kWarderKey32, L"dl_ChkNetShare", 0);
  OnExplorerCopyFile2(S_OK, L"\\\\s\\x\\a", L"C:\\a");
  EXPECT_TRUE(g_Reports.empty());
  OnExplorerCopyFile2(S_OK, L"E:\\a", L"C:\\a");
  EXPECT_EQ(1u, g_Reports.size());
  registry_.SetDword(kWarderKey32, L"dl_ChkNetShare", 1);
  registry_.SetDword(kWarderKey32, L"dl_ChkRemoveDriver", 2);  // only exactly 1 turns it on
  g_Reports.clear();
  OnExplorerCopyFile2(S_OK, L"E:\\a", L"C:\\a");
  OnExplorerCopyFile2(S_OK, L"\\\\s\\x\\a", L"C:\\b");
  ASSERT_EQ(1u, g_Reports.size());
  EXPECT_EQ(L"C:\\b", g_Reports[0].path);
}

TEST_F(CopiedFiles, OnlyExplorerHostsReport) {
  CGlobalInfo::Get().Reset();
  tag_HostIdentity id{L"C:\\x\\chrome.exe", L"C:\\S\\Tolmar64.dll", L"chrome.exe"};
  CGlobalInfo::Get().InitFrom(id, 0);
  OnExplorerCopyFile2(S_OK, L"E:\\a", L"C:\\a");
  OnExplorerCopyFile2(S_OK, nullptr, L"C:\\a");
  EXPECT_TRUE(g_Reports.empty());
}

TEST(DriveProbeOfTheSystem, AnswersWithoutFaultUnderTheRealSystem) {
  // No USB bus here: the real probe must still classify C: as fixed and
  // never fail the caller.
  EXPECT_EQ(3u, GetDriveKind(L"C:\\windows"));
  // A volume is on its own disk exactly when the system can tell the disk;
  // an unknown disk (Wine reports no disk extents) is never "the same".
  DWORD disk = 0;
  const BOOL known = SystemDriveProbe().DiskNumber(L"\\\\.\\C:", &disk) ? TRUE : FALSE;
  EXPECT_EQ(known, IsSameDisk(L"C:\\a", L"C:\\b"));
  EXPECT_EQ(DRIVE_NO_ROOT_DIR, GetDriveKind(L""));
}

}  // namespace

namespace {

TEST_F(CopiedFiles, WeChatAttachmentCopiesReportBothFilesSourceFirst) {
  CGlobalInfo::Get().Reset();
  tag_HostIdentity id{L"C:\\WeChat\\WeChat.exe", L"C:\\S\\Tolmar64.dll", L"WeChat.exe"};
  CGlobalInfo::Get().InitFrom(id, 0);
  const wchar_t* attach = L"C:\\u\\WeChat Files\\wxid\\msg\\attach\\9f\\F\\2024\\a.docx";
  const wchar_t* user = L"C:\\u\\Desktop\\a.docx";
  struct Case {
    BOOL result, failIfExists;
    const wchar_t *source, *target;
    bool reported;
  };
  const Case cases[] = {
      {TRUE, FALSE, attach, user, true},
      {TRUE, FALSE, user, attach, true},
      {TRUE, TRUE, attach, user, false},  // fail-if-exists copies are not the client's own
      {FALSE, FALSE, attach, user, false},
      {TRUE, FALSE, user, L"C:\\u\\Documents\\a.docx", false},
      {TRUE, FALSE, L"C:\\u\\msg\\attach\\F\\a.docx", user, false},  // "\F\" must follow a folder
      {TRUE, FALSE, nullptr, user, false},
  };
  for (const Case& c : cases) {
    g_Reports.clear();
    OnWeChatCopyFile(c.result, c.source, c.target, c.failIfExists);
    if (!c.reported) {
      EXPECT_TRUE(g_Reports.empty()) << (c.source ? c.source : L"(null)");
      continue;
    }
    ASSERT_EQ(2u, g_Reports.size());
    EXPECT_EQ(c.source, g_Reports[0].path);
    EXPECT_EQ(c.target, g_Reports[1].path);
    EXPECT_EQ(L"C:\\WeChat\\WeChat.exe", g_Reports[0].source);
    EXPECT_EQ(2u, g_Reports[1].code);
  }
  // Very long paths are answered at once (no backtracking matcher) and
  // still decided by their folders: one of wildcard characters outside the
  // attachment folders, and one deep inside them, reported cut to its field.
  g_Reports.clear();
  std::wstring stars = L"C:\\" + std::wstring(30000, L'*');
  OnWeChatCopyFile(TRUE, stars.c_str(), stars.c_str(), FALSE);
  EXPECT_TRUE(g_Reports.empty());
  std::wstring deep = L"C:\\u\\msg\\attach\\9f\\F\\" + std::wstring(30000, L'a') + L".docx";
  OnWeChatCopyFile(TRUE, deep.c_str(), user, FALSE);
  ASSERT_EQ(2u, g_Reports.size());
  EXPECT_EQ(deep.substr(0, 259), g_Reports[0].path);
  EXPECT_EQ(user, g_Reports[1].path);
}

}  // namespace
