// Downloads reach the suite from real host processes: the test host runs
// under host names with the module injected, performs the file operations a
// browser, download manager or messenger performs, and the suite's console
// prints what arrives.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_support.h"

using namespace e2e;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

// The operations for "write a temporary file, rename it to its final name".
std::wstring WriteAndRename(const std::wstring& temp, const std::wstring& final) {
  return L"write " + Q(temp) + L" data , movex " + Q(temp) + L" " + Q(final) + L" 1";
}

// A report line's items for the file and the host kind.
void ExpectReport(const std::string& line, const std::wstring& file, uint32_t toolId) {
  EXPECT_TRUE(Contains(line, "{\"key\":\"filepath\",\"type\":102,\"value\":\"" + JsonPath(file) + "\"}")) << line;
  EXPECT_TRUE(Contains(line, "{\"key\":\"toolid\",\"type\":7,\"value\":" + std::to_string(toolId) + "}")) << line;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.ConsoleReady()); }

  // Runs the operations with and without the module; the host must see the
  // same results and last-error values either way.
  HostRun RunBoth(const std::wstring& host, const std::wstring& withModule, const std::wstring& withoutModule) {
    HostRun plain = world_.Run(host, withoutModule, false);
    HostRun hooked = world_.Run(host, withModule, true);
    EXPECT_EQ(0, hooked.exitCode);
    EXPECT_EQ(plain.host, hooked.host) << "the module changed what the host saw";
    EXPECT_TRUE(plain.reports.empty());
    return hooked;
  }

  // A folder inside the Windows Mail app's attachment folder.
  std::wstring MailFilesFolder(const wchar_t* leaf) {
    std::wstring folder = world_.Downloads();
    for (const wchar_t* part : {L"Packages", L"microsoft.windowscommunicationsapps_8wekyb3d8bbwe", L"LocalState",
                                L"Files", leaf}) {
      folder += std::wstring(L"\\") + part;
      CreateDirectoryW(folder.c_str(), nullptr);
    }
    return folder;
  }

  World world_;
};

TEST_F(Downloads, BrowsersAndDownloadManagersReportFinishedFiles) {
  struct Case {
    const wchar_t* host;
    const wchar_t* temp;
    const wchar_t* final;
    uint32_t toolId;  // 0: nothing reported
  };
  const Case cases[] = {
      {L"chrome.exe", L"report.pdf.crdownload", L"report.pdf", 15},
      {L"firefox.exe", L"x.zip.part", L"x.zip", 18},
      {L"firefox.exe", L"y.part.part", L"y.part", 0},  // a part file is never final
      {L"Feishu.exe", L"f.pdf.drivedownload", L"f.pdf", 1008},  // the second extension of its list
      {L"QQ.exe", L"b.doc.par.temp", L"b.doc", 7},
      {L"msedge.exe", L"e.msi.crdownload", L"e.msi", 49},
      {L"notepad.exe", L"n.zip.crdownload", L"n.zip", 0},  // not a known host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.host) + L" " + c.temp));
    std::wstring temp = world_.Dl(c.temp), final = world_.Dl(c.final);
    std::wstring plainFinal = world_.Dl(std::wstring(L"plain_") + c.final);
    HostRun plain = world_.Run(c.host, WriteAndRename(temp, plainFinal), false);
    HostRun run = world_.Run(c.host, WriteAndRename(temp, final), true);
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(plain.host, run.host);
    EXPECT_TRUE(FileExists(final));
    if (!c.toolId) {
      EXPECT_TRUE(run.reports.empty()) << run.reports.front();
      continue;
    }
    ASSERT_EQ(1u, run.reports.size());
    const std::string& line = run.reports[0];
    // No suite product is installed around the module: it runs as the
    // enterprise product's and reports to the enterprise window.
    EXPECT_TRUE(Contains(line, "\"class\":\"EDRFTRACEMessageWnd\",\"dwData\":\"0x44534647\"")) << line;
    EXPECT_TRUE(Contains(line, "\"tag\":\"GFSD\"")) << line;
    EXPECT_TRUE(Contains(line, "{\"key\":\"_type_\",\"type\":101,\"value\":\"download\"}")) << line;
    ExpectReport(line, final, c.toolId);
  }
}

