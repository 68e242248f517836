// File dialogs in real client processes under Wine, driven by the client
// itself: the old open dialog, the folder picker, the common item dialog
// (its events object and its results), the watched dialog boxes and
// aDrive's main window; what each client lets through unchecked; and the
// dialogs' results and last-error values beside the same client without
// the module.
#include <gtest/gtest.h>

#include "dlp/dlp_ui_run.h"

using namespace dlp;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

const wchar_t kOpen[] = L"\u6253\u5f00";                        // 打开
const wchar_t kSelectFolder[] = L"\u9009\u62e9\u6587\u4ef6\u5939";  // 选择文件夹
const wchar_t kDownloadFolder[] = L"\u9009\u62e9\u4e0b\u8f7d\u76ee\u5f55";  // 选择下载目录
const wchar_t kSettings[] = L"\u8bbe\u7f6e";                    // 设置
const wchar_t kPleaseSelect[] = L"\u8bf7\u9009\u62e9";          // 请选择

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Rules(L"apps=*\r\nblock=*\\secret*");
    allowed_ = world_.File(L"a.txt");
    other_ = world_.File(L"b.txt");
    secret_ = world_.File(L"secret.txt");
  }
  std::wstring Pick(const std::wstring& options, const std::wstring& path) {
    return L" pick " + Q(options) + L" " + Q(path) + L" ";
  }
  World world_;
  std::wstring allowed_, other_, secret_;
};

TEST_F(Dialogs, AnOpenDialogWithABlockedFileInItsSelectionReturnsCancelled) {
  const std::wstring dir = world_.Files();
  ClientRun run = world_.Ui(L"WeChat.exe", L"open " + Q(dir) + L" \"a.txt|secret.txt\" , open " + Q(dir) +
                                               L" \"a.txt|b.txt\" , open " + Q(dir) + L" secret.txt");
  ASSERT_EQ(0, run.exitCode);
  Fields blocked = Op(run, "open", 0), passed = Op(run, "open", 1), single = Op(run, "open", 2);
  for (const Fields& f : {blocked, single}) {
    EXPECT_EQ("0", f.at("result"));
    EXPECT_EQ("0", f.at("ext"));  // as if the user had cancelled
    EXPECT_EQ("0", f.at("offset"));
    EXPECT_EQ("0", f.at("second"));
    EXPECT_EQ("", f.at("names"));
  }
  EXPECT_EQ("1", passed.at("result"));
  EXPECT_EQ(Narrow(dir) + "|a.txt|b.txt", passed.at("names"));
  // Each chosen file is folder + name; the first selection's check stops
  // at the blocked file.
  std::vector<std::string> checked = CheckedPaths(world_);
  ASSERT_GE(checked.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{Narrow(allowed_), Narrow(secret_)}),
            std::vector<std::string>(checked.begin(), checked.begin() + 2));
  EXPECT_TRUE(WasChecked(world_, other_));
}

TEST_F(Dialogs, TheEightBitOpenDialogIsCheckedAsTheOtherIs) {
  const std::wstring dir = world_.Files();
  for (const wchar_t* host : {L"WeChat.exe", L"DingTalk.exe", L"Feishu.exe"}) {
    SCOPED_TRACE(Narrow(host));
    world_.ClearEngineLog();
    ClientRun run = world_.Ui(host, L"opena " + Q(dir) + L" \"a.txt|secret.txt\" , opena " + Q(dir) +
                                        L" \"a.txt|b.txt\" , opena " + Q(dir) + L" secret.txt , opena " + Q(dir) +
                                        L" b.txt");
    ASSERT_EQ(0, run.exitCode);
    for (size_t i : {0, 2}) {
      Fields blocked = Op(run, "opena", i);
      EXPECT_EQ("0", blocked.at("result")) << i;
      EXPECT_EQ("0", blocked.at("ext")) << i;  // as if the user had cancelled
      EXPECT_EQ("0", blocked.at("offset")) << i;
      EXPECT_EQ("", blocked.at("names")) << i;
    }
    EXPECT_EQ(Narrow(dir) + "|a.txt|b.txt", Op(run, "opena", 1).at("names"));
    EXPECT_EQ(Narrow(other_), Op(run, "opena", 3).at("names"));
    EXPECT_TRUE(WasChecked(world_, secret_));
    EXPECT_TRUE(WasChecked(world_, other_));
  }
}

