#include "files/file_tracker.h"

#include <gtest/gtest.h>

#include "capture.h"

namespace {

HANDLE H(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

// One close as the NtClose detours run it: the record is taken before the
// real close and finished with the close's status.
void CloseMail(LONG status, HANDLE h) {
  tag_ClosingFile closing;
  BeginMailClose(h, closing);
  EndMailClose(status, closing);
}
void CloseExplorer(LONG status, HANDLE h) {
  tag_ClosingFile closing;
  BeginExplorerClose(h, closing);
  EndExplorerClose(status, closing);
}

TEST(MonitorFiles, TrackAndPop) {
  CMonitorFiles tracker;
  wchar_t out[300];
  // Invalid inputs add nothing.
  EXPECT_FALSE(tracker.TrackFile(L"C:\\x.txt", H(1), nullptr));
  EXPECT_FALSE(tracker.TrackFile(nullptr, H(1), nullptr));
  EXPECT_FALSE(tracker.TrackFile(L"\\??\\C:\\x.txt", nullptr, nullptr));
  EXPECT_FALSE(tracker.TrackFile(L"\\??\\C:\\x.txt", INVALID_HANDLE_VALUE, nullptr));
  EXPECT_TRUE(tracker.TrackedHandles().empty());

  EXPECT_TRUE(tracker.TrackFile(L"\\??\\C:\\x.txt", H(1), nullptr));
  EXPECT_FALSE(tracker.TrackFile(L"\\??\\C:\\other.txt", H(1), L"C:\\app.exe"));  // first record stays
  EXPECT_FALSE(tracker.PopFile(H(1), out, 259));                                   // buffer too small
  EXPECT_FALSE(tracker.PopFile(H(1), nullptr, 300));
  EXPECT_FALSE(tracker.PopFile(H(2), out, 300));
  ASSERT_TRUE(tracker.PopFile(H(1), out, 260));
  EXPECT_STREQ(L"C:\\x.txt", out);
  EXPECT_FALSE(tracker.PopFile(H(1), out, 260));
}

TEST(MonitorFiles, RemovalKeepsOrder) {
  CMonitorFiles tracker;
  ASSERT_TRUE(tracker.TrackFile(L"\\??\\C:\\a", H(0xA), nullptr));
  ASSERT_TRUE(tracker.TrackFile(L"\\??\\C:\\b", H(0xB), nullptr));
  ASSERT_TRUE(tracker.TrackFile(L"\\??\\C:\\c", H(0xC), nullptr));
  wchar_t out[260];
  ASSERT_TRUE(tracker.PopFile(H(0xB), out, 260));
  EXPECT_EQ((std::vector<HANDLE>{H(0xA), H(0xC)}), tracker.TrackedHandles());
}

TEST(MonitorFiles, TrackFileIfAsksTheAcceptanceTest) {
  static int calls;
  static std::wstring seen;
  calls = 0;
  CMonitorFiles tracker;
  auto accept = [](const wchar_t* path, HANDLE) -> BOOL {
    ++calls;
    seen = path;
    return wcsstr(path, L"keep") != nullptr;
  };
  EXPECT_FALSE(tracker.TrackFileIf(L"\\??\\C:\\drop.txt", H(1), accept));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(L"C:\\drop.txt", seen);
  EXPECT_TRUE(tracker.TrackFileIf(L"\\??\\C:\\keep.txt", H(1), accept));
  EXPECT_FALSE(tracker.TrackFileIf(L"\\??\\C:\\keep2.txt", H(1), accept));  // already recorded
  EXPECT_EQ(2, calls);
  EXPECT_FALSE(tracker.TrackFileIf(L"\\??\\C:\\keep.txt", H(2), nullptr));
  EXPECT_FALSE(tracker.TrackFileIf(L"C:\\keep.txt", H(3), accept));
  EXPECT_EQ(2, calls);
}

TEST(MonitorFiles, PairsAndLongPaths) {
  CMonitorFiles tracker;
  wchar_t path[260], source[300];
  ASSERT_TRUE(tracker.TrackFile(L"\\??\\C:\\d\\a.doc", H(1), L"C:\\mail\\client.exe"));
  ASSERT_TRUE(tracker.TrackFile(L"\\??\\C:\\d\\b.doc", H(2), nullptr));
  EXPECT_FALSE(tracker.PopFilePair(H(1), path, 260, source, 259));
  EXPECT_FALSE(tracker.PopFilePair(H(1), path, 260, nullptr, 300));
  ASSERT_TRUE(tracker.PopFilePair(H(1), path, 260, source, 300));
  EXPECT_STREQ(L"C:\\d\\a.doc", path);
  EXPECT_STREQ(L"C:\\mail\\client.exe", source);
  ASSERT_TRUE(tracker.PopFilePair(H(2), path, 260, source, 300));
  EXPECT_STREQ(L"", source);

  // A path of 260 characters or more comes back cut and terminated.
  std::wstring longPath = L"C:\\" + std::wstring(400, L'z');
  ASSERT_TRUE(tracker.TrackFile((L"\\??\\" + longPath).c_str(), H(3), longPath.c_str()));
  wchar_t big[261];
  wmemset(big, L'#', 261);
  ASSERT_TRUE(tracker.PopFile(H(3), big, 261));
  EXPECT_EQ(longPath.substr(0, 259), std::wstring(big));
  EXPECT_EQ(L'#', big[260]);  // at most 260 positions are written
  ASSERT_TRUE(tracker.TrackFile((L"\\??\\" + longPath).c_str(), H(4), longPath.c_str()));
  ASSERT_TRUE(tracker.PopFilePair(H(4), path, 260, source, 300));
  EXPECT_EQ(259u, wcslen(path));
  EXPECT_EQ(299u, wcslen(source));
}

class TrackerWorkerTest : public testing::Test {
 protected:
  void SetUp() override { testutil::UseHost(L"C:\\x\\explorer.exe"); }
  testutil::MonitorCapture monitor_;
};

TEST_F(TrackerWorkerTest, WorkersReportFilesWritten) {
  CMonitorFiles tracker;
  EXPECT_FALSE(tracker.RunFileWorker(nullptr, FileClosedWorker));
  EXPECT_FALSE(tracker.RunFileWorker(L"C:\\a", nullptr));
  EXPECT_FALSE(tracker.RunFilePairWorker(L"C:\\a", nullptr, FilePairWorker));
  EXPECT_EQ(0u, FileClosedWorker(nullptr));
  EXPECT_EQ(0u, FilePairWorker(nullptr));

  ASSERT_TRUE(tracker.RunFileWorker(L"C:\\d\\closed.eml", FileClosedWorker));
  ASSERT_TRUE(monitor_.WaitFor(1));
  ASSERT_TRUE(tracker.RunFilePairWorker(L"C:\\d\\dragged.doc", L"C:\\mail\\client.exe", FilePairWorker));
  ASSERT_TRUE(monitor_.WaitFor(2));
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, events[0].EventCode);
  EXPECT_EQ(L"C:\\d\\closed.eml", events[0].FilePath);
  EXPECT_EQ(L"C:\\x\\explorer.exe", events[0].Source);
  EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, events[1].EventCode);
  EXPECT_EQ(L"C:\\d\\dragged.doc", events[1].FilePath);
  EXPECT_EQ(L"C:\\mail\\client.exe", events[1].Source);