TEST_F(Downloads, ConsumerProductNeedsTheWarderVersionForBrowsers) {
  world_.MakeConsumerProduct();
  // Without the version file the browser gets no hooks.
  HostRun none = world_.Run(L"chrome.exe", WriteAndRename(world_.Dl(L"a.zip.crdownload"), world_.Dl(L"a.zip")));
  EXPECT_TRUE(none.reports.empty());
  world_.PlaceVersionFile(L"Vornwarderpro.tpi", L"tolmar_version_3_1_1_4639.dll");
  HostRun old = world_.Run(L"chrome.exe", WriteAndRename(world_.Dl(L"b.zip.crdownload"), world_.Dl(L"b.zip")));
  EXPECT_TRUE(old.reports.empty());

  world_.PlaceVersionFile(L"Vornwarderpro.tpi", L"tolmar_version_3_1_1_4640.dll");
  HostRun run = world_.Run(L"chrome.exe", WriteAndRename(world_.Dl(L"c.zip.crdownload"), world_.Dl(L"c.zip")));
  ASSERT_EQ(1u, run.reports.size());
  const std::string& line = run.reports[0];
  EXPECT_TRUE(Contains(line, "\"class\":\"QVornWarderClass\",\"dwData\":\"0x4d47534d\"")) << line;
  EXPECT_TRUE(Contains(line, "{\"key\":\"_type_\",\"type\":101,\"value\":\"downloadscan\"}")) << line;
  EXPECT_TRUE(Contains(line, "{\"key\":\"procid\",\"type\":7,")) << line;
  ExpectReport(line, world_.Dl(L"c.zip"), 15);

  // QQ needs no version file, and its messenger gate is on by default.
  HostRun qq = world_.Run(L"QQ.exe", WriteAndRename(world_.Dl(L"q.doc.par.temp"), world_.Dl(L"q.doc")));
  ASSERT_EQ(1u, qq.reports.size());
  ExpectReport(qq.reports[0], world_.Dl(L"q.doc"), 7);
}

TEST_F(Downloads, BrowserChildProcessesGetNoHooks) {
  HostRun child = world_.Run(L"chrome.exe", L"--type=renderer hooks , " +
                                                WriteAndRename(world_.Dl(L"r.zip.crdownload"), world_.Dl(L"r.zip")));
  EXPECT_TRUE(child.reports.empty());
  for (const std::string& line : child.host)
    if (Contains(line, "hook ")) {
      EXPECT_TRUE(Contains(line, "=0")) << line;
    }
}

TEST_F(Downloads, QQBrowserTaskFileGivesAddressAndReferrer) {
  std::wstring task = world_.Dl(L"task.ini");
  std::string save = Utf8(world_.Downloads());
  WriteFileBytes(task, "[task]\r\nurl=https://dl.example/r.exe\r\nreferer=https://www.example/page\r\nsavePath=" + save +
                           "\r\nfileName=r.exe\r\n");
  std::wstring temp = world_.Dl(L"r.kqb1"), final = world_.Dl(L"r.exe");
  HostRun run = RunBoth(L"QQBrowser.exe", L"ini " + Q(task) + L" task url , " + WriteAndRename(temp, final),
                        L"ini " + Q(task) + L" task url , " + WriteAndRename(temp, world_.Dl(L"plain.exe")));
  ASSERT_EQ(1u, run.reports.size());
  const std::string& line = run.reports[0];
  ExpectReport(line, final, 34);
  EXPECT_TRUE(Contains(line, "{\"key\":\"downloadurl\",\"type\":102,\"value\":\"https://dl.example/r.exe\"}")) << line;
  EXPECT_TRUE(Contains(line, "{\"key\":\"parenturl\",\"type\":102,\"value\":\"https://www.example/page\"}")) << line;
}