TEST_F(Dialogs, AnItemDialogWithoutAnEventsObjectIsCheckedWhereItsResultsAreTaken) {
  // QQ and eCloud watch their dialogs' events objects; a dialog used
  // without one is checked at GetResults, on either system.
  for (const wchar_t* version : {L"win10", L"win7"}) {
    for (const wchar_t* host : {L"QQ.exe", L"eCloud.exe"}) {
      SCOPED_TRACE(Narrow(host) + " " + Narrow(version));
      Personality personality(host, version);
      world_.ClearEngineLog();
      ClientRun run = world_.Ui(host, Pick(L"-", secret_) + L"," + Pick(L"-", allowed_));
      ASSERT_EQ(0, run.exitCode);
      Fields refused = Op(run, "pick", 0), passed = Op(run, "pick", 1);
      EXPECT_EQ("0", refused.at("show"));
      EXPECT_EQ("8000ffff", refused.at("results"));
      EXPECT_EQ("0", refused.at("array"));
      EXPECT_EQ("0", passed.at("results"));
      EXPECT_EQ(Narrow(allowed_), passed.at("names"));
    }
  }
}

TEST_F(Dialogs, TheItemDialogStaysOpenOnABlockedSelectionUnlessItSaves) {
  Personality win10(L"QQ.exe", L"win10");
  std::wstring secret2 = world_.File(L"secret2.txt"), secret3 = world_.File(L"secret3.txt");
  std::wstring secret4 = world_.File(L"secret4.txt");
  ClientRun run = world_.Ui(L"QQ.exe", Pick(L"events", secret_) + L"," + Pick(L"events", allowed_) + L"," +
                                           Pick(L"events,title=Save As", secret2) + L"," +
                                           Pick(L"events,title=SAVE AS copy", secret3) + L"," +
                                           Pick(L"events,owner=" + std::wstring(kSettings), secret4));
  ASSERT_EQ(0, run.exitCode);
  Fields refused = Op(run, "pick", 0);
  EXPECT_EQ("1", refused.at("stayed"));
  EXPECT_EQ("800704c7", refused.at("show"));  // the user finally cancelled
  EXPECT_EQ("1", refused.at("fileok"));       // the client's own handler ran
  for (size_t i : {1, 2, 3, 4}) {
    SCOPED_TRACE(i);
    Fields closed = Op(run, "pick", i);
    EXPECT_EQ("0", closed.at("stayed"));
    EXPECT_EQ("0", closed.at("show"));
    EXPECT_EQ("0", closed.at("results"));
  }
  // Save dialogs and QQ's dialogs over its settings window are never checked.
  EXPECT_EQ((std::vector<std::string>{Narrow(secret_), Narrow(allowed_)}), CheckedPaths(world_));
}

TEST_F(Dialogs, EventsObjectsOutsideQQAreLeftAloneWhenTheyAreSites) {
  // DingTalk's Advise: a site object is not patched; one that fails every
  // query is.
  ClientRun run = world_.Ui(L"DingTalk.exe", Pick(L"site", secret_) + L"," + Pick(L"qifail", secret_));
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("0", Op(run, "pick", 0).at("stayed"));
  EXPECT_EQ("1", Op(run, "pick", 1).at("stayed"));
  EXPECT_EQ("1", Op(run, "pick", 1).at("fileok"));
}

TEST_F(Dialogs, GetResultsOfABlockedSelectionIsUnexpectedWithNoArray) {
  ClientRun run = world_.Ui(L"Weixin.exe", Pick(L"-", secret_) + L"," + Pick(L"-", allowed_));
  ASSERT_EQ(0, run.exitCode);
  Fields refused = Op(run, "pick", 0), passed = Op(run, "pick", 1);
  EXPECT_EQ("0", refused.at("show"));
  EXPECT_EQ("8000ffff", refused.at("results"));
  EXPECT_EQ("0", refused.at("array"));
  EXPECT_EQ("0", passed.at("results"));
  EXPECT_EQ(Narrow(allowed_), passed.at("names"));
}

