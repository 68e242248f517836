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

// The object a client keeps from DragEnter and reads in Drop is the checked
// one too, and no interface of it leads back to the sender's object: a
// sender that switches its list after the first read gets nothing else to
// the client, on both systems.
TEST_F(Drops, EveryObjectAClientGetsOfADragServesTheCheckedList) {
  struct Case {
    const wchar_t* host;
    const wchar_t* options;
  };
  const Case cases[] = {
      {L"QQ.exe", L"switch,keep"},      {L"WeChat.exe", L"switch,keep"}, {L"Weixin.exe", L"switch,keep"},
      {L"DingTalk.exe", L"switch,keep"}, {L"QQ.exe", L"switch,qi"},      {L"WeChat.exe", L"switch,keep,qi"},
  };
  for (const wchar_t* version : {L"win7", L"win10"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Narrow(c.host) + " " + Narrow(c.options) + " " + Narrow(version));
      Personality personality(c.host, version);
      world_.ClearEngineLog();
      ClientRun run = world_.Ui(c.host, L"drop " + std::wstring(c.options) + L" " + List({a_, secret_}));
      SCOPED_TRACE(Printed(run));
      ASSERT_EQ(0, run.exitCode);
      Fields drop = Op(run, "drop");
      EXPECT_EQ("DragEnter,DragOver,Drop", drop.at("calls"));
      EXPECT_EQ(Narrow(a_), drop.at("names"));
      // The data object answers no interface but its own two.
      if (wcsstr(c.options, L"qi")) {
        EXPECT_EQ("none", Op(run, "dropfmt").at("qi"));
      }
      EXPECT_EQ(std::vector<std::string>{Narrow(a_)}, CheckedPaths(world_));
    }
  }
}

// True when a name the client read ends in "secret.txt" or a content it
// read is the secret file's.
bool ReadTheSecret(const ClientRun& run, const char* op) {
  for (size_t i = 0; i < run.lines.size(); ++i) {
    const std::string names = Op(run, op, i).count("names") ? Op(run, op, i).at("names") : "";
    if (names.find("secret") != std::string::npos) return true;
  }
  return false;
}

bool AskedAboutAName(const World& world, const std::string& tail) {
  for (const std::string& p : CheckedPaths(world))
    if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) return true;
  return false;
}

// Files in the other formats that carry them, with or without a drop list:
// a drop refused, the clipboard read as empty (GetClipboardData, in QQ and
// WeiyunApp too) or unreadable (OleGetClipboard), on both systems.
TEST_F(Drops, FilesInEveryFormatThatCarriesThemAreChecked) {
  const std::wstring secret = List({a_, secret_});
  const wchar_t* kinds[] = {L"fnw", L"fn", L"idl", L"vfd", L"hdrop+vfd"};
  for (const wchar_t* version : {L"win7", L"win10"}) {
    for (const wchar_t* kind : kinds) {
      const std::wstring k(kind);
      // FileNameW and FileName carry one file: the secret one first.
      const std::wstring files = k.compare(0, 2, L"fn") == 0 ? List({secret_}) : secret;
      for (const wchar_t* host : {L"QQ.exe", L"WeChat.exe", L"DingTalk.exe", L"Feishu.exe", L"WeiyunApp.exe"}) {
        SCOPED_TRACE(Narrow(host) + " " + Narrow(k) + " " + Narrow(version));
        Personality personality(host, version);
        const bool weiyun = wcscmp(host, L"WeiyunApp.exe") == 0;
        const std::wstring over = weiyun ? L"pointat \"Chrome Legacy Window\" , " : L"";
        ClientRun run = world_.Ui(host, over + L"drop fmt=" + k + L" " + files + L" , clipfmt " + k + L" " + files +
                                            L" , readclip , oleset fmt=" + k + L" " + files + L" , oleclip");
        SCOPED_TRACE(Printed(run));
        ASSERT_EQ(0, run.exitCode);
        EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(run, "drop").at("calls"));
        EXPECT_EQ("0", Op(run, "readclip").at("text"));
        Fields ole = Op(run, "oleclip");
        // Clients without an OleGetClipboard detour read OLE's clipboard
        // through their GetClipboardData detour.
        if (ole.at("result") == "0") {
          EXPECT_EQ("", ole.at("names"));
        } else {
          EXPECT_EQ("80070057", ole.at("result"));
        }
        EXPECT_FALSE(ReadTheSecret(run, "dropfmt"));
        EXPECT_FALSE(ReadTheSecret(run, "readclipfmt"));
        EXPECT_FALSE(ReadTheSecret(run, "oleclipfmt"));
      }
    }
  }
}

