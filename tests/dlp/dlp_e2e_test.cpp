// The data-loss-prevention side inside real client processes: which hooks
// each client gets, the gates that keep it off, the engine stand-in behind
// the verdicts, the suite's signals, and WeiyunApp's and Feishu's auxiliary
// processes.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include "dlp/dlp_ui_run.h"

using namespace dlp;

namespace {

std::wstring Q(const std::wstring& s) { return Quote(s); }

// An environment variable of this program (and so of what it starts) while
// it lives; an empty value removes it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
  }
  ~ScopedEnvironment() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// The operations of the client host while the command line is left to the
// client's own switches.
class HostOps : public ScopedEnvironment {
 public:
  explicit HostOps(const std::wstring& words) : ScopedEnvironment(L"DLP_HOST_OPS", words) {}
};

// One of a client's two DLP events, once its thread has made it.
HANDLE OpenDlpEvent(const wchar_t* kind, HANDLE process, const wchar_t* host, DWORD access) {
  // For kind STOP, process id 420 and host QQ.EXE the name is Global\QVornDLPSTOP_1a4_QQ.EXE: the
  // id is in hexadecimal without padding, and callers pass the host name in capitals.
  wchar_t name[320];
  swprintf(name, 320, L"Global\\QVornDLP%ls_%x_%ls", kind, unsigned(GetProcessId(process)), host);
  // Up to 250 tries 20 ms apart, so about 5 s for the client's thread to make the event.
  for (int i = 0; i < 250; ++i) {
    HANDLE event = OpenEventW(access, FALSE, name);
    // Only "not found" is worth waiting for. A refusal such as ERROR_ACCESS_DENIED returns null at
    // once with the last error still set, and the callers read it.
    if (event || GetLastError() != ERROR_FILE_NOT_FOUND) return event;
    Sleep(20);
  }
  return nullptr;
}

// googletest builds a new fixture for each test, so no World object is shared between tests. Tests
// that loop over cases do share one, so whatever a case changes stays for the next unless the loop
// undoes it.
class Dlp : public ::testing::Test {
 protected:
  World world_;
};

const std::set<int> kNoRows;
// The rows the client host reports on ("hooks").
constexpr size_t kDlpRowCount = 12;

TEST_F(Dlp, EachClientGetsItsRowsOnItsWindowsVersion) {
  struct Case {
    const wchar_t* host;
    const wchar_t* version;
    std::set<int> rows;
    const char* appRule;  // the engine's GetAppRule line
  };
  const Case cases[] = {
      {L"WeChat.exe", L"win10", {0, 3, 4, 6, 7, 10}, "GetAppRule 26 -> 1"},
      {L"Weixin.exe", L"win10", {0, 3, 4, 6, 7, 8, 10, 11}, "GetAppRule 26 -> 1"},
      {L"QQ.exe", L"win10", {0, 1, 2, 3, 5, 6, 7, 8, 11}, "GetAppRule 25 -> 1"},
      {L"QQ.exe", L"winxp64", {0, 1, 2, 3, 4, 6, 7, 10}, "GetAppRule 25 -> 1"},
      {L"aDrive.exe", L"win10", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}, "GetAppRule 43 -> 1"},
      {L"DingTalk.exe", L"win10", {0, 3, 4, 5, 6, 7, 8, 10, 11}, "GetAppRule 27 -> 1"},
      {L"Feishu.exe", L"win10", {0, 1, 2, 3, 4, 6, 7, 8, 10, 11}, "GetAppRule 28 -> 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.host) + " " + Narrow(c.version));
    Personality personality(c.host, c.version);
    world_.ClearEngineLog();
    ClientRun run = world_.Host(c.host, L"hooks , events 5000 , engine");
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(c.rows, PatchedRows(run));
    EXPECT_TRUE(run.Has("events update=1 stop=1"));
    EXPECT_TRUE(run.Has("engine loaded=1"));
    EXPECT_EQ((std::vector<std::string>{"CreateDrelkmonBase 1 2", "Reload", c.appRule, "Release"}), world_.EngineLog());
  }
}

TEST_F(Dlp, AFailingRowDoesNotStopTheNext) {
  // OleGetClipboard starts with a "ret": no trampoline can be built for it.
  ClientRun run = world_.Start(Q(world_.HostCopy(L"aDrive.exe")) + L" break ole32.dll OleGetClipboard , init " +
                         Q(world_.Module()) + L" , hooks");
  EXPECT_TRUE(run.Has("break=1"));
  EXPECT_TRUE(run.Has("init=1"));
  EXPECT_EQ((std::set<int>{0, 1, 3, 4, 6, 7, 8, 9, 10, 11}), PatchedRows(run));
}