// Which dialogs each client's GetResults takes for uploads. One client
// process runs its steps in order (what a step shows stays for the next),
// each with a blocked file of its own.
TEST_F(Dialogs, EachClientSkipsTheDialogsThatDoNotUpload) {
  const std::wstring mainFrame = L"mainframe " + Q(BinDir() + L"\\dlp_mainframe\\MainFrame.dll");
  struct Step {
    const char* what;
    std::wstring before;  // operations before the dialog
    bool checked;
  };
  struct Client {
    const wchar_t* host;
    const wchar_t* version;
    std::vector<Step> steps;
  };
  const Client clients[] = {
      {L"Weixin.exe", nullptr,
       {{"after a folder dialog", L"window " + Q(kSelectFolder), false},
        {"after an open dialog", L"window " + Q(kOpen), true},
        {"with a folder window in front", L"foreground " + Q(kSelectFolder), false}}},
      {L"WeiyunApp.exe", nullptr,
       {{"after its download-folder dialog", L"window " + Q(kDownloadFolder), false},
        {"after an open dialog", L"window " + Q(kOpen) + L" , foreground other", true},
        {"with its settings in front", L"foreground " + Q(kSettings), false}}},
      {L"aDrive.exe", nullptr,
       {{"clicked on 0xFFF7F6", L"chrome FFF7F6", false},
        {"clicked on 0xFFF7F7", L"chrome FFF7F7", true}}},
      {L"DingTalk.exe", nullptr,
       {{"from its main frame", mainFrame + L" 30", true},
        {"from a shallow call into it", mainFrame + L" 4", false}}},
      {L"Feishu.exe", L"win10",
       {{"without its bar on Windows 10", L"foreground other", true},
        {"with its light bar", L"feishu F7F6F5", false},
        {"with another bar", L"feishu 262627", true}}},
      {L"Feishu.exe", L"win7", {{"without its bar on build 7601", L"foreground other", false}}},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(Narrow(client.host) + (client.version ? " " + Narrow(client.version) : ""));
    Personality personality(client.host, client.version);
    world_.ClearEngineLog();
    std::wstring ops;
    std::vector<std::wstring> files;
    for (size_t i = 0; i < client.steps.size(); ++i) {
      files.push_back(world_.File(L"secret" + std::to_wstring(i) + L".txt"));
      const std::wstring& before = client.steps[i].before;
      ops += (before.empty() ? L"" : before + L" ,") + Pick(L"-", files.back()) + L" , ";
    }
    ClientRun run = world_.Ui(client.host, ops);
    SCOPED_TRACE(Printed(run));
    ASSERT_EQ(0, run.exitCode);
    for (size_t i = 0; i < client.steps.size(); ++i) {
      SCOPED_TRACE(client.steps[i].what);
      Fields pick = Op(run, "pick", i);
      ASSERT_FALSE(pick.empty());
      EXPECT_EQ("0", pick.at("show"));
      EXPECT_EQ(client.steps[i].checked ? "8000ffff" : "0", pick.at("results"));
      EXPECT_EQ(client.steps[i].checked, WasChecked(world_, files[i]));
      // The steps that put a window in front are about that window.
      if (pick.count("front")) {
        EXPECT_EQ("1", pick.at("front")) << "the client's window did not come to the front";
      }
    }
    if (run.Has("feishu bar=0 foreground=1")) ADD_FAILURE() << "the bar is not the first child's next sibling";
  }
}

TEST_F(Dialogs, aDrivesMainWindowProcedureIsHookedOnceItsChromeWindowExists) {
  ClientRun run = world_.Ui(L"aDrive.exe", L"chrome FFF7F6");
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("1", Op(run, "chrome").at("hooked"));
  EXPECT_EQ("fff7f6", Op(run, "chrome").at("pixel"));
  // In other clients the row is not there.
  EXPECT_EQ("0", Op(world_.Ui(L"Weixin.exe", L"chrome FFF7F6"), "chrome").at("hooked"));
}