TEST_F(Downloads, DownloadManagersReportWhenTheirControlFileIsDeleted) {
  std::wstring iso = world_.Dl(L"big.iso");
  WriteFileBytes(iso, "iso");
  std::wstring control = iso + L".aria2";
  WriteFileBytes(control, "c");
  HostRun aria = world_.Run(L"aria2c.exe", L"delete " + Q(control));
  EXPECT_EQ(std::vector<std::string>{"delete result=1 error=0"}, aria.host);
  ASSERT_EQ(1u, aria.reports.size());
  ExpectReport(aria.reports[0], iso, 73);

  // A failing delete still reaches the rule, which reports nothing, and the
  // caller sees the real last-error value.
  HostRun missing = world_.Run(L"aria2c.exe", L"delete " + Q(control));
  EXPECT_EQ(std::vector<std::string>{"delete result=0 error=2"}, missing.host);
  EXPECT_TRUE(missing.reports.empty());

  std::wstring part = iso + L".0123456789abcdef0123456789abcdef.tmp";
  WriteFileBytes(part, "p");
  HostRun pan = world_.Run(L"123pan-service-worker.exe", L"delete " + Q(part));
  ASSERT_EQ(1u, pan.reports.size());
  ExpectReport(pan.reports[0], iso, 77);
}

TEST_F(Downloads, WeChatStorageWritesAreReportedAtClose) {
  // The client as "Weixin.exe" keeps its per-thread write map from start-up.
  std::wstring folder = world_.Dl(L"msg");
  for (const wchar_t* sub : {L"", L"\\file", L"\\file\\2024-01"}) CreateDirectoryW((folder + sub).c_str(), nullptr);
  std::wstring file = folder + L"\\file\\2024-01\\a.pdf";
  HostRun run = RunBoth(L"Weixin.exe", L"write " + Q(file) + L" pdf",
                        L"write " + Q(folder + L"\\file\\2024-01\\b.pdf") + L" pdf");
  ASSERT_EQ(1u, run.reports.size());
  // The write map keeps paths in lower case.
  std::wstring lowered = file;
  CharLowerW(&lowered[0]);
  ExpectReport(run.reports[0], lowered, 50);
  // A log file in the same folder is not a download.
  HostRun log = world_.Run(L"Weixin.exe", L"write " + Q(folder + L"\\file\\2024-01\\a.log") + L" log");
  EXPECT_TRUE(log.reports.empty());
}

TEST_F(Downloads, WindowsMailAttachmentsAreReportedWhenWritten) {
  const std::wstring folder = MailFilesFolder(L"S0");
  std::wstring attachment = folder + L"\\invoice.pdf";
  // The report leaves on a worker thread after the close: the host waits a
  // moment before it ends.
  HostRun run = RunBoth(L"HxTsr.exe", L"ntwrite " + Q(attachment) + L" pdf , sleep 500",
                        L"ntwrite " + Q(folder + L"\\plain.pdf") + L" pdf , sleep 500");
  ASSERT_EQ(1u, run.reports.size());
  ExpectReport(run.reports[0], attachment, 58);
  HostRun outside = world_.Run(L"HxTsr.exe", L"ntwrite " + Q(world_.Dl(L"other.pdf")) + L" pdf , sleep 500");
  EXPECT_TRUE(outside.reports.empty());
}