TEST_F(Dlp, TheFileDialogsServerMustLieInTheSystemFolder) {
  struct Case {
    const wchar_t* server;
    std::set<int> rows;
  };
  std::wstring planted = world_.App() + L"\\comdlg32.dll";
  CopyFileW(L"C:\\windows\\system32\\comdlg32.dll", planted.c_str(), FALSE);
  const Case cases[] = {
      {planted.c_str(), {0, 3, 4, 6, 7, 10}},  // rows 5, 8 and 11 stay unhooked
      {L"%SystemRoot%\\system32\\comdlg32.dll", {0, 3, 4, 5, 6, 7, 8, 10, 11}},  // expanded, then accepted
      {L"comdlg32.dll", {0, 3, 4, 6, 7, 10}},  // no folder at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.server));
    testutil::RegistryGuard classes;
    classes.SetString(kFileDialogServer, L"", c.server);
    ClientRun run = world_.Host(L"DingTalk.exe", L"hooks");
    EXPECT_EQ(c.rows, PatchedRows(run));
  }
}

// The client host started by a copy of itself with switches and
// operations of its own (the parent runs without the module).
ClientRun ChildOfClient(World& world, const std::wstring& host, const std::wstring& arguments,
                        const std::wstring& ops = L"") {
  ScopedEnvironment args(L"DLP_CHILD_ARGS", arguments);
  ScopedEnvironment childOps(L"DLP_CHILD_OPS", ops);
  return world.Plain(host, L"spawn");
}