TEST_F(Dialogs, DingTalksFolderPickerChecksFoldersButNotDriveRoots) {
  std::wstring secretFolder = world_.Folder(L"secret folder"), folder = world_.Folder(L"plain folder");
  ClientRun run = world_.Ui(L"DingTalk.exe", L"browse C:\\ , browse " + Q(secretFolder) + L" , browse " + Q(folder));
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("1", Op(run, "browse", 0).at("result"));
  EXPECT_EQ("C:\\", Op(run, "browse", 0).at("path"));
  EXPECT_EQ("0", Op(run, "browse", 1).at("result"));
  EXPECT_EQ("1", Op(run, "browse", 2).at("result"));
  EXPECT_EQ((std::vector<std::string>{Narrow(secretFolder), Narrow(folder)}), CheckedPaths(world_));
  // Another client's folder picker is not checked.
  world_.ClearEngineLog();
  EXPECT_EQ("1", Op(world_.Ui(L"QQ.exe", L"browse " + Q(secretFolder)), "browse").at("result"));
  EXPECT_TRUE(CheckedPaths(world_).empty());
}

// Runs in a Chinese locale (code page 936), where the dialog boxes' 8-bit
// titles are the clients' own.
TEST_F(Dialogs, Cp936DialogBoxTitledPleaseSelectSwallowsItsOkOnABlockedSelection) {
  if (GetACP() != 936) GTEST_SKIP() << "needs the Chinese locale (code page 936), this run has " << GetACP();
  Personality win10(L"QQ.exe", L"win10");
  ClientRun run = world_.Ui(L"QQ.exe", L"select " + Q(secret_) + L" , box #32770 " + Q(kPleaseSelect) +
                                           L" , box dlp_ui_box " + Q(kPleaseSelect) + L" , box #32770 other , select " +
                                           Q(allowed_) + L" , box #32770 " + Q(kPleaseSelect));
  SCOPED_TRACE(Printed(run));
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("1", Op(run, "select", 0).at("calls"));  // the client's own handler ran
  struct Expect {
    const char* subclassed;
    const char* ok;
  };
  const Expect expected[] = {{"1", "0"}, {"0", "1"}, {"0", "1"}, {"1", "1"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Fields box = Op(run, "box", i);
    EXPECT_EQ(expected[i].subclassed, box.at("subclassed"));
    EXPECT_EQ(expected[i].ok, box.at("ok"));
    // Destroyed while subclassed: its own procedure still sees the end.
    EXPECT_EQ("1", box.at("ncdestroy"));
  }
}

// Nothing blocked: every dialog returns what it returns without the module,
// with the same last-error value.
TEST_F(Dialogs, WithNothingBlockedEveryDialogAnswersAsWithoutTheModule) {
  world_.Rules(L"apps=*\r\nblock=*\\nothing-matches*");
  const std::wstring dir = world_.Files(), folder = world_.Folder(L"plain folder");
  struct Case {
    const wchar_t* host;
    std::wstring ops;
    std::vector<std::wstring> checked;  // asked about, each
  };
  const Case cases[] = {
      {L"WeChat.exe", L"open " + Q(dir) + L" \"a.txt|b.txt\" , browse " + Q(folder) + L" , box #32770 " + Q(kPleaseSelect),
       {allowed_, other_}},
      {L"QQ.exe", Pick(L"events", secret_) + L", select " + Q(secret_) + L" , box #32770 x", {secret_}},
      {L"DingTalk.exe", L"browse " + Q(folder) + L" ," + Pick(L"events", secret_), {folder, secret_}},
      {L"aDrive.exe", Pick(L"-", secret_) + L", open " + Q(dir) + L" a.txt", {secret_, allowed_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.host));
    Personality win10(c.host, L"win10");
    world_.ClearEngineLog();
    ExpectSameAsWithoutTheModule(world_, c.host, c.ops);
    for (const std::wstring& path : c.checked) EXPECT_TRUE(WasChecked(world_, path)) << Narrow(path);
  }
}

}  // namespace
