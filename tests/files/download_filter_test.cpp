#include "files/download_filter.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <set>
#include <thread>

#include "capture.h"
#include "host/download_report.h"
#include "files/file_tracker.h"
#include "common/test_support.h"

namespace {

using testutil::UseHost;

enum class Call { MoveEx, Move };

struct RenameCase {
  const wchar_t* Host;
  Call Op;
  const wchar_t* OldPath;
  const wchar_t* NewPath;
  const wchar_t* Reported;  // null: no report
  uint32_t ToolId;
};

const RenameCase kRenameCases[] = {
    // browsers: temporary extension, download-service veto, long-path prefix
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip", L"C:\\d\\a.zip", 15},
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"C:\\d\\A.ZIP.CRDOWNLOAD", L"C:\\d\\A.ZIP", L"C:\\d\\A.ZIP", 15},
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"C:\\p\\Download Service\\Files\\a.zip.crdownload", L"C:\\d\\a.zip",
     nullptr, 0},
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"C:\\d\\a.zip.tmp", L"C:\\d\\a.zip", nullptr, 0},
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"\\\\?\\C:\\d\\b.zip.crdownload", L"\\\\?\\C:\\d\\b.zip", L"C:\\d\\b.zip",
     15},
    {L"C:\\x\\chrome.exe", Call::Move, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip", nullptr, 0},
    {L"C:\\x\\chrome.exe", Call::MoveEx, L"rdownload", L"C:\\d\\a", nullptr, 0},  // token longer than the path
    {L"C:\\x\\msedge.exe", Call::MoveEx, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip", L"C:\\d\\a.zip", 49},
    {L"C:\\x\\Qiyu.exe", Call::MoveEx, L"C:\\d\\a.zip.tmp", L"C:\\d\\a.zip", L"C:\\d\\a.zip", 54},  // 2nd token
    {L"C:\\x\\iexplore.exe", Call::MoveEx, L"C:\\d\\a.zip.partial", L"C:\\d\\a.zip", L"C:\\d\\a.zip", 1},
    // Firefox: part-file veto
    {L"C:\\x\\firefox.exe", Call::MoveEx, L"C:\\d\\x.zip.part", L"C:\\d\\x.zip", L"C:\\d\\x.zip", 18},
    {L"C:\\x\\firefox.exe", Call::MoveEx, L"C:\\d\\x.part.part", L"C:\\d\\x.part", nullptr, 0},
    {L"C:\\x\\firefox.exe", Call::MoveEx, L"C:\\d\\x.zip.part", L"C:\\d\\x.PART", nullptr, 0},
    // Feishu: the second token
    {L"C:\\x\\Feishu.exe", Call::MoveEx, L"C:\\d\\f.pdf.drivedownload", L"C:\\d\\f.pdf", L"C:\\d\\f.pdf", 1008},
    {L"C:\\x\\Feishu.exe", Call::MoveEx, L"C:\\d\\f.pdf.larkcache", L"C:\\d\\f.pdf", L"C:\\d\\f.pdf", 1008},
    // WeChat's built-in browser reports as WeChat
    {L"C:\\x\\WeChatAppEx.exe", Call::MoveEx, L"C:\\d\\w.zip.wxdownload", L"C:\\d\\w.zip", L"C:\\d\\w.zip", 50},
    // QQ: ".par.temp", ".FTN", then the task-file rule
    {L"C:\\x\\QQ.exe", Call::MoveEx, L"C:\\d\\b.doc.par.temp", L"C:\\d\\b.doc", L"C:\\d\\b.doc", 7},
    {L"C:\\x\\QQ.exe", Call::MoveEx, L"C:\\d\\b.ftn", L"C:\\d\\b.doc", L"C:\\d\\b.doc", 7},
    {L"C:\\x\\QQ.exe", Call::MoveEx, L"C:\\d\\b.qbm", L"C:\\d\\b.exe", L"C:\\d\\b.exe", 7},
    {L"C:\\x\\QQ.exe", Call::MoveEx, L"C:\\d\\b.temp", L"C:\\d\\b.doc", nullptr, 0},
    // QQ Browser: the rename and move lists differ
    {L"C:\\x\\QQBrowser.exe", Call::MoveEx, L"C:\\d\\r.kqb1", L"C:\\d\\r.exe", L"C:\\d\\r.exe", 34},
    {L"C:\\x\\QQBrowser.exe", Call::MoveEx, L"C:\\d\\r.kqbl", L"C:\\d\\r.exe", nullptr, 0},
    {L"C:\\x\\QQBrowser.exe", Call::Move, L"C:\\d\\r.kqbl", L"C:\\d\\r.exe", L"C:\\d\\r.exe", 34},
    {L"C:\\x\\QQBrowser.exe", Call::Move, L"C:\\d\\r.kqb1", L"C:\\d\\r.exe", nullptr, 0},
    // download managers: recycle-bin veto
    {L"C:\\x\\fdm.exe", Call::Move, L"C:\\d\\a.iso.fdmdownload", L"C:\\d\\a.iso", L"C:\\d\\a.iso", 60},
    {L"C:\\x\\fdm.exe", Call::Move, L"C:\\d\\a.iso.fdmdownload", L"C:\\$Recycle.Bin\\S-1\\a.iso", nullptr, 0},
    {L"C:\\x\\antdm.exe", Call::Move, L"C:\\d\\a.iso.partial", L"C:\\d\\a.iso", L"C:\\d\\a.iso", 61},
    {L"C:\\x\\fdm.exe", Call::MoveEx, L"C:\\d\\a.iso.fdmdownload", L"C:\\d\\a.iso", nullptr, 0},
    // aDrive
    {L"C:\\x\\aDrive.exe", Call::MoveEx, L"C:\\t\\1.part", L"C:\\Users\\u\\AppData\\Roaming\\aDrive\\logs\\a.log",
     nullptr, 0},
    {L"C:\\x\\aDrive.exe", Call::MoveEx, L"C:\\t\\1.part",
     L"C:\\Users\\u\\AppData\\Roaming\\aDrive\\Partitions\\adrive\\gpucache\\x", nullptr, 0},
    {L"C:\\x\\aDrive.exe", Call::MoveEx, L"C:\\t\\1.part",
     L"C:\\Users\\u\\AppData\\Roaming\\aDrive\\Partitions\\adrive\\logs\\x.zip",
     L"C:\\Users\\u\\AppData\\Roaming\\aDrive\\Partitions\\adrive\\logs\\x.zip", 72},
    {L"C:\\x\\aDrive.exe", Call::MoveEx, L"C:\\t\\1.PART", L"\\\\?\\D:\\dl\\x.zip", L"D:\\dl\\x.zip", 72},
    {L"C:\\x\\aDrive.exe", Call::MoveEx, L"C:\\t\\1.part.tmp", L"D:\\dl\\x.zip", nullptr, 0},
    // eCloud
    {L"C:\\x\\eCloud.exe", Call::MoveEx, L"C:\\t\\1.ecdl", L"D:\\dl\\x.zip", L"D:\\dl\\x.zip", 75},
    {L"C:\\x\\eCloud.exe", Call::MoveEx, L"C:\\t\\1.ecdl", L"C:\\u\\Temp\\EcloudTemp\\x.zip", nullptr, 0},
    // WeChat: temporary names and storage moves
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\a.docx_file_temp", L"C:\\w\\a.docx", L"C:\\w\\a.docx", 50},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\a_file_temp.docx", L"C:\\w\\a.docx", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\1.tmp", L"C:\\w\\msg\\attach\\abc\\Rec\\q.pdf",
     L"C:\\w\\msg\\attach\\abc\\Rec\\q.pdf", 50},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\1.tmp", L"C:\\w\\msg\\attach\\abc\\Rec\\q.html", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\1.tmp", L"C:\\w\\MSG\\Attach\\a\\b\\rec\\q.zip",
     L"C:\\w\\MSG\\Attach\\a\\b\\rec\\q.zip", 50},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\1.tmp", L"C:\\w\\msg\\attach\\Rec\\q.zip", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::MoveEx, L"C:\\w\\1.tmp", L"C:\\w\\Rec\\msg\\attach\\q.zip", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.exe.tmp",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.exe",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.exe", 50},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.exe.tmp",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\Cache\\r.exe",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\Cache\\r.exe", 50},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.pdf.hlink",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.pdf", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.pdf.part",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.pdf",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.pdf", 50},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.pdf.part",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\Cache\\r.pdf", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\s.gif.part",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\s.gif", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\other.tmp",
     L"C:\\u\\Documents\\WeChat Files\\wxid_1\\FileStorage\\File\\2024-01\\r.exe", nullptr, 0},
    {L"C:\\x\\WeChat.exe", Call::Move, L"C:\\t\\r.exe.tmp", L"C:\\u\\Documents\\FileStorage\\File\\r.exe", nullptr,
     0},
    // a host outside the table reports nothing
    {L"C:\\x\\notepad.exe", Call::MoveEx, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip", nullptr, 0},
    {L"C:\\x\\notepad.exe", Call::Move, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip", nullptr, 0},
};

class DownloadFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_.ok());
    ClearDownloadTasks();
  }
  void TearDown() override {
    g_DownFileFilter = nullptr;
    SetCallerModuleCheck(nullptr);
  }
  void Run(Call op, BOOL result, const wchar_t* oldPath, const wchar_t* newPath) {
    if (op == Call::MoveEx)
      OnMoveFileEx(result, oldPath, newPath);
    else
      OnMoveFile(result, reinterpret_cast<const void*>(&OnMoveFile), oldPath, newPath);
  }
  testutil::SuiteWindowCapture window_;
};