TEST_F(Dlp, EveryGateKeepsTheSideOffSilently) {
  struct Case {
    const char* what;
    const wchar_t* host;
    const wchar_t* switches;  // of a child started by the client itself
    void (*setUp)(World&);
    void (*tearDown)(World&);
  };
  auto none = [](World&) {};
  const Case cases[] = {
      {"no consumer bit 0x20", L"QQ.exe", nullptr, [](World& w) { w.Marker(5, false); }, [](World& w) { w.Marker(5, true); }},
      {"enable_imd1 = 0", L"QQ.exe", nullptr, [](World& w) { w.Ini(L"[general]\r\nenable_imd1=0\r\n"); },
       [](World& w) { w.Ini(L"[general]\r\nenable_imd1=1\r\n"); }},
      {"no enable_imd1", L"WeChat.exe", nullptr, [](World& w) { w.Ini(L"[general]\r\n"); },
       [](World& w) { w.Ini(L"[general]\r\nenable_imd1=1\r\n"); }},
      {"QQ child", L"QQ.exe", L"--type=renderer", none, none},
      {"DingTalk child", L"DingTalk.exe", L"--type=renderer", none, none},
      {"WeiyunApp child", L"WeiyunApp.exe", L"--type=gpu-process", none, none},
      {"aDrive child", L"aDrive.exe", L"--type=renderer", none, none},
      {"Feishu renderer", L"Feishu.exe", L"--type=renderer", none, none},
      {"TIM has no application id", L"TIM.exe", nullptr, none, none},
      {"WXWork has no application id", L"WXWork.exe", nullptr, none, none},
      {"not one of the DLP hosts", L"Feishu Core.exe", nullptr, none, none},
      {"no LogAction2", L"QQ.exe", nullptr, [](World& w) { w.Registry().Delete(kGateKey, L"LogAction2"); },
       [](World& w) { w.Registry().SetDword(kGateKey, L"LogAction2", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp(world_);
    world_.ClearEngineLog();
    ClientRun run = c.switches ? ChildOfClient(world_, c.host, std::wstring(c.switches) + L" init " + Q(world_.Module()) +
                                                               L" , hooks , events 300 , engine")
                               : world_.Host(c.host, L"hooks , events 300 , engine");
    c.tearDown(world_);
    EXPECT_EQ(0, run.exitCode);
    if (c.switches) {
      EXPECT_TRUE(run.Has("spawn exit=0")) << Printed(run);
    }
    EXPECT_EQ(kNoRows, PatchedRows(run));
    EXPECT_TRUE(run.Has("events update=0 stop=0"));
    EXPECT_TRUE(run.Has("engine loaded=0"));
    EXPECT_TRUE(world_.EngineLog().empty());
  }
  // The gate value only has to exist: a string passes as the DWORD does.
  world_.Registry().SetString(kGateKey, L"LogAction2", L"on");
  EXPECT_EQ((std::set<int>{0, 1, 2, 3, 5, 6, 7, 8, 11}), PatchedRows(world_.Host(L"QQ.exe", L"hooks")));
}

// A host row that names the engine's number for a client but no client of
// the client table gets no control at all: the start says so instead of
// reporting the side set up. The same row naming a client starts it.
TEST_F(Dlp, ARowWithoutAClientSetsNothingUpAndSaysSo) {
  const std::string noRows = "hooks attached=0,0,0,0,0,0,0,0,0,0,0,0";
  ClientRun none = world_.Client(L"Madeup.exe", L"start 25 0 , state , hooks");
  EXPECT_EQ(0, none.exitCode);
  EXPECT_TRUE(none.Has("start=unknown-host")) << Printed(none);
  EXPECT_TRUE(none.Has("state app=25 enabled=0 host=0 utility=0")) << Printed(none);
  EXPECT_TRUE(none.Has(noRows)) << Printed(none);
  ClientRun qq = world_.Client(L"Madeup.exe", L"start 25 1 , hooks");
  EXPECT_EQ(0, qq.exitCode);
  EXPECT_TRUE(qq.Has("start=installed")) << Printed(qq);
  EXPECT_FALSE(qq.Has(noRows)) << Printed(qq);
}

TEST_F(Dlp, TheChildSwitchFromAnyOtherStarterMakesNoChild) {
  // Started by the injector (not by the client) with a child's switches: a
  // main process with its hooks and its engine.
  struct Case {
    const wchar_t* host;
    const wchar_t* switches;
    std::set<int> rows;
  };
  const Case cases[] = {
      {L"QQ.exe", L"--type=renderer", {0, 1, 2, 3, 5, 6, 7, 8, 11}},
      {L"DingTalk.exe", L"--type=renderer", {0, 3, 4, 5, 6, 7, 8, 10, 11}},
      {L"Feishu.exe", L"--type=renderer", {0, 1, 2, 3, 4, 6, 7, 8, 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.host));
    ClientRun run = world_.Host(c.host, std::wstring(c.switches) + L" hooks , events 5000 , engine");
    EXPECT_EQ(0, run.exitCode);
    EXPECT_EQ(c.rows, PatchedRows(run));
    EXPECT_TRUE(run.Has("events update=1 stop=1"));
    EXPECT_TRUE(run.Has("engine loaded=1"));
  }
}

TEST_F(Dlp, DetoursKeepResultsAndLastErrorsOfCallsWithNothingToCheck) {
  for (const wchar_t* host : {L"QQ.exe", L"aDrive.exe"}) {
    SCOPED_TRACE(Narrow(host));
    ClientRun plain = world_.Plain(host, L"calls , dialogs");
    ClientRun hooked = world_.Host(host, L"hooks , calls , dialogs");
    ASSERT_EQ(plain.lines.size() + kDlpRowCount, hooked.lines.size());
    EXPECT_EQ(plain.lines, std::vector<std::string>(hooked.lines.begin() + kDlpRowCount, hooked.lines.end()));
    EXPECT_GE(PatchedRows(hooked).size(), 6u);
    EXPECT_TRUE(hooked.Has("ShowWindow(bad window) result=0 error=1400"));
  }
}

TEST_F(Dlp, VerdictsComeFromTheEngineAndAreReusedForThreeSeconds) {
  world_.Rules(L"apps=25\r\nblock=*\\secret*");
  std::wstring a = world_.FilePath(L"a.txt"), upper = world_.FilePath(L"A.TXT"), secret = world_.FilePath(L"secret.doc");
  // The name alone has 6 + 280 + 4 = 290 characters, more than MAX_PATH (260) before any folder is
  // added.
  std::wstring longSecret = world_.FilePath(L"secret" + std::wstring(280, L'x') + L".doc");
  std::wstring wideSecret = world_.FilePath(L"secret\u4e2d\u6587.doc");
  // Eleven paths are asked about and seven reach the engine. The four answered from memory are the
  // second a.txt, the ANSI form of secret.doc, and a.txt in both lists after the sleep. The 3100
  // ms outlast the 3 s of reuse; the steps after it have to finish within 3 s of the repeated
  // a.txt check, or it would be asked once more.
  ClientRun run = world_.Client(L"QQ.exe", L"init , check " + Q(a) + L" , check " + Q(a) + L" , check " + Q(upper) +
                                         L" , check " + Q(secret) + L" , checka " + Q(secret) + L" , sleep 3100 , check " +
                                         Q(a) + L" , allallowed " + Q(a + L"|" + longSecret) + L" , allallowed " +
                                         Q(wideSecret) + L" , anyblocked " + Q(L"|" + a + L"|" + secret));
  EXPECT_EQ(0, run.exitCode);
  // Mind the opposite senses: 1 from "check" and "anyblocked" means blocked, while "allallowed"
  // gives 0 for a blocked file.
  EXPECT_EQ((std::vector<std::string>{"init=1", "check verdict=0", "check verdict=0", "check verdict=0",
                                      "check verdict=1", "checka verdict=1", "check verdict=0", "allallowed=0",
                                      "allallowed=0", "anyblocked=1"}),
            run.lines);
  std::string process = Narrow(world_.App() + L"\\QQ.exe");
  // Builds the complete log line, so a change in any argument given to the engine fails the test,
  // not just a wrong path or verdict.
  auto call = [&](const std::wstring& path, const char* verdict) {
    return "CheckFile app=25 request=40 result=16 flags=0 args=1,1,1 process=" + process + " path=" + Narrow(path) +
           " -> " + verdict;
  };
  // a.txt once, then again after 3 s; A.TXT on its own; secret.doc once for
  // both forms, and again after 3 s; the long and the wide paths as they
  // stand; the empty part of the last list is not asked.
  EXPECT_EQ((std::vector<std::string>{call(a, "allowed"), call(upper, "allowed"), call(secret, "blocked"),
                                      call(a, "allowed"), call(longSecret, "blocked"), call(wideSecret, "blocked"),
                                      call(secret, "blocked")}),
            world_.EngineCalls("CheckFile"));
  EXPECT_TRUE(world_.EngineCalls("slot").empty());
}

TEST_F(Dlp, AThreadLocaleOtherThanTheSystemsChecksTheSamePath) {
  // Simplified Chinese on this thread; the system's code page is another.
  if (GetACP() == 936) GTEST_SKIP() << "the system's code page is 936 already";
  world_.Rules(L"apps=25\r\nblock=*\\secret*");
  // The accented letter has different bytes in different code pages (E9 in 1252, A8 A6 in 936), so
  // a path converted by the thread's code page in one place and the system's in another would come
  // out as a different name.
  std::wstring secret = world_.Folder(L"caf\u00e9") + L"\\secret.txt";
  testsupport::WriteFileBytes(secret, "x");
  // 2052 is the locale id of Simplified Chinese, whose code page is 936. The first "allallowed"
  // reuses the verdict of "check"; the one after the sleep has to ask again, which makes the two
  // engine calls expected below.
  ClientRun run = world_.Client(L"QQ.exe", L"init , threadlocale 2052 , check " + Q(secret) + L" , allallowed " +
                                               Q(secret) + L" , sleep 3100 , allallowed " + Q(secret));
  EXPECT_EQ((std::vector<std::string>{"init=1", "threadlocale=1", "check verdict=1", "allallowed=0", "allallowed=0"}),
            run.lines);
  // The engine saw the one path each time.
  EXPECT_EQ(std::vector<std::string>(2, Narrow(secret)), CheckedPaths(world_));
}

TEST_F(Dlp, EverySpellingOfABlockedFileIsBlocked) {
  // A file that does not exist (so no identity joins its names): the engine
  // must get the one spelling for each.
  const std::wstring plain = world_.Files() + L"\\secret report.txt";
  world_.Rules(L"apps=25\r\nblock=" + plain);
  const size_t slash = plain.rfind(L'\\');
  const std::wstring dir = plain.substr(0, slash), name = plain.substr(slash + 1);
  std::wstring forward = plain;
  for (wchar_t& c : forward)
    if (c == L'\\') c = L'/';
  const std::wstring spellings[] = {plain,
                                    forward,
                                    L"\\\\?\\" + plain,
                                    L"\\\\.\\" + plain,
                                    L"\\??\\" + plain,
                                    plain + L"::$DATA",
                                    plain + L"::$data",
                                    dir + L"\\.\\" + name,
                                    dir + L"\\\\" + name};
  const size_t count = sizeof spellings / sizeof spellings[0];
  std::wstring ops = L"init";
  for (const std::wstring& s : spellings) ops += L" , check " + Q(s);
  ops += L" , check " + Q(dir + L"\\other.txt");
  ClientRun run = world_.Client(L"QQ.exe", ops);
  ASSERT_EQ(count + 2, run.lines.size()) << Printed(run);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ("check verdict=1", run.lines[i + 1]) << Narrow(spellings[i]);
  EXPECT_EQ("check verdict=0", run.lines[count + 1]);
  std::vector<std::string> checked = CheckedPaths(world_);
  ASSERT_EQ(count + 1, checked.size());
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(Narrow(plain), checked[i]) << Narrow(spellings[i]);
}

TEST_F(Dlp, EveryNameOfABlockedFileIsBlockedWhileItsVerdictLasts) {
  std::wstring file = world_.File(L"secret report.txt");
  wchar_t longPath[MAX_PATH], shortPath[MAX_PATH];
  ASSERT_NE(0u, GetLongPathNameW(file.c_str(), longPath, MAX_PATH));
  ASSERT_NE(0u, GetShortPathNameW(longPath, shortPath, MAX_PATH));
  // Only this name is blocked by the rules.
  world_.Rules(L"apps=25\r\nblock=" + std::wstring(longPath));
  const std::wstring link = world_.FilePath(L"harmless.txt"), stream = std::wstring(longPath) + L"::$DATA";
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), longPath, nullptr)) << GetLastError();
  const std::wstring other = world_.File(L"other.txt");
  ClientRun run = world_.Client(L"QQ.exe", L"init , check " + Q(longPath) + L" , check " + Q(link) + L" , check " +
                                               Q(L"\\\\.\\" + std::wstring(shortPath)) + L" , check " + Q(stream) +
                                               L" , check " + Q(other));
  EXPECT_EQ((std::vector<std::string>{"init=1", "check verdict=1", "check verdict=1", "check verdict=1",
                                      "check verdict=1", "check verdict=0"}),
            run.lines);
  // The engine was asked about the blocked name and the other file only:
  // the file's other names were blocked through its identity.
  EXPECT_EQ((std::vector<std::string>{Narrow(longPath), Narrow(other)}), CheckedPaths(world_));
}

