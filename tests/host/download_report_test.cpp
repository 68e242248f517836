#include <gtest/gtest.h>

#include <string>

#include "common/test_support.h"
#include "host/download_report.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"

using namespace testsupport;

namespace {

void UseHost(const wchar_t* host, uint32_t enterprise = 0) {
  CGlobalInfo::Get().Reset();
  tag_HostIdentity id{host, L"C:\\Suite\\Tolmar64.dll", L"x.exe"};
  CGlobalInfo::Get().InitFrom(id, enterprise);
}

std::vector<std::string> Keys(const tag_PropertyList& list) {
  std::vector<std::string> keys;
  for (const tag_PropertyItem& item : list.items) keys.push_back(item.Key);
  return keys;
}

TEST(DownloadReport, ItemsAndOrderForBothEditions) {
  UseHost(L"C:\\QQ\\QQ.exe");
  tag_PropertyList list;
  ASSERT_TRUE(BuildDownloadReport(list, L"C:\\d\\a.zip", L"https://e.example/a.zip", L"https://e.example/", 0, false));
  EXPECT_EQ((std::vector<std::string>{"_type_", "extflag", "callsd", "toolid", "downloadurl", "parenturl", "filepath",
                                      "procid", "toolpath"}),
            Keys(list));
  EXPECT_EQ("downloadscan", list.items[0].Value);
  uint32_t toolId = 0;
  EXPECT_TRUE(FindItem(list, "toolid", PT_UINT32, &toolId, 4));
  EXPECT_EQ(7u, toolId);
  EXPECT_EQ(PT_BYTE, list.items[2].Type);

  ASSERT_TRUE(BuildDownloadReport(list, L"C:\\d\\a.zip", nullptr, L"", 72, true));
  EXPECT_EQ((std::vector<std::string>{"_type_", "extflag", "callsd", "toolid", "filepath", "pid", "toolpath"}),
            Keys(list));
  EXPECT_EQ("download", list.items[0].Value);
  EXPECT_TRUE(FindItem(list, "toolid", PT_UINT32, &toolId, 4));
  EXPECT_EQ(72u, toolId);
}

TEST(DownloadReport, NothingIsSentWithoutPathOrToolId) {
  UseHost(L"C:\\QQ\\QQ.exe");
  EXPECT_EQ(-1, SendDownloadReport(L"", nullptr, nullptr, 0));
  EXPECT_EQ(-1, SendDownloadReport(nullptr, nullptr, nullptr, 0));
  UseHost(L"C:\\x\\notepad.exe");
  EXPECT_EQ(-1, SendDownloadReport(L"C:\\d\\a.zip", nullptr, nullptr, 0));
  EXPECT_EQ(0, SendDownloadReport(L"C:\\d\\a.zip", nullptr, nullptr, 15));  // no window: dropped, still 0
}

TEST(DownloadTasks, FirstTaskStaysAndLookupIgnoresCase) {
  ClearDownloadTasks();
  RememberDownloadTask({L"https://a/1", L"https://a/", L"C:\\DL\\File.ZIP"});
  RememberDownloadTask({L"https://b/2", L"", L"c:\\dl\\file.zip"});
  tag_DownloadTask task;
  ASSERT_TRUE(TakeDownloadTask(L"C:\\dl\\FILE.zip", task));
  EXPECT_EQ(L"https://a/1", task.address);
  EXPECT_EQ(L"c:\\dl\\file.zip", task.path);
  EXPECT_FALSE(TakeDownloadTask(L"C:\\dl\\file.zip", task));  // taken
}

class TaskFile : public ::testing::Test {
 protected:
  void Write(const std::wstring& saveDir, const wchar_t* fileName, const char* referer = "https://p.example/") {
    std::string body = "[task]\r\nurl=https://e.example/get\r\n";
    if (referer) body += std::string("referer=") + referer + "\r\n";
    std::string save(saveDir.begin(), saveDir.end());
    std::wstring fn = fileName;
    body += "savePath=" + save + "\r\nfileName=" + std::string(fn.begin(), fn.end()) + "\r\n";
    WriteFileBytes(ini_, body);
  }
  std::wstring Capture() {
    ClearDownloadTasks();
    CaptureTaskIni(GetPrivateProfileStringW, L"TASK", L"Url", ini_.c_str());
    return path_;
  }
  bool Remembered(const std::wstring& path, tag_DownloadTask& task) { return TakeDownloadTask(path.c_str(), task); }