TEST_F(DownloadFilterTest, RenameAndMoveRulesByHost) {
  for (const RenameCase& c : kRenameCases) {
    UseHost(c.Host);
    window_.Clear();
    Run(c.Op, TRUE, c.OldPath, c.NewPath);
    std::vector<testutil::SuiteReport> reports = window_.Reports();
    std::string what = testing::PrintToString(std::wstring(c.Host)) + " " + testing::PrintToString(std::wstring(c.OldPath)) +
                       " -> " + testing::PrintToString(std::wstring(c.NewPath));
    if (!c.Reported) {
      EXPECT_TRUE(reports.empty()) << what;
      continue;
    }
    ASSERT_EQ(1u, reports.size()) << what;
    EXPECT_EQ(c.Reported, reports[0].FilePath) << what;
    EXPECT_EQ(c.ToolId, reports[0].ToolId) << what;
    EXPECT_EQ(L"", reports[0].DownloadUrl) << what;

    // A failed call never reports.
    window_.Clear();
    Run(c.Op, FALSE, c.OldPath, c.NewPath);
    EXPECT_TRUE(window_.Reports().empty()) << what;
  }
}

TEST_F(DownloadFilterTest, MonitorsReceiveDownloadEventsInsteadOfTheReport) {
  UseHost(L"C:\\x\\chrome.exe");
  testutil::MonitorCapture monitor;
  OnMoveFileEx(TRUE, L"C:\\d\\a.zip.crdownload", L"C:\\d\\a.zip");
  std::vector<testutil::CapturedEvent> events = monitor.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(MONITOR_EVENT_DOWNLOAD_DONE, events[0].EventCode);
  EXPECT_EQ(L"C:\\d\\a.zip", events[0].FilePath);
  EXPECT_EQ(L"C:\\x\\chrome.exe", events[0].Source);
  EXPECT_TRUE(window_.Reports().empty());
}