TEST_F(Dlp, AnUntrustedOrBrokenEngineAnswersAllowedWithTheHooksStillIn) {
  world_.Rules(L"apps=*\r\nblock=*\\secret*");
  struct Case {
    const wchar_t* kind;
    const wchar_t* variant;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {L"unsigned", L"good", {}},
      {L"maker", L"nofactory", {}},
      {L"maker", L"null", {"CreateDrelkmonBase 1 2"}},
      {L"maker", L"norule", {"CreateDrelkmonBase 1 2"}},
      {nullptr, nullptr, {}},
  };
  std::wstring secret = world_.FilePath(L"secret.doc");
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.kind ? c.kind : L"none") + "/" + Narrow(c.variant ? c.variant : L""));
    world_.Engine(c.kind, c.variant);
    world_.ClearEngineLog();
    ClientRun run = world_.Client(L"QQ.exe", L"init , hooks , check " + Q(secret) + L" , state");
    EXPECT_EQ((std::vector<std::string>{"init=1", "hooks attached=1,1,1,1,0,1,1,1,1,0,0,1", "check verdict=0",
                                        "state app=25 enabled=0 host=1 utility=0"}),
              run.lines);
    EXPECT_EQ(c.log, world_.EngineLog());
  }
}

TEST_F(Dlp, AnEngineThatScribblesOrNeverReturnsDoesNotStopTheClient) {
  world_.Rules(L"apps=*\r\nblock=*\\secret*\r\nhang=*\\stuck*\r\nscribble=1");
  std::wstring stuck = world_.FilePath(L"stuck.doc"), secret = world_.FilePath(L"secret.doc");
  std::wstring other = world_.FilePath(L"other.doc");
  ClientRun run = world_.Client(L"DingTalk.exe", L"init , hang " + Q(stuck) + L" , check " + Q(stuck) + L" , check " +
                                               Q(secret) + L" , check " + Q(other) + L" , check " + Q(stuck) +
                                               L" , state");
  EXPECT_EQ(0, run.exitCode);
  // The stuck path counts as blocked once its wait ran out, each time (no
  // verdict is kept, and the engine call that never returns is not made
  // again); other paths are asked meanwhile; every bit but the block bit,
  // and the other fields of both records, do not count.
  EXPECT_EQ((std::vector<std::string>{"init=1", "hang started=1", "check verdict=1", "check verdict=1",
                                      "check verdict=0", "check verdict=1", "state app=27 enabled=1 host=6 utility=0"}),
            run.lines);
  EXPECT_EQ(3u, world_.EngineCalls("CheckFile").size());
  EXPECT_GE(run.ms, 2 * 2000u);
}