  // A path longer than the block reaches the monitor cut.
  monitor_.Clear();
  std::wstring longPath = L"C:\\" + std::wstring(3000, L'q');
  ASSERT_TRUE(tracker.RunFileWorker(longPath.c_str(), FileClosedWorker));
  ASSERT_TRUE(monitor_.WaitFor(1));
  EXPECT_EQ(longPath.substr(0, 259), monitor_.Events()[0].FilePath);
}

// The Windows Mail app: attachments written into its LocalState\Files folder
// are reported when their handle closes.
TEST_F(TrackerWorkerTest, MailAttachmentFlow) {
  testutil::UseHost(L"C:\\x\\HxTsr.exe");
  ASSERT_NE(nullptr, CreateFileTracker());
  EXPECT_EQ(g_FileTracker, CreateFileTracker());
  const std::wstring folder =
      L"\\??\\C:\\Users\\u\\AppData\\Local\\Packages\\microsoft.windowscommunicationsapps_8wekyb3d8bbwe"
      L"\\LocalState\\Files\\S0\\3\\";
  struct Case {
    std::wstring Name;
    ACCESS_MASK Access;
    ULONG Disposition;
    ULONG Options;
    LONG Status;
    bool Reported;
  };
  const ULONG kOverwriteIf = 5, kOverwrite = 4, kCreate = 2, kOpenIf = 3;
  const Case cases[] = {
      {folder + L"a.pdf", GENERIC_WRITE, kOverwriteIf, 0, 0, true},
      {folder + L"b.pdf", GENERIC_WRITE | SYNCHRONIZE, kCreate, 0, 0, true},
      {folder + L"c.pdf", GENERIC_WRITE, kOpenIf, 0, 0, true},
      {folder + L"d.pdf", GENERIC_WRITE | DELETE, kOverwriteIf, 0, 0, false},
      {folder + L"e.pdf", GENERIC_WRITE, kOverwrite, 0, 0, false},
      {folder + L"f.pdf", GENERIC_READ, kOverwriteIf, 0, 0, false},
      {folder + L"g", GENERIC_WRITE, kCreate, 1 /* FILE_DIRECTORY_FILE */, 0, false},
      {folder + L"h.pdf", GENERIC_WRITE, kOverwriteIf, 0, static_cast<LONG>(0xC0000022), false},
      {L"\\??\\C:\\Users\\u\\Documents\\i.pdf", GENERIC_WRITE, kOverwriteIf, 0, 0, false},
  };
  uintptr_t next = 0x100;
  for (const Case& c : cases) {
    monitor_.Clear();
    HANDLE h = H(next++);
    // The object name is a counted string: the characters after it are not read.
    std::wstring counted = c.Name + L"garbage";
    OnMailCreateFile(c.Status, h, counted.c_str(), c.Name.size(), c.Access, c.Disposition, c.Options);
    CloseMail(static_cast<LONG>(0xC0000008), h);  // a failed close keeps the record
    CloseMail(0, h);
    if (!c.Reported) {
      // A report leaves on a worker: once none runs, any report was made.
      ASSERT_TRUE(testutil::WaitForNoWorkers());
      EXPECT_TRUE(monitor_.Events().empty()) << testing::PrintToString(c.Name);
      continue;
    }
    ASSERT_TRUE(monitor_.WaitFor(1)) << testing::PrintToString(c.Name);
    std::vector<testutil::CapturedEvent> events = monitor_.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.Name.substr(4), events[0].FilePath);
    EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, events[0].EventCode);
    EXPECT_EQ(L"C:\\x\\HxTsr.exe", events[0].Source);
  }
  OnMailCreateFile(0, H(0x999), nullptr, 10, GENERIC_WRITE, 5, 0);
  CloseExplorer(0, H(0x999));
  EXPECT_TRUE(g_FileTracker->TrackedHandles().empty());
}

