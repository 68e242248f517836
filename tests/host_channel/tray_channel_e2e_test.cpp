// The tray channel across processes, with tolmar-console.exe as the tray and
// the test "warder64.dll" beside this program as the suite's monitor module.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "host_channel/tray_test_support.h"

namespace {

using testsupport::ChildProcess;
using testsupport::TempDir;

class TrayConsole {
 public:
  bool Start(const TempDir& dir, const std::wstring& options) {
    output_ = dir / L"tray.out";
    std::wstring ready = dir / L"tray.ready";
    // The genuine console, signed and in the suite's installation folder.
    install_.SetFolder(testsupport::SuiteInstall::Dir());
    std::wstring cmd = testsupport::Quote(testsupport::SuiteInstall::Console()) + L" --timeout 120 --ready-file " +
                       testsupport::Quote(ready) + L" " + options;
    return child_.Start(cmd, output_) && testsupport::WaitForFile(ready, 20000);
  }
  std::vector<std::string> Lines() const { return testsupport::Lines(testsupport::ReadFileBytes(output_)); }
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    for (const std::string& line : Lines())
      if (line.find("\"tag\":\"IUGM\"") != std::string::npos) requests.push_back(line);
    return requests;
  }
  // Waits until the console printed a line containing `text`.
  bool WaitForLine(const std::string& text, DWORD ms = 10000) {
    for (DWORD waited = 0; waited <= ms; waited += 50) {
      for (const std::string& line : Lines())
        if (line.find(text) != std::string::npos) return true;
      Sleep(50);
    }
    return false;
  }

 private:
  testsupport::SuiteInstall install_;
  ChildProcess child_;
  std::wstring output_;
};

tag_PropertyList Request() {
  tag_PropertyList list;
  AddPropertyAStr(list, "_type_", "urlquery");
  AddPropertyAStr(list, "url", "http://bad.example/");
  return list;
}

struct Outcome {
  BOOL result;
  DWORD elapsed;
  tag_PropertyList answer;
};

Outcome SendOnce(uint32_t mode, uint32_t timeLimit) {
  CTrayUi* request = new CTrayUi;
  request->m_mode = mode;
  request->m_timeLimit = timeLimit;
  Outcome outcome;
  DWORD start = GetTickCount();
  outcome.result = request->Send(Request(), &outcome.answer);
  outcome.elapsed = GetTickCount() - start;
  request->Release();
  return outcome;
}

class TrayChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTrayRunning(1);
    ASSERT_EQ(nullptr, FindWindowW(kSuiteWindowClass, nullptr)) << "another suite window is open";
  }
  TempDir dir_{L"tray"};
  TrayConsole tray_;
};

TEST_F(TrayChannel, Mode1Answer) {
  ASSERT_TRUE(tray_.Start(dir_, L"--tray-answer 6"));
  Outcome o = SendOnce(1, kTrayNoTimeLimit);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(6u, FindU32(o.answer, "userresp"));
  EXPECT_EQ(nullptr, FindPropertyItem(o.answer, "_obj_64", PT_UINT64));
  std::vector<std::string> requests = tray_.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_NE(std::string::npos, requests[0].find("\"dwData\":\"0x4d47534d\""));
  EXPECT_NE(std::string::npos, requests[0].find("{\"key\":\"_type_\",\"type\":101,\"value\":\"urlquery\"}"));
  EXPECT_NE(std::string::npos, requests[0].find("\"key\":\"_msgwnd_64\",\"type\":7"));
  EXPECT_NE(std::string::npos, requests[0].find("\"key\":\"_obj_64\",\"type\":8"));
}

TEST_F(TrayChannel, ProgressKeepsTheLimitAlive) {
  // 1315 at once, 1316 after 2 s, the answer after 4 s: past the 3 s limit,
  // which each progress message starts again.
  ASSERT_TRUE(tray_.Start(dir_, L"--tray-answer 8 --tray-progress 2000"));
  Outcome o = SendOnce(1, 3000);
  ASSERT_TRUE(o.result);
  EXPECT_EQ(8u, FindU32(o.answer, "userresp"));
  EXPECT_GT(o.elapsed, 3000u);
}

TEST_F(TrayChannel, SilentTrayEndsAtTheLimit) {
  ASSERT_TRUE(tray_.Start(dir_, L"--tray-silent"));
  Outcome o = SendOnce(1, 1500);
  EXPECT_FALSE(o.result);
  EXPECT_GE(o.elapsed, 1500u);
  EXPECT_EQ(1u, tray_.Requests().size());
}

TEST_F(TrayChannel, SilentTrayAndTrayNotRunning) {
  SetTrayRunning(0);
  ASSERT_TRUE(tray_.Start(dir_, L"--tray-silent"));
  Outcome o = SendOnce(1, kTrayNoTimeLimit);  // no limit: the monitor module's answer ends the wait
  EXPECT_FALSE(o.result);
  EXPECT_EQ(1u, tray_.Requests().size());
}

TEST_F(TrayChannel, NoTrayWindow) {
  Outcome o = SendOnce(1, kTrayNoTimeLimit);
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(o.answer.items.empty());
}

TEST_F(TrayChannel, Mode2AnswerAndMode2Finished) {
  {
    TrayConsole tray;
    ASSERT_TRUE(tray.Start(dir_, L"--tray-answer 3"));
    Outcome o = SendOnce(2, kTrayNoTimeLimit);
    ASSERT_TRUE(o.result);
    EXPECT_EQ(3u, FindU32(o.answer, "userresp"));
  }
  TempDir other(L"tray2");
  TrayConsole finishing;
  ASSERT_TRUE(finishing.Start(other, L"--tray-no-answer --tray-progress 300"));
  Outcome o = SendOnce(2, kTrayNoTimeLimit);  // ended only by 1317
  EXPECT_FALSE(o.result);
  EXPECT_TRUE(finishing.WaitForLine("\"tray\":\"finished\""));
}

TEST_F(TrayChannel, SecondSendOnTheSameObject) {
  ASSERT_TRUE(tray_.Start(dir_, L"--tray-answer 1"));
  CTrayUi* request = new CTrayUi;
  tag_PropertyList answer;
  EXPECT_TRUE(request->Send(Request(), &answer));
  EXPECT_FALSE(request->Send(Request(), &answer));
  request->Release();
  EXPECT_TRUE(tray_.WaitForLine("\"tray\":\"answered\""));
  EXPECT_EQ(1u, tray_.Requests().size());
}

}  // namespace