TEST_F(Dlp, ASecondCheckOfAPathBeingCheckedGetsItsVerdict) {
  world_.Rules(L"apps=*\r\nblock=*\\secret*\r\nslow=*\\secret*;*\\slow*\r\nslowms=1200");
  std::wstring secret = world_.FilePath(L"secret.doc"), slow = world_.FilePath(L"slow.doc");
  ClientRun run = world_.Client(L"QQ.exe", L"init , hang " + Q(secret) + L" , check " + Q(secret) + L" , hang " +
                                               Q(slow) + L" , check " + Q(slow));
  EXPECT_EQ((std::vector<std::string>{"init=1", "hang started=1", "check verdict=1", "hang started=1",
                                      "check verdict=0"}),
            run.lines);
  // Each path was asked once.
  EXPECT_EQ((std::vector<std::string>{Narrow(secret), Narrow(slow)}), CheckedPaths(world_));
}

TEST_F(Dlp, TheSuitesStopAndUpdateSignalsTurnChecksOffAndOn) {
  world_.Rules(L"apps=26\r\nblock=*\\secret*");
  // Three different names, so that no answer can be a reused verdict and each one shows whether
  // checks are on at that moment.
  std::wstring first = world_.FilePath(L"secret1.doc"), second = world_.FilePath(L"secret2.doc");
  std::wstring third = world_.FilePath(L"secret3.doc");
  std::wstring client = world_.ClientCopy(L"Weixin.exe");
  int checks = 0;
  std::vector<std::string> refusals;
  // Runs in the test for each line the client prints, while the client goes on. The first verdict
  // sends STOP, the second UPDATE, the third nothing.
  auto onLine = [&](HANDLE process, const std::string& line) {
    if (line.rfind("check ", 0) != 0) return;
    ++checks;
    if (checks > 2) return;
    const wchar_t* kind = checks == 1 ? L"STOP" : L"UPDATE";
    // More than the granted rights is refused; the granted ones work.
    HANDLE all = OpenDlpEvent(kind, process, L"WEIXIN.EXE", EVENT_ALL_ACCESS);
    if (all) {
      refusals.push_back("EVENT_ALL_ACCESS granted");
      CloseHandle(all);
    } else if (GetLastError() != ERROR_ACCESS_DENIED) {
      refusals.push_back("EVENT_ALL_ACCESS: error " + std::to_string(GetLastError()));
    }
    HANDLE event = OpenDlpEvent(kind, process, L"WEIXIN.EXE", EVENT_MODIFY_STATE | SYNCHRONIZE);
    // An ASSERT leaves only the lambda, not the test, and compiles here only because the lambda
    // returns void. The client would then wait in vain for its "enabled" state, and the comparison
    // of its lines would fail.
    ASSERT_NE(nullptr, event) << GetLastError();
    SetEvent(event);
    CloseHandle(event);
  };
  // Each "enabled" step holds the client until the signal has taken effect; without it the next
  // check could run before the module's thread has seen the event.
  ClientRun run = world_.Start(Q(client) + L" init , check " + Q(first) + L" , enabled 0 10000 , check " + Q(second) +
                             L" , enabled 1 10000 , check " + Q(third),
                         onLine);
  EXPECT_EQ((std::vector<std::string>{"init=1", "check verdict=1", "enabled=0", "check verdict=0", "enabled=1",
                                      "check verdict=1"}),
            run.lines);
  // The streamed part is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  std::vector<std::string> log = world_.EngineLog();
  std::vector<std::string> expected = {"CreateDrelkmonBase 1 2", "Reload", "GetAppRule 26 -> 1"};
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(expected, std::vector<std::string>(log.begin(), log.begin() + 3));
  EXPECT_EQ(0u, log[3].find("CheckFile app=26"));
  EXPECT_NE(std::string::npos, log[3].find("secret1.doc"));
  EXPECT_EQ("Reload", log[4]);
  EXPECT_EQ("GetAppRule 26 -> 1", log[5]);
  ASSERT_EQ(7u, log.size());
  EXPECT_NE(std::string::npos, log[6].find("secret3.doc"));
}

