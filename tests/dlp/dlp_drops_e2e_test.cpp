// Drag and drop and the clipboard in real client processes under Wine: a
// drop onto a window registered with RegisterDragDrop (DoDragDrop inside
// the client), the client's own DragQueryFileW calls, the real clipboard
// under Xvfb through GetClipboardData and OleGetClipboard; drop targets
// that cannot be read; and the results and last-error values beside the
// same client without the module.
#include <gtest/gtest.h>

#include "dlp/dlp_ui_run.h"

using namespace dlp;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

class Drops : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Rules(L"apps=*\r\nblock=*\\secret*");
    a_ = world_.File(L"a.txt");
    b_ = world_.File(L"b.txt");
    secret_ = world_.File(L"secret.txt");
  }
  static std::wstring List(std::initializer_list<std::wstring> paths) {
    std::wstring list;
    for (const std::wstring& p : paths) list += (list.empty() ? L"" : L"|") + p;
    return Q(list);
  }
  size_t TimesChecked(const std::wstring& path) const {
    size_t n = 0;
    for (const std::string& p : CheckedPaths(world_)) n += p == Narrow(path);
    return n;
  }
  World world_;
  std::wstring a_, b_, secret_;
};

TEST_F(Drops, ADropWithABlockedFileLeavesTheWindowInsteadOfDropping) {
  ClientRun run = world_.Ui(L"QQ.exe", L"drop - " + List({a_, secret_, b_}) + L" , drop - " + List({a_, b_}) +
                                           L" , drop text \"\"");
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("0", Op(run, "register").at("result"));
  Fields refused = Op(run, "drop", 0), passed = Op(run, "drop", 1), text = Op(run, "drop", 2);
  EXPECT_EQ("DragEnter,DragOver,DragLeave", refused.at("calls"));
  EXPECT_EQ("40100", refused.at("result"));  // the drop itself ended normally
  EXPECT_EQ("", refused.at("names"));
  EXPECT_EQ("DragEnter,DragOver,Drop", passed.at("calls"));
  EXPECT_EQ("1", passed.at("same"));  // the client got the data object it was dropped
  EXPECT_EQ(Narrow(a_) + "|" + Narrow(b_), passed.at("names"));
  // A data object without a file list goes on as it is.
  EXPECT_EQ("DragEnter,DragOver,Drop", text.at("calls"));
  EXPECT_EQ("1", text.at("same"));
  // The check stops at the blocked file.
  EXPECT_EQ((std::vector<std::string>{Narrow(a_), Narrow(secret_), Narrow(b_)}), CheckedPaths(world_));
}

TEST_F(Drops, WeChatDropsFoldersUncheckedButNotTheFilesBesideThem) {
  std::wstring folder = world_.Folder(L"secret folder");
  ClientRun run = world_.Ui(L"WeChat.exe", L"drop - " + List({folder, secret_}) + L" , drop - " + List({folder}));
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(run, "drop", 0).at("calls"));
  EXPECT_EQ("DragEnter,DragOver,Drop", Op(run, "drop", 1).at("calls"));
  EXPECT_EQ(std::vector<std::string>{Narrow(secret_)}, CheckedPaths(world_));
  // QQ checks the folder itself.
  world_.ClearEngineLog();
  ClientRun qq = world_.Ui(L"QQ.exe", L"drop - " + List({folder}));
  EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(qq, "drop").at("calls"));
}

TEST_F(Drops, TheClientsOwnNameQueriesInsideADropAreNotCheckedAgainInQQ) {
  // The target reads the names 3.1 s after the drop, when the verdicts of
  // the drop's own check are no longer reused.
  ClientRun qq = world_.Ui(L"QQ.exe", L"drop late " + List({a_, b_}));
  ASSERT_EQ(0, qq.exitCode);
  EXPECT_EQ(Narrow(a_) + "|" + Narrow(b_), Op(qq, "drop").at("names"));
  EXPECT_EQ(1u, TimesChecked(a_));
  EXPECT_EQ(1u, TimesChecked(b_));
  // Feishu checks them again; within 3 s the verdicts are reused.
  world_.ClearEngineLog();
  ClientRun late = world_.Ui(L"Feishu.exe", L"drop late " + List({a_, b_}));
  EXPECT_EQ(Narrow(a_) + "|" + Narrow(b_), Op(late, "drop").at("names"));
  EXPECT_EQ(2u, TimesChecked(a_));
  world_.ClearEngineLog();
  ClientRun soon = world_.Ui(L"Feishu.exe", L"drop - " + List({a_, b_}));
  EXPECT_EQ(Narrow(a_) + "|" + Narrow(b_), Op(soon, "drop").at("names"));
  EXPECT_EQ(1u, TimesChecked(a_));
}