TEST_F(DownloadFilterTest, TaskFileRenameCarriesTheTaskAddresses) {
  UseHost(L"C:\\x\\QQ.exe");
  RememberDownloadTask({L"http://dl.example/b.exe", L"http://example/page", L"C:\\D\\B.EXE"});
  OnMoveFileEx(TRUE, L"C:\\d\\b.qbm", L"C:\\d\\b.exe");
  OnMoveFileEx(TRUE, L"C:\\d\\b.qbm", L"C:\\d\\b.exe");  // the task was taken
  std::vector<testutil::SuiteReport> reports = window_.Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(L"http://dl.example/b.exe", reports[0].DownloadUrl);
  EXPECT_EQ(L"http://example/page", reports[0].ReferrerUrl);
  EXPECT_EQ(L"", reports[1].DownloadUrl);
  EXPECT_EQ(L"", reports[1].ReferrerUrl);
}

std::wstring RoamingAppData() {
  wchar_t path[MAX_PATH + 1] = {};
  SHGetSpecialFolderPathW(nullptr, path, CSIDL_APPDATA, FALSE);
  return path;
}

TEST_F(DownloadFilterTest, DingTalkFilterAndMoveRules) {
  UseHost(L"C:\\x\\DingTalk.exe");
  CDingTalkDownFileFilter filter;
  EXPECT_EQ(1u, filter.Init());
  ASSERT_EQ(RoamingAppData() + L"\\DingTalk\\", filter.Marker());
  const std::wstring own = RoamingAppData() + L"\\DingTalk\\cache\\p.zip";

  // Without a filter the rules do nothing.
  OnMoveFileEx(TRUE, L"C:\\t\\p.zip.folderdownload", L"D:\\dl\\p.zip");
  EXPECT_TRUE(window_.Reports().empty());
  g_DownFileFilter = &filter;

  struct Case {
    Call Op;
    const wchar_t* OldPath;
    std::wstring NewPath;
    bool Reported;
  };
  const Case cases[] = {
      {Call::MoveEx, L"C:\\t\\p.zip.folderdownload", L"D:\\dl\\p.zip", true},
      {Call::MoveEx, L"C:\\t\\p.zip.folderdownload", own, false},
      {Call::MoveEx, L"C:\\t\\p.zip.download", L"D:\\dl\\p.zip", false},
      {Call::Move, L"C:\\t\\p.zip.download", L"D:\\dl\\p.zip", true},
      {Call::Move, L"C:\\t\\p.zip.download", own, false},
      {Call::Move, L"C:\\t\\p.FolderDownload", L"D:\\dl\\p", true},
      {Call::Move, L"C:\\t\\p.folderdownload.crdownload", L"D:\\dl\\p.folderdownload", false},
      {Call::Move, L"C:\\t\\p.FOLDERDOWNLOAD.crdownload", L"D:\\dl\\p.folderdownload", true},
      {Call::Move, L"C:\\t\\p.zip.crdownload", L"D:\\dl\\p.zip", true},
      {Call::Move, L"C:\\t\\p.zip.tmp", L"D:\\dl\\p.zip", false},  // not called from MainFrame.dll
      {Call::Move, L"C:\\t\\p.zip.txt", L"D:\\dl\\p.zip", false},
      {Call::Move, L"C:\\t\\noextension", L"D:\\dl\\p.zip", false},
  };
  for (const Case& c : cases) {
    window_.Clear();
    Run(c.Op, TRUE, c.OldPath, c.NewPath.c_str());
    EXPECT_EQ(c.Reported ? 1u : 0u, window_.Reports().size())
        << testing::PrintToString(std::wstring(c.OldPath)) << " -> " << testing::PrintToString(c.NewPath);
  }

  // ".tmp" moves count only when made from DingTalk's MainFrame.dll.
  static const void* seenAddress;
  static std::wstring seenModule;
  SetCallerModuleCheck([](const void* ret, const wchar_t* module) -> BOOL {
    seenAddress = ret;
    seenModule = module;
    return TRUE;
  });
  window_.Clear();
  OnMoveFile(TRUE, reinterpret_cast<const void*>(0x1234), L"C:\\t\\p.zip.TMP", L"D:\\dl\\p.zip");
  EXPECT_EQ(1u, window_.Reports().size());
  EXPECT_EQ(reinterpret_cast<const void*>(0x1234), seenAddress);
  EXPECT_EQ(L"MainFrame.dll", seenModule);
}