TEST_F(Dlp, TheEventsGrantOnlySynchronizeAndModifyStateToSystemAndAdministrators) {
  std::wstring client = world_.ClientCopy(L"QQ.exe");
  std::vector<std::string> aces;
  std::string denied;
  auto onLine = [&](HANDLE process, const std::string& line) {
    if (line != "init=1") return;
    HANDLE event = OpenDlpEvent(L"STOP", process, L"QQ.EXE", SYNCHRONIZE | READ_CONTROL);
    if (!event) {
      denied = "READ_CONTROL error " + std::to_string(GetLastError());
      return;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
            ERROR_SUCCESS &&
        dacl) {
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
        wchar_t* sid = nullptr;
        ConvertSidToStringSidW(&ace->SidStart, &sid);
        char mask[16];
        snprintf(mask, sizeof mask, "%lx", ace->Mask);
        aces.push_back(Narrow(sid ? sid : L"?") + " " + mask);
        LocalFree(sid);
      }
    }
    LocalFree(sd);
    CloseHandle(event);
  };
  ClientRun run = world_.Start(Q(client) + L" init , sleep 1500", onLine);
  // The owner may read the list; where this system refuses even that, the
  // refusal itself shows the list in force.
  if (!denied.empty()) GTEST_SKIP() << denied;
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  wchar_t* user = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &user);
  // The host's own account gets nothing: another program of the user must
  // not switch the control off.
  EXPECT_EQ((std::vector<std::string>{"S-1-5-18 100002", "S-1-5-32-544 100002"}), aces);
  LocalFree(user);
}