  TempDir dir_{L"task"};
  std::wstring ini_ = dir_ / L"task.ini";
  std::wstring path_;
};

TEST_F(TaskFile, NumberedNamesWhenTheTargetExists) {
  TempDir dl(L"dl");
  WriteFileBytes(dl / L"a.zip", "x");
  WriteFileBytes(dl / L"a(1).zip", "x");
  Write(dl.path(), L"a.zip");
  Capture();
  tag_DownloadTask task;
  ASSERT_TRUE(Remembered(dl / L"a(2).zip", task));
  EXPECT_EQ(L"https://e.example/get", task.address);
  EXPECT_EQ(L"https://p.example/", task.referrer);

  // A save path with a trailing backslash gets no second one; no extension
  // gives "name(1)".
  WriteFileBytes(dl / L"noext", "x");
  Write(dl.path() + L"\\", L"noext", nullptr);
  Capture();
  ASSERT_TRUE(Remembered(dl / L"noext(1)", task));
  EXPECT_EQ(L"", task.referrer);

  // The number goes into the file name, never into a dotted folder above it.
  const std::wstring dotted = dl / L"dl.d";
  CreateDirectoryW(dotted.c_str(), nullptr);
  WriteFileBytes(dotted + L"\\noext", "x");
  WriteFileBytes(dotted + L"\\v1.2.tar", "x");
  Write(dotted, L"noext");
  Capture();
  EXPECT_TRUE(Remembered(dotted + L"\\noext(1)", task));
  Write(dotted, L"v1.2.tar");
  Capture();
  EXPECT_TRUE(Remembered(dotted + L"\\v1.2(1).tar", task));

  Write(dl.path(), L"fresh.bin");
  Capture();
  EXPECT_TRUE(Remembered(dl / L"fresh.bin", task));
}

TEST_F(TaskFile, OtherKeysAndIncompleteFilesRecordNothing) {
  TempDir dl(L"dl2");
  Write(dl.path(), L"b.zip");
  ClearDownloadTasks();
  CaptureTaskIni(GetPrivateProfileStringW, L"task", L"savePath", ini_.c_str());
  tag_DownloadTask task;
  EXPECT_FALSE(Remembered(dl / L"b.zip", task));
  WriteFileBytes(ini_, "[task]\r\nurl=https://e.example/x\r\nfileName=b.zip\r\n");  // no savePath
  Capture();
  EXPECT_FALSE(Remembered(L"\\b.zip", task));
  EXPECT_FALSE(Remembered(L"b.zip", task));
}

// The report crosses into another process: the suite's stand-in prints what
// its windows receive.
TEST(DownloadReportToSuite, ReportsArriveAtTheSuiteWindows) {
  TempDir dir(L"console");
  SuiteConsole console;
  ASSERT_TRUE(console.Start(dir, 3));

  UseHost(L"C:\\QQ\\QQ.exe");
  EXPECT_EQ(0, SendDownloadReport(L"C:\\d\\a.zip", L"https://e.example/a.zip", L"https://e.example/", 0));
  // With no monitor registered, a file event takes the same road.
  FreeAllMonitors();
  NotifyMonitors(L"C:\\d\\b.pdf", nullptr, MONITOR_EVENT_DOWNLOAD_DONE, nullptr, nullptr, 0);
  // A registered monitor, even one that never qualifies, keeps events away
  // from the report.
  StartMonitor(RegisterMonitor(1, 0, [](tag_MonitorEvent*, ULONG_PTR) {}));
  NotifyMonitors(L"C:\\d\\suppressed.pdf", nullptr, MONITOR_EVENT_DOWNLOAD_DONE, nullptr, nullptr, 0);
  FreeAllMonitors();
  UseHost(L"C:\\QQ\\QQ.exe", 1);
  EXPECT_EQ(0, SendDownloadReport(L"C:\\d\\c.exe", nullptr, nullptr, 0));
  ASSERT_EQ(0, console.Wait());

  std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(3u, lines.size());
  const std::string pid = std::to_string(GetCurrentProcessId());
  EXPECT_NE(std::string::npos, lines[0].find("\"class\":\"QVornWarderClass\",\"dwData\":\"0x4d47534d\",\"dwDataText\":\"MSGM\""));
  EXPECT_NE(std::string::npos,
            lines[0].find("\"tag\":\"GFSD\",\"items\":[{\"key\":\"_type_\",\"type\":101,\"value\":\"downloadscan\"},"
                          "{\"key\":\"extflag\",\"type\":7,\"value\":0},{\"key\":\"callsd\",\"type\":11,\"value\":0},"
                          "{\"key\":\"toolid\",\"type\":7,\"value\":7},"
                          "{\"key\":\"downloadurl\",\"type\":102,\"value\":\"https://e.example/a.zip\"},"
                          "{\"key\":\"parenturl\",\"type\":102,\"value\":\"https://e.example/\"},"
                          "{\"key\":\"filepath\",\"type\":102,\"value\":\"C:\\\\d\\\\a.zip\"},"
                          "{\"key\":\"procid\",\"type\":7,\"value\":" + pid + "},"
                          "{\"key\":\"toolpath\",\"type\":102,\"value\":\"C:\\\\QQ\\\\QQ.exe\"}]}"))
      << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("\"value\":\"C:\\\\d\\\\b.pdf\"")) << lines[1];
  EXPECT_EQ(std::string::npos, lines[1].find("downloadurl"));
  EXPECT_NE(std::string::npos, lines[2].find("\"class\":\"EDRFTRACEMessageWnd\",\"dwData\":\"0x44534647\",\"dwDataText\":\"GFSD\""))
      << lines[2];
  EXPECT_NE(std::string::npos, lines[2].find("{\"key\":\"_type_\",\"type\":101,\"value\":\"download\"}"));
  EXPECT_NE(std::string::npos, lines[2].find("{\"key\":\"pid\",\"type\":7,\"value\":" + pid + "}"));
}

}  // namespace