TEST_F(Downloads, ReportsMadeUnderTheLoaderLockOrAtExitArriveAndTheHostEnds) {
  // A module of the host renames a finished download in its DllMain: at
  // load, with the loader lock owned, and at the process's exit.
  const std::wstring mover = BinDir() + L"\\dllmain_mover.dll";
  // Under the loader lock and at exit the suite's window cannot be checked
  // (the check may load modules): those reports go to a window that the
  // module's sender checked before, so the host runs on a little first.
  struct Case {
    const wchar_t* variable;
    const wchar_t* name;
    const wchar_t* after;
  } cases[] = {{L"TOLMAR_ATTACH_MOVE", L"atload.zip", L" , sleep 1000"}, {L"TOLMAR_DETACH_MOVE", L"atexit.zip", L" , sleep 1000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.variable)));
    const std::wstring temp = world_.Dl(std::wstring(c.name) + L".crdownload"), final = world_.Dl(c.name);
    WriteFileBytes(temp, "data");
    SetEnvironmentVariableW(c.variable, (temp + L"|" + final).c_str());
    HostRun run = world_.Run(L"chrome.exe", L"load " + Q(mover) + c.after);
    SetEnvironmentVariableW(c.variable, nullptr);
    EXPECT_EQ(0, run.exitCode) << "-1: the host never ended";
    ASSERT_EQ(1u, run.host.size());
    EXPECT_TRUE(Contains(run.host[0], "load result=1 ")) << run.host[0];
    ASSERT_EQ(1u, run.reports.size());
    ExpectReport(run.reports[0], final, 15);
  }
}

TEST_F(Downloads, AWorkersReportOutlivesAHostThatEndsAtOnce) {
  const std::wstring folder = MailFilesFolder(L"S1");
  // The Windows Mail app's tracked close, and WhatsApp's zone stream of a
  // relative name (the host's current folder is the download folder): each
  // host ends right after the call whose report leaves on a worker.
  const std::wstring attachment = folder + L"\\exit.pdf";
  HostRun mail = world_.Run(L"HxTsr.exe", L"ntwrite " + Q(attachment) + L" pdf", true, true);
  ASSERT_EQ(1u, mail.reports.size());
  ExpectReport(mail.reports[0], attachment, 58);

  DeleteFileW(world_.Dl(L"photo.jpg").c_str());
  HostRun whatsapp =
      world_.Run(L"WhatsApp.exe", L"cd " + Q(world_.Downloads()) + L" , write photo.jpg:Zone.Identifier z", true, true);
  EXPECT_EQ("cd result=1 error=0", whatsapp.host.at(0));
  ASSERT_EQ(1u, whatsapp.reports.size());
  ExpectReport(whatsapp.reports[0], world_.Dl(L"photo.jpg"), 1005);
}

TEST_F(Downloads, DingTalkReportsFolderDownloadsOutsideItsOwnFolder) {
  std::wstring temp = world_.Dl(L"p.zip.folderdownload"), final = world_.Dl(L"p.zip");
  HostRun run = RunBoth(L"DingTalk.exe", WriteAndRename(temp, final), WriteAndRename(temp, world_.Dl(L"plain.zip")));
  ASSERT_EQ(1u, run.reports.size());
  ExpectReport(run.reports[0], final, 1001);
  // A plain ".download" rename is not the folder-download form.
  HostRun other = world_.Run(L"DingTalk.exe", WriteAndRename(world_.Dl(L"q.zip.download"), world_.Dl(L"q.zip")));
  EXPECT_TRUE(other.reports.empty());
}

TEST_F(Downloads, RegisteredMonitorReceivesRecordsInsteadOfTheReport) {
  std::wstring host = world_.HostCopy(L"chrome.exe", L"monitor_host.exe");
  std::wstring temp = world_.Dl(L"m.zip.crdownload"), final = world_.Dl(L"m.zip");
  WriteFileBytes(temp, "m");
  HostRun run = world_.RunProgram(host, Q(world_.Module()) + L" " + Q(temp) + L" " + Q(final), false);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_TRUE(run.reports.empty());
  ASSERT_EQ(3u, run.host.size());
  EXPECT_EQ("init=1", run.host[0]);
  EXPECT_EQ("event code=4 size=9248 context=42 source=" + Utf8(host) + " file=" + Utf8(final) +
                " url= referrer= marker=1",
            run.host[1]);
  EXPECT_EQ("movex result=1 error=0", run.host[2]);
}

TEST_F(Downloads, AHostThatEndsWhileAMonitorCallbackRunsStillEnds) {
  // The thread inside the callback holds the monitor lock when ExitProcess
  // ends it; the module's unload must not wait for that lock.
  std::wstring host = world_.HostCopy(L"chrome.exe", L"monitor_host.exe");
  std::wstring temp = world_.Dl(L"h.zip.crdownload"), final = world_.Dl(L"h.zip");
  WriteFileBytes(temp, "h");
  HostRun run = world_.RunProgram(host, Q(world_.Module()) + L" " + Q(temp) + L" " + Q(final) + L" hold", false);
  EXPECT_EQ(0, run.exitCode);
  ASSERT_EQ(3u, run.host.size());
  EXPECT_EQ("held", run.host[2]);
}

// Which MoveFileExW is patched depends on the Windows version the host sees.
class WindowsVersion {
 public:
  WindowsVersion(const wchar_t* exe, const wchar_t* version) {
    registry_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + exe).c_str(), L"Version", version);
  }

 private:
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