TEST_F(Dlp, AnUpdateSignalMakesEveryVerdictNew) {
  world_.Rules(L"apps=26\r\nblock=*\\a.txt");
  std::wstring a = world_.FilePath(L"a.txt");
  std::wstring client = world_.ClientCopy(L"Weixin.exe");
  std::string reloaded;
  auto onLine = [&](HANDLE process, const std::string& line) {
    if (line != "check verdict=1") return;
    world_.Rules(L"apps=26\r\nblock=*\\nothing*");
    HANDLE event = OpenDlpEvent(L"UPDATE", process, L"WEIXIN.EXE", EVENT_MODIFY_STATE | SYNCHRONIZE);
    ASSERT_NE(nullptr, event) << GetLastError();
    SetEvent(event);
    CloseHandle(event);
    for (int i = 0; i < 100 && world_.EngineCalls("Reload").size() < 2; ++i) Sleep(10);
    reloaded = std::to_string(world_.EngineCalls("Reload").size());
  };
  // Well within the 3 s a verdict lasts.
  ClientRun run = world_.Start(Q(client) + L" init , check " + Q(a) + L" , sleep 1500 , check " + Q(a), onLine);
  EXPECT_EQ((std::vector<std::string>{"init=1", "check verdict=1", "check verdict=0"}), run.lines);
  EXPECT_EQ("2", reloaded);
  EXPECT_EQ(2u, world_.EngineCalls("CheckFile").size());
}

TEST_F(Dlp, SignalsMadeFirstByAnotherProgramAreNotUsed) {
  world_.Rules(L"apps=25\r\nblock=*\\secret*");
  std::wstring secret = world_.FilePath(L"secret.doc");
  std::wstring client = world_.ClientCopy(L"QQ.exe");
  std::string signalled;
  auto onLine = [&](HANDLE process, const std::string& line) {
    if (line != "init=1") return;
    // The squatter's stop event, open to everyone.
    HANDLE event = OpenDlpEvent(L"STOP", process, L"QQ.EXE", EVENT_MODIFY_STATE);
    signalled = event && SetEvent(event) ? "1" : "error " + std::to_string(GetLastError());
    if (event) CloseHandle(event);
  };
  ClientRun run = world_.Start(Q(client) + L" squat STOP , init , sleep 500 , check " + Q(secret) + L" , state", onLine);
  EXPECT_EQ("1", signalled);
  // The control stayed on.
  EXPECT_EQ((std::vector<std::string>{"squat=1", "init=1", "check verdict=1", "state app=25 enabled=1 host=1 utility=0"}),
            run.lines);
}