TEST(DingTalkFilter, FlagAndMissingFolder) {
  CDingTalkDownFileFilter filter;
  EXPECT_EQ(1u, filter.InitWithAppData(L"C:\\no\\such\\folder"));
  EXPECT_TRUE(filter.Marker().empty());
  EXPECT_EQ(1u, filter.IsDownFile(L"a", L"C:\\any\\DingTalk\\x", 0));
  EXPECT_EQ(0u, filter.IsDownFile(L"a", L"D:\\x", 1));
  CDefaultFilter plain;
  EXPECT_EQ(1u, plain.Init());
  EXPECT_EQ(1u, plain.IsDownFile(nullptr, nullptr, 1));
  IDownFileFilter* dingtalk = CreateDownFileFilter(*FindProcessEntry(L"DingTalk.exe"));
  IDownFileFilter* other = CreateDownFileFilter(*FindProcessEntry(L"chrome.exe"));
  EXPECT_NE(nullptr, dynamic_cast<CDingTalkDownFileFilter*>(dingtalk));
  EXPECT_NE(nullptr, dynamic_cast<CDefaultFilter*>(other));
}

TEST(ExtensionLists, PrefixAndWholeComparisons) {
  EXPECT_TRUE(IsMediaOrTextExtension(L".html"));
  EXPECT_TRUE(IsMediaOrTextExtension(L".DATA"));
  EXPECT_TRUE(IsMediaOrTextExtension(L".png"));
  EXPECT_FALSE(IsMediaOrTextExtension(L".pdf"));
  EXPECT_FALSE(IsMediaOrTextExtension(L""));
  EXPECT_FALSE(IsMediaOrTextExtension(L".pn"));
  EXPECT_TRUE(IsDangerousOrArchiveExtension(L".EXE"));
  EXPECT_TRUE(IsDangerousOrArchiveExtension(L".7z"));
  EXPECT_FALSE(IsDangerousOrArchiveExtension(L".exe1"));
  EXPECT_FALSE(IsDangerousOrArchiveExtension(L".ex"));
}

