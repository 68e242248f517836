// Drag and drop and the clipboard in real client processes under Wine: a
// drop onto a window registered with RegisterDragDrop (DoDragDrop inside
// the client), the client's own DragQueryFileW calls, the real clipboard
// under Xvfb through GetClipboardData and OleGetClipboard; drop targets
// that cannot be read; and the results and last-error values beside the
// same client without the module.
#include <gtest/gtest.h>

#include <cstring>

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

// The first paste and the first drop of a process are refused as the later
// ones are, in every client with a DragQueryFileW detour (the module reads
// its lists through the real function), on both systems. (Where the client
// has the GetClipboardData detour too, OLE's clipboard reads through it.)
TEST_F(Drops, TheFirstPasteAndTheFirstDropOfAProcessRefuseABlockedFile) {
  struct Case {
    const wchar_t* host;
    std::wstring before;  // operations first
    const char* op;
    const char* field;
    const char* refused;
  };
  const std::wstring secret = List({secret_});
  const std::wstring overChrome = L"pointat \"Chrome Legacy Window\" , ";
  const Case cases[] = {
      {L"Feishu.exe", L"clip " + secret, "readclip", "text", "0"},
      {L"Feishu.exe", L"", "drop", "calls", "DragEnter,DragOver,DragLeave"},
      {L"eCloud.exe", L"clip " + secret, "readclip", "text", "0"},
      {L"eCloud.exe", L"", "drop", "calls", "DragEnter,DragOver,DragLeave"},
      {L"aDrive.exe", L"clip " + secret, "readclip", "text", "0"},
      {L"aDrive.exe", L"", "drop", "calls", "DragEnter,DragOver,DragLeave"},
      {L"WeiyunApp.exe", overChrome + L"clip " + secret, "oleclip", "result", "80070057"},
      {L"WeiyunApp.exe", overChrome, "drop", "calls", "DragEnter,DragOver,DragLeave"},
  };
  for (const wchar_t* version : {L"win7", L"win10"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Narrow(c.host) + " " + c.op + " " + Narrow(version));
      Personality personality(c.host, version);
      std::wstring op = std::wstring(c.op, c.op + strlen(c.op));
      if (op == L"drop") op += L" - " + secret;
      ClientRun run = world_.Ui(c.host, (c.before.empty() || c.before.back() == L' ' ? c.before : c.before + L" , ") + op);
      SCOPED_TRACE(Printed(run));
      ASSERT_EQ(0, run.exitCode);
      Fields f = Op(run, c.op);
      ASSERT_TRUE(f.count(c.field));
      EXPECT_EQ(c.refused, f.at(c.field));
      EXPECT_EQ("", f.count("names") ? f.at("names") : "");
    }
  }
}

// A data object that answers one file list to the check and another to the
// client: the client gets the list that was checked.
TEST_F(Drops, ADataObjectThatChangesItsListBetweenReadsGivesTheClientTheCheckedOne) {
  for (const wchar_t* host : {L"QQ.exe", L"WeChat.exe", L"Weixin.exe", L"DingTalk.exe"}) {
    SCOPED_TRACE(Narrow(host));
    world_.ClearEngineLog();
    ClientRun run = world_.Ui(host, L"drop switch " + List({a_, secret_}));
    SCOPED_TRACE(Printed(run));
    ASSERT_EQ(0, run.exitCode);
    Fields drop = Op(run, "drop");
    EXPECT_EQ("DragEnter,DragOver,Drop", drop.at("calls"));
    EXPECT_EQ(Narrow(a_), drop.at("names"));
    EXPECT_EQ("1", drop.at("same"));
    EXPECT_EQ(std::vector<std::string>{Narrow(a_)}, CheckedPaths(world_));
  }
}

// A list whose names start inside its header, or that has no final empty
// name inside its memory: the system reads the blocked name from it, so
// the module refuses it.
TEST_F(Drops, AListThatLiesAboutItselfIsRefused) {
  for (const wchar_t* lie : {L"header", L"noend"}) {
    SCOPED_TRACE(Narrow(lie));
    const std::wstring files = List({secret_});
    ClientRun qq = world_.Ui(L"QQ.exe", L"drop lie=" + std::wstring(lie) + L" " + files + L" , cliplie " + lie +
                                            L" " + files + L" , oleclip");
    SCOPED_TRACE(Printed(qq));
    ASSERT_EQ(0, qq.exitCode);
    EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(qq, "drop").at("calls"));
    EXPECT_EQ("80070057", Op(qq, "oleclip").at("result"));
    ClientRun wechat = world_.Ui(L"WeChat.exe", L"drop lie=" + std::wstring(lie) + L" " + files + L" , cliplie " +
                                                    lie + L" " + files + L" , readclip");
    SCOPED_TRACE(Printed(wechat));
    ASSERT_EQ(0, wechat.exitCode);
    EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(wechat, "drop").at("calls"));
    EXPECT_EQ("0", Op(wechat, "readclip").at("text"));
    EXPECT_EQ("0", Op(wechat, "readclip").at("files"));
  }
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
    world_.ClearEngineLog();
    ExpectSameAsWithoutTheModule(world_, c.host, c.ops);
    // Each client asked about the files.
    EXPECT_TRUE(WasChecked(world_, a_));
    EXPECT_TRUE(WasChecked(world_, secret_));
  }
}

}  // namespace