TEST_F(Dlp, WeiyunAppsShellMenuProcessEndsAfterABlockedFile) {
  world_.Rules(L"apps=41\r\nblock=*\\secret*");
  std::wstring allowed = world_.File(L"a.txt"), blocked = world_.File(L"secret b.txt");
  const std::wstring init = L"init|" + world_.Module() + L"|,|hooks";
  // Started by the client itself, as its shell-menu process.
  ClientRun run = ChildOfClient(
      world_, L"WeiyunApp.exe", L"menushell " + Q(allowed + L";" + world_.FilePath(L"gone.txt") + L";" + blocked), init);
  EXPECT_EQ(0, run.exitCode);
  EXPECT_GE(run.ms, 5500u);
  // It ended inside the module's start.
  EXPECT_EQ(std::vector<std::string>{"spawn exit=5"}, run.lines);
  std::vector<std::string> checks = world_.EngineCalls("CheckFile");
  ASSERT_EQ(2u, checks.size());
  EXPECT_NE(std::string::npos, checks[0].find("app=41"));
  EXPECT_NE(std::string::npos, checks[0].find(Narrow(allowed) + " -> allowed"));
  EXPECT_NE(std::string::npos, checks[1].find(Narrow(blocked) + " -> blocked"));

  // Nothing that exists: nothing is checked, and the process gets no hooks.
  world_.ClearEngineLog();
  run = ChildOfClient(world_, L"WeiyunApp.exe",
                      L"menushell " + Q(world_.FilePath(L"gone.txt") + L";;" + world_.FilePath(L"none")),
                      init + L"|,|events|300");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_TRUE(run.Has("spawn exit=0"));
  EXPECT_EQ(kNoRows, PatchedRows(run));
  EXPECT_TRUE(run.Has("events update=0 stop=0"));
  EXPECT_TRUE(world_.EngineLog().empty());

  // The same command line from another starter is WeiyunApp's main
  // process: its hooks go in, and the list means nothing.
  world_.ClearEngineLog();
  std::wstring host = world_.HostCopy(L"WeiyunApp.exe", L"WeiyunApp");
  std::wstring inject = Q(BinDir() + L"\\tolmar-inject.exe") + L" --dll " + Q(world_.Module()) + L" -- " + Q(host);
  {
    HostOps ops(L"hooks");
    run = world_.Start(inject + L" menushell " + Q(allowed + L";" + blocked));
  }
  EXPECT_EQ(0, run.exitCode);
  EXPECT_EQ((std::set<int>{0, 1, 2, 3, 4, 6, 7, 8, 10, 11}), PatchedRows(run));
  EXPECT_TRUE(world_.EngineCalls("CheckFile").empty());
}

TEST_F(Dlp, ALongestCommandLineOfOddPartsIsReadSafely) {
  world_.Rules(L"apps=41\r\nblock=*\\secret*");
  std::wstring allowed = world_.File(L"a.txt");
  std::wstring host = world_.HostCopy(L"WeiyunApp.exe", L"WeiyunApp");
  std::wstring list = std::wstring(L";;\"\";C:\\") + std::wstring(300, L'l') + L";\"" + allowed + L"\";;" + allowed + L";";
  std::wstring commandLine = Q(host) + L" menushell \"" + list;
  while (commandLine.size() < 32765) commandLine += L";";
  commandLine += L"\"";
  ASSERT_EQ(32766u, commandLine.size());
  // The client starts it with that command line.
  ClientRun run = ChildOfClient(world_, L"WeiyunApp.exe", commandLine.substr(Q(host).size() + 1),
                                L"init|" + world_.Module() + L"|,|hooks");
  EXPECT_EQ(0, run.exitCode);
  EXPECT_TRUE(run.Has("spawn exit=0")) << Printed(run);
  EXPECT_TRUE(run.Has("init=1"));
  EXPECT_EQ(kNoRows, PatchedRows(run));
  // Only the one part that names an existing file as it stands.
  std::vector<std::string> checks = world_.EngineCalls("CheckFile");
  ASSERT_EQ(1u, checks.size());
  EXPECT_NE(std::string::npos, checks[0].find("path=" + Narrow(allowed) + " -> allowed"));
}

TEST_F(Dlp, FeishusDialogUtilityEndsAfterABlockedFile) {
  world_.Rules(L"apps=28\r\nblock=*\\secret*");
  std::wstring allowed = world_.File(L"a.txt"), blocked = world_.File(L"secret.txt");
  std::wstring client = world_.ClientCopy(L"Feishu.exe");
  ClientRun run = world_.Start(Q(client) + L" --type=utility --utility-sub-type=chrome.mojom.UtilWin init , state , check " +
                         Q(allowed) + L" , check " + Q(blocked) + L" , state");
  EXPECT_EQ(5, run.exitCode);
  EXPECT_GE(run.ms, 2900u);
  // The blocked check never prints its verdict and the last "state" never runs: the process ends
  // inside that check. The two engine calls show that it did get as far as asking.
  EXPECT_EQ((std::vector<std::string>{"init=1", "state app=28 enabled=1 host=7 utility=1", "check verdict=0"}),
            run.lines);
  EXPECT_EQ(2u, world_.EngineCalls("CheckFile").size());
}

}  // namespace