TEST_F(DownloadFilterTest, DeleteRulesReportStraightToTheSuite) {
  testsupport::TempDir dir(L"delete");
  const std::wstring iso = (dir / L"big.iso");
  ASSERT_TRUE(testsupport::WriteFileBytes(iso, "data"));
  testutil::MonitorCapture monitor;  // never reached by these two hosts

  UseHost(L"C:\\x\\aria2c.exe");
  OnDeleteFile(TRUE, (iso + L".aria2").c_str());
  OnDeleteFile(TRUE, (iso + L".ARIA2").c_str());
  OnDeleteFile(FALSE, (iso + L".aria2").c_str());
  OnDeleteFile(TRUE, ((dir / L"missing.iso") + L".aria2").c_str());
  OnDeleteFile(TRUE, (iso + L".tmp").c_str());
  std::vector<testutil::SuiteReport> reports = window_.Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(iso, reports[0].FilePath);
  EXPECT_EQ(73u, reports[0].ToolId);

  window_.Clear();
  UseHost(L"C:\\x\\123pan-service-worker.exe");
  const std::wstring tail = L".0123456789abcdef0123456789abcdef.tmp";  // 37 characters
  ASSERT_EQ(37u, tail.size());
  OnDeleteFile(TRUE, (iso + tail).c_str());
  // 39 characters leave "C:", which exists, but is too short to count.
  const std::wstring shortPath = L"C:" + tail.substr(0, 33) + L".tmp";
  ASSERT_EQ(39u, shortPath.size());
  OnDeleteFile(TRUE, shortPath.c_str());
  OnDeleteFile(TRUE, (iso + L".aria2").c_str());
  reports = window_.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(iso, reports[0].FilePath);
  EXPECT_EQ(77u, reports[0].ToolId);
  EXPECT_TRUE(monitor.Events().empty());

  UseHost(L"C:\\x\\chrome.exe");
  OnDeleteFile(TRUE, (iso + L".aria2").c_str());
  EXPECT_EQ(1u, window_.Reports().size());
}

// The WeChat storage writes: recorded at the create, reported at the close.
class WeChatWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    AllocateWeChatTlsSlot();
    ASSERT_NE(TLS_OUT_OF_INDEXES, g_WeChatTlsSlot);
  }
  testutil::MonitorCapture monitor_;
};

constexpr DWORD kNormal = FILE_ATTRIBUTE_NORMAL;