TEST_F(Drops, DragQueryFileGivesABlockedNameBackEmpty) {
  ClientRun plain = world_.UiPlain(L"QQ.exe", L"dragquery " + List({a_, secret_}));
  ClientRun qq = world_.Ui(L"QQ.exe", L"dragquery " + List({a_, secret_}));
  ASSERT_EQ(0, qq.exitCode);
  Fields hooked = Op(qq, "dragquery"), unhooked = Op(plain, "dragquery");
  EXPECT_EQ(std::to_string(a_.size()) + ",1", hooked.at("results"));
  EXPECT_EQ(Narrow(a_) + "|", hooked.at("names"));
  EXPECT_EQ(unhooked.at("errors"), hooked.at("errors"));
  EXPECT_EQ(unhooked.at("count"), hooked.at("count"));
  // WeiyunApp checks only names read over its Chromium window.
  ClientRun elsewhere = world_.Ui(L"WeiyunApp.exe", L"dragquery " + List({secret_}));
  EXPECT_EQ(Narrow(secret_), Op(elsewhere, "dragquery").at("names"));
  ClientRun over = world_.Ui(L"WeiyunApp.exe", L"pointat \"Chrome Legacy Window\" , dragquery " + List({secret_}));
  EXPECT_TRUE(over.Has("pointat over=1"));
  EXPECT_EQ("", Op(over, "dragquery").at("names"));
  EXPECT_EQ("1", Op(over, "dragquery").at("results"));
}

TEST_F(Drops, AClipboardWithABlockedFileReadsAsEmptyUntilItChanges) {
  std::wstring folder = world_.Folder(L"secret folder");
  ClientRun wechat = world_.Ui(L"WeChat.exe", L"clip " + List({secret_}) + L" , readclip , readclip , clip " +
                                                  List({a_}) + L" , readclip , clip " + List({folder}) + L" , readclip");
  ASSERT_EQ(0, wechat.exitCode);
  for (size_t i : {0, 1}) {
    SCOPED_TRACE(i);
    Fields refused = Op(wechat, "readclip", i);
    EXPECT_EQ("0", refused.at("text"));  // no format at all, the text included
    EXPECT_EQ("0", refused.at("files"));
  }
  EXPECT_EQ("1", Op(wechat, "readclip", 2).at("text"));
  EXPECT_EQ(Narrow(a_), Op(wechat, "readclip", 2).at("names"));
  EXPECT_EQ("1", Op(wechat, "readclip", 3).at("text"));  // a folder in WeChat is not checked
  EXPECT_EQ((std::vector<std::string>{Narrow(secret_), Narrow(a_)}), CheckedPaths(world_));

  ClientRun qq = world_.Ui(L"QQ.exe", L"clip " + List({secret_}) + L" , oleclip , clip " + List({a_}) + L" , oleclip");
  ASSERT_EQ(0, qq.exitCode);
  Fields refused = Op(qq, "oleclip", 0), passed = Op(qq, "oleclip", 1);
  EXPECT_EQ("80070057", refused.at("result"));
  EXPECT_EQ("0", refused.at("object"));
  EXPECT_EQ("0", passed.at("result"));
  EXPECT_EQ(Narrow(a_), passed.at("names"));
}

TEST_F(Drops, DropTargetsWhoseTablesCannotBeReadAreRegisteredUntouched) {
  ClientRun plain = world_.UiPlain(L"QQ.exe", L"badtargets");
  ClientRun hooked = world_.Ui(L"QQ.exe", L"badtargets");
  EXPECT_EQ(0, hooked.exitCode);
  EXPECT_FALSE(plain.lines.empty());
  EXPECT_EQ(plain.lines, hooked.lines);
}

TEST_F(Drops, WithNothingBlockedDropsAndTheClipboardAnswerAsWithoutTheModule) {
  world_.Rules(L"apps=*\r\nblock=*\\nothing-matches*");
  struct Case {
    const wchar_t* host;
    std::wstring ops;
  };
  const std::wstring files = List({a_, secret_});
  const Case cases[] = {
      {L"QQ.exe", L"drop - " + files + L" , dragquery " + files + L" , clip " + files + L" , oleclip , readclip"},
      {L"WeChat.exe", L"drop - " + files + L" , clip " + files + L" , readclip , oleclip"},
      {L"aDrive.exe", L"drop text \"\" , dragquery " + files + L" , clip " + files + L" , readclip , oleclip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.host));
    ExpectSameAsWithoutTheModule(world_, c.host, c.ops);
  }
  EXPECT_FALSE(world_.EngineCalls("CheckFile").empty());
}

}  // namespace