// The handle value of a file being closed can be handed out again, to a
// file created on another thread, as soon as the real close has run: the
// record is taken before that, so the new file is tracked and both files
// are reported, each once.
TEST_F(TrackerWorkerTest, AHandleValueReusedDuringTheCloseIsTrackedAnew) {
  testutil::UseHost(L"C:\\x\\HxTsr.exe");
  ASSERT_NE(nullptr, CreateFileTracker());
  const std::wstring folder =
      L"\\??\\C:\\u\\Packages\\microsoft.windowscommunicationsapps_8wekyb3d8bbwe\\LocalState\\Files\\";
  const std::wstring first = folder + L"first.pdf", second = folder + L"second.pdf";
  const HANDLE h = H(0x500);
  OnMailCreateFile(0, h, first.c_str(), first.size(), GENERIC_WRITE, 5, 0);
  tag_ClosingFile closing;
  BeginMailClose(h, closing);
  // The real close has run; another thread's create receives the same value.
  OnMailCreateFile(0, h, second.c_str(), second.size(), GENERIC_WRITE, 5, 0);
  EXPECT_EQ(std::vector<HANDLE>{h}, g_FileTracker->TrackedHandles());
  EndMailClose(0, closing);
  ASSERT_TRUE(monitor_.WaitFor(1));
  CloseMail(0, h);
  ASSERT_TRUE(monitor_.WaitFor(2));
  ASSERT_TRUE(testutil::WaitForNoWorkers());
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(first.substr(4), events[0].FilePath);
  EXPECT_EQ(second.substr(4), events[1].FilePath);

  // explorer: a failed close puts the record back with its source.
  monitor_.Clear();
  ASSERT_TRUE(g_FileTracker->TrackFile(L"\\??\\C:\\d\\att.docx", h, L"C:\\mail\\client.exe"));
  CloseExplorer(static_cast<LONG>(0xC0000008), h);
  ASSERT_TRUE(testutil::WaitForNoWorkers());
  EXPECT_TRUE(monitor_.Events().empty());
  CloseExplorer(0, h);
  ASSERT_TRUE(monitor_.WaitFor(1));
  EXPECT_EQ(L"C:\\d\\att.docx", monitor_.Events()[0].FilePath);
  EXPECT_EQ(L"C:\\mail\\client.exe", monitor_.Events()[0].Source);
}

TEST_F(TrackerWorkerTest, ExplorerCloseReportsTheSourceApplication) {
  ASSERT_NE(nullptr, CreateFileTracker());
  ASSERT_TRUE(g_FileTracker->TrackFile(L"\\??\\C:\\Users\\u\\Desktop\\att.docx", H(0x77), L"C:\\mail\\client.exe"));
  CloseExplorer(0, H(0x77));
  ASSERT_TRUE(monitor_.WaitFor(1));
  EXPECT_EQ(L"C:\\Users\\u\\Desktop\\att.docx", monitor_.Events()[0].FilePath);
  EXPECT_EQ(L"C:\\mail\\client.exe", monitor_.Events()[0].Source);
}

// With no monitor registered the worker's report goes to the suite window.
TEST(TrackerReport, WithoutMonitorTheSuiteWindowGetsIt) {
  testutil::UseHost(L"C:\\x\\HxTsr.exe");
  testutil::SuiteWindowCapture window;
  ASSERT_TRUE(window.ok());
  CMonitorFiles tracker;
  ASSERT_TRUE(tracker.RunFileWorker(L"C:\\d\\mail.pdf", FileClosedWorker));
  ASSERT_TRUE(window.PumpFor(1));
  EXPECT_EQ(L"C:\\d\\mail.pdf", window.Reports()[0].FilePath);
  EXPECT_EQ(58u, window.Reports()[0].ToolId);
}

}  // namespace