TEST_F(WeChatWriteTest, StorageRuleDecidesWhatIsRecorded) {
  struct Case {
    const wchar_t* Host;
    const wchar_t* Path;
    DWORD Access;
    DWORD Disposition;
    DWORD Flags;
    HANDLE Handle;
    bool Recorded;
  };
  HANDLE h = reinterpret_cast<HANDLE>(0x4321);
  const wchar_t* wechat = L"C:\\x\\WeChat.exe";
  const wchar_t* weixin = L"C:\\x\\Weixin.exe";
  const Case cases[] = {
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, true},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE | GENERIC_READ, OPEN_ALWAYS, kNormal, h, true},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, OPEN_EXISTING, kNormal, h, false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_READ, CREATE_ALWAYS, kNormal, h, false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, 0, h, false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal | FILE_FLAG_OVERLAPPED, h,
       false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.png", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\Emotion\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
      {wechat, L"C:\\w\\Fav\\Temp\\1\\Res\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, true},
      {wechat, L"C:\\w\\Res\\Fav\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
      {wechat, L"C:\\w\\msg\\file\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
      {wechat, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, INVALID_HANDLE_VALUE, false},
      {weixin, L"C:\\w\\msg\\file\\2024\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, 0, h, true},
      {weixin, L"C:\\w\\business\\favorite\\temp\\a.zip", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, true},
      {weixin, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
      {weixin, L"C:\\w\\msg\\file\\a.log", GENERIC_WRITE, CREATE_ALWAYS, 0, h, false},
      {L"C:\\x\\chrome.exe", L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal, h, false},
  };
  for (const Case& c : cases) {
    UseHost(c.Host);
    monitor_.Clear();
    OnWeChatCreateFile(c.Handle, c.Path, c.Access, c.Disposition, c.Flags);
    OnWeChatCloseHandle(c.Handle);
    std::vector<testutil::CapturedEvent> events = monitor_.Events();
    ASSERT_EQ(c.Recorded ? 1u : 0u, events.size()) << testing::PrintToString(std::wstring(c.Path));
    if (!c.Recorded) continue;
    std::wstring lowered(c.Path);
    for (wchar_t& ch : lowered) ch = towlower(ch);
    EXPECT_EQ(lowered, events[0].FilePath);
    EXPECT_EQ(MONITOR_EVENT_DOWNLOAD_DONE, events[0].EventCode);
    EXPECT_EQ(std::wstring(c.Host), events[0].Source);
  }
}

TEST_F(WeChatWriteTest, HandlesBelongToTheirThread) {
  UseHost(L"C:\\x\\WeChat.exe");
  HANDLE h = reinterpret_cast<HANDLE>(0x5555);
  OnWeChatCreateFile(h, L"C:\\w\\FileStorage\\Temp\\first.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal);
  OnWeChatCreateFile(h, L"C:\\w\\FileStorage\\Temp\\second.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal);
  // Closed on another thread: not found there.
  std::thread([h] { OnWeChatCloseHandle(h); }).join();
  EXPECT_TRUE(monitor_.Events().empty());
  OnWeChatCloseHandle(h);
  OnWeChatCloseHandle(h);
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(L"c:\\w\\filestorage\\temp\\first.pdf", events[0].FilePath);

  // The first write on a new thread is reported like every later one.
  monitor_.Clear();
  std::thread([] {
    for (int i = 0; i < 2; ++i) {
      HANDLE th = reinterpret_cast<HANDLE>(0x7000 + i);
      OnWeChatCreateFile(th, L"C:\\w\\FileStorage\\Temp\\t.zip", GENERIC_WRITE, CREATE_ALWAYS, kNormal);
      OnWeChatCloseHandle(th);
    }
  }).join();
  EXPECT_EQ(2u, monitor_.Events().size());
}

TEST_F(WeChatWriteTest, NothingWhileTheSlotIsUnallocated) {
  UseHost(L"C:\\x\\WeChat.exe");
  const DWORD slot = g_WeChatTlsSlot;
  g_WeChatTlsSlot = TLS_OUT_OF_INDEXES;
  HANDLE h = reinterpret_cast<HANDLE>(0x6666);
  OnWeChatCreateFile(h, L"C:\\w\\FileStorage\\Temp\\a.pdf", GENERIC_WRITE, CREATE_ALWAYS, kNormal);
  EXPECT_EQ(nullptr, GetThreadWriteMap());
  g_WeChatTlsSlot = slot;
  OnWeChatCloseHandle(h);
  EXPECT_TRUE(monitor_.Events().empty());
}

// Null, empty and over-long paths in every host's rules: no crash, nothing
// reported for the missing ones, the long ones judged as short ones are, and
// the caller's last-error value intact.
TEST_F(DownloadFilterTest, MissingAndOverLongPathsInEveryHostsRules) {
  const wchar_t* hosts[] = {L"C:\\x\\chrome.exe",   L"C:\\x\\firefox.exe", L"C:\\x\\QQ.exe",
                            L"C:\\x\\QQBrowser.exe", L"C:\\x\\WeChat.exe",  L"C:\\x\\Weixin.exe",
                            L"C:\\x\\aDrive.exe",    L"C:\\x\\eCloud.exe",  L"C:\\x\\DingTalk.exe",
                            L"C:\\x\\fdm.exe",       L"C:\\x\\aria2c.exe",  L"C:\\x\\123pan-service-worker.exe",
                            L"C:\\x\\WeChatAppEx.exe", L"C:\\x\\Feishu.exe"};
  CDingTalkDownFileFilter filter;
  filter.Init();
  g_DownFileFilter = &filter;
  const std::wstring empty;
  const wchar_t* missing[][2] = {{nullptr, nullptr}, {nullptr, L"C:\\d\\a.zip"}, {L"C:\\d\\a.zip.crdownload", nullptr},
                                 {L"", L""}, {L"", L"C:\\d\\a.zip"}, {L"C:\\d\\a.zip.part", L""}};
  for (const wchar_t* host : hosts) {
    UseHost(host);
    SetLastError(0x1234);
    for (auto& pair : missing) {
      OnMoveFileEx(TRUE, pair[0], pair[1]);
      OnMoveFile(TRUE, nullptr, pair[0], pair[1]);
      OnDeleteFile(TRUE, pair[0]);
      OnWeChatCreateFile(reinterpret_cast<HANDLE>(0x99), pair[0], GENERIC_WRITE, CREATE_ALWAYS, kNormal);
    }
    EXPECT_EQ(0x1234u, GetLastError());
  }
  EXPECT_TRUE(window_.Reports().empty());

  // Over-long paths (more than 260 and more than 2048 characters) are judged
  // as short ones are: every host reports the same files, each whole.
  const size_t lengths[] = {261, 2049, 5000};
  const wchar_t* suffixes[] = {L".crdownload", L".part", L".folderdownload", L".qbm", L".aria2", L".tmp",
                               L"_file_temp", L".ecdl"};
  const std::wstring shortStem = L"C:\\d\\a";
  std::set<std::wstring> reportingHosts;
  for (const wchar_t* host : hosts) {
    UseHost(host);
    for (const wchar_t* suffix : suffixes) {
      auto reportedFor = [&](const std::wstring& stem) {
        window_.Clear();
        const std::wstring oldPath = stem + suffix, newPath = L"\\\\?\\" + stem + L".zip";
        SetLastError(0x1234);
        OnMoveFileEx(TRUE, oldPath.c_str(), newPath.c_str());
        OnMoveFile(TRUE, nullptr, oldPath.c_str(), newPath.c_str());
        OnDeleteFile(TRUE, oldPath.c_str());
        EXPECT_EQ(0x1234u, GetLastError()) << host << suffix << stem.size();
        std::vector<std::wstring> paths;
        for (const testutil::SuiteReport& r : window_.Reports()) paths.push_back(r.FilePath);
        return paths;
      };
      const std::vector<std::wstring> shortReports = reportedFor(shortStem);
      if (!shortReports.empty()) reportingHosts.insert(PathFindFileNameW(host));
      for (size_t length : lengths) {
        const std::wstring stem = L"C:\\d\\" + std::wstring(length, L'a');
        std::vector<std::wstring> expected;
        for (std::wstring path : shortReports) expected.push_back(path.replace(path.find(shortStem), shortStem.size(), stem));
        EXPECT_TRUE(expected == reportedFor(stem)) << host << suffix << " " << length;
      }
    }
  }
  EXPECT_EQ((std::set<std::wstring>{L"chrome.exe", L"firefox.exe", L"QQ.exe", L"QQBrowser.exe", L"WeChat.exe",
                                    L"Weixin.exe", L"aDrive.exe", L"eCloud.exe", L"DingTalk.exe"}),
            reportingHosts);
  // A long Chrome download is still reported, its long-path prefix removed.
  window_.Clear();
  UseHost(L"C:\\x\\chrome.exe");
  std::wstring longNew = L"\\\\?\\C:\\d\\" + std::wstring(3000, L'b');
  OnMoveFileEx(TRUE, (longNew + L".crdownload").c_str(), longNew.c_str());
  std::vector<testutil::SuiteReport> reports = window_.Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(longNew.substr(4), reports[0].FilePath);
  // A monitor gets the path cut to its record's field.
  testutil::MonitorCapture monitor;
  OnMoveFileEx(TRUE, (longNew + L".crdownload").c_str(), longNew.c_str());
  std::vector<testutil::CapturedEvent> events = monitor.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(longNew.substr(4, 259), events[0].FilePath);
  EXPECT_EQ(MONITOR_EVENT_DOWNLOAD_DONE, events[0].EventCode);
}

}  // namespace