// What the engine is asked about a virtual file: the file its stream reads
// when it names one, and its descriptor name in the temporary folder.
TEST_F(Drops, VirtualFilesAreCheckedByTheirSourceFileAndTheirName) {
  ClientRun run = world_.Ui(L"QQ.exe", L"drop fmt=vfs " + List({a_}) + L" , drop fmt=vfs " + List({secret_}) +
                                           L" , drop fmt=vfd " + List({a_, b_}));
  SCOPED_TRACE(Printed(run));
  ASSERT_EQ(0, run.exitCode);
  EXPECT_EQ("DragEnter,DragOver,Drop", Op(run, "drop", 0).at("calls"));
  EXPECT_EQ("stream-0.txt|content", Op(run, "dropfmt", 0).at("names"));
  // Named stream-0.txt, read from secret.txt.
  EXPECT_EQ("DragEnter,DragOver,DragLeave", Op(run, "drop", 1).at("calls"));
  EXPECT_TRUE(WasChecked(world_, secret_));
  EXPECT_EQ("DragEnter,DragOver,Drop", Op(run, "drop", 2).at("calls"));
  EXPECT_EQ("a.txt|b.txt|content-of-a.txt|content-of-b.txt", Op(run, "dropfmt", 1).at("names"));
  EXPECT_TRUE(AskedAboutAName(world_, "\\stream-0.txt"));
  EXPECT_TRUE(AskedAboutAName(world_, "\\b.txt"));
  EXPECT_FALSE(WasChecked(world_, b_));  // b.txt's content names no source file
}

// The clipboard's data object is read once and handed over as read: a
// sender that answers one list to the check and another later gets the
// checked one to the client, in every format.
TEST_F(Drops, TheClipboardsDataObjectServesWhatWasChecked) {
  for (const wchar_t* version : {L"win7", L"win10"}) {
    for (const wchar_t* host : {L"QQ.exe", L"Feishu.exe"}) {
      SCOPED_TRACE(Narrow(host) + " " + Narrow(version));
      Personality personality(host, version);
      ClientRun run = world_.Ui(host, L"oleset switch,fmt=hdrop+fnw+idl+vfd " + List({a_, secret_}) + L" , oleclip");
      SCOPED_TRACE(Printed(run));
      ASSERT_EQ(0, run.exitCode);
      EXPECT_EQ("0", Op(run, "oleclip").at("result"));
      EXPECT_EQ(Narrow(a_), Op(run, "oleclip").at("names"));
      EXPECT_EQ(Narrow(a_) + "|" + Narrow(a_) + "|a.txt|content-of-a.txt", Op(run, "oleclipfmt").at("names"));
    }
  }
}

// A refused paste opens no window in which QQ's DragQueryFileW goes
// unchecked, and neither does a client that keeps pasting allowed files:
// only the lists the checked clipboard object handed out are not checked
// again.
TEST_F(Drops, NoPasteSwitchesTheNameCheckOff) {
  ClientRun refused = world_.Ui(L"QQ.exe", L"clip " + List({secret_}) + L" , oleclip , dragquery " + List({secret_}));
  ASSERT_EQ(0, refused.exitCode);
  EXPECT_EQ("80070057", Op(refused, "oleclip").at("result"));
  EXPECT_EQ("", Op(refused, "dragquery").at("names"));
  ClientRun polling = world_.Ui(L"QQ.exe", L"clip " + List({a_}) + L" , oleclip , dragquery " + List({secret_}) +
                                               L" , oleclip , dragquery " + List({secret_}));
  ASSERT_EQ(0, polling.exitCode);
  EXPECT_EQ(Narrow(a_), Op(polling, "oleclip", 1).at("names"));
  EXPECT_EQ("", Op(polling, "dragquery", 0).at("names"));
  EXPECT_EQ("", Op(polling, "dragquery", 1).at("names"));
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
  const std::wstring formats = L"hdrop+fnw+fn+idl+vfd";
  const Case cases[] = {
      {L"QQ.exe", L"drop - " + files + L" , dragquery " + files + L" , clip " + files + L" , oleclip , readclip"},
      {L"WeChat.exe", L"drop - " + files + L" , clip " + files + L" , readclip , oleclip"},
      {L"aDrive.exe", L"drop text \"\" , dragquery " + files + L" , clip " + files + L" , readclip , oleclip"},
      // The other formats that carry files, through every way in.
      {L"QQ.exe", L"drop fmt=" + formats + L" " + files + L" , drop keep,fmt=vfs " + files + L" , clipfmt " +
                      formats + L" " + files + L" , readclip , oleset fmt=" + formats + L" " + files + L" , oleclip"},
      {L"WeChat.exe", L"drop fmt=fnw " + files + L" , clipfmt " + formats + L" " + files + L" , readclip , oleset fmt=" +
                          formats + L" " + files + L" , oleclip"},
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