TEST_F(Downloads, MoveFileExIsPatchedInTheModuleTheSystemVersionCalls) {
  struct Case {
    const wchar_t* version;
    const char* patched;
    const char* untouched;
  };
  const Case cases[] = {{L"win7", "hook kernel32.dll!MoveFileExW=1", "hook kernelbase.dll!MoveFileExW=0"},
                        {L"win10", "hook kernelbase.dll!MoveFileExW=1", "hook kernel32.dll!MoveFileExW=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.version)));
    WindowsVersion personality(L"chrome.exe", c.version);
    std::wstring temp = world_.Dl(std::wstring(c.version) + L".zip.crdownload");
    std::wstring final = world_.Dl(std::wstring(c.version) + L".zip");
    HostRun run = world_.Run(L"chrome.exe", L"hooks , " + WriteAndRename(temp, final));
    auto has = [&](const char* line) {
      for (const std::string& l : run.host)
        if (l == line) return true;
      return false;
    };
    EXPECT_TRUE(has(c.patched));
    EXPECT_TRUE(has(c.untouched));
    EXPECT_TRUE(has("hook kernelbase.dll!DeleteFileW=0"));  // only the browser's set
    ASSERT_EQ(1u, run.reports.size());
    ExpectReport(run.reports[0], final, 15);
  }
}

TEST_F(Downloads, WeChatAttachmentCopiesOnWindows10ReportBothFiles) {
  // The CopyFileW monitor exists from Windows 6.2 on.
  WindowsVersion personality(L"Weixin.exe", L"win10");
  std::wstring attach = world_.Downloads();
  for (const wchar_t* part : {L"\\msg", L"\\attach", L"\\9f", L"\\F"}) {
    attach += part;
    CreateDirectoryW(attach.c_str(), nullptr);
  }
  std::wstring source = attach + L"\\a.docx", target = world_.Dl(L"saved.docx");
  WriteFileBytes(source, "doc");
  std::wstring ops = L"hooks , copy " + Q(source) + L" " + Q(target) + L" , copy " + Q(world_.Dl(L"none.docx")) +
                     L" " + Q(target);
  HostRun plain = world_.Run(L"Weixin.exe", ops, false);
  HostRun run = world_.Run(L"Weixin.exe", ops, true);
  std::vector<std::string> plainOps, hookedOps;
  for (const std::string& l : plain.host) if (l.rfind("copy", 0) == 0) plainOps.push_back(l);
  for (const std::string& l : run.host) if (l.rfind("copy", 0) == 0) hookedOps.push_back(l);
  EXPECT_EQ(plainOps, hookedOps);
  EXPECT_EQ((std::vector<std::string>{"copy result=1 error=0", "copy result=0 error=2"}), hookedOps);
  EXPECT_NE(run.host.end(), std::find(run.host.begin(), run.host.end(), "hook kernelbase.dll!CopyFileW=1"));
  ASSERT_EQ(2u, run.reports.size());
  ExpectReport(run.reports[0], source, 50);
  ExpectReport(run.reports[1], target, 50);
}

TEST_F(Downloads, BadPathsNeverChangeTheHostsResults) {
  std::wstring longPath = L"C:\\" + std::wstring(300, L'a');
  std::wstring veryLong = L"C:\\" + std::wstring(3000, L'b') + L".crdownload";
  std::wstring ops = L"movex <null> <null> 0 , movex \"\" \"\" 0 , movex " + Q(longPath) + L" " + Q(longPath) +
                     L" 0 , movex " + Q(veryLong) + L" " + Q(veryLong.substr(0, 3003)) + L" 1 , delete <null> , delete \"\" , delete " +
                     Q(veryLong) + L" , copy <null> <null> , write " + Q(veryLong) + L" x";
  for (const wchar_t* host : {L"chrome.exe", L"aria2c.exe", L"WeChat.exe", L"DingTalk.exe"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(host)));
    HostRun run = RunBoth(host, ops, ops);
    EXPECT_TRUE(run.reports.empty());
  }
}

}  // namespace
