// The verdict flow in-process: this program's folder holds the test
// "warder64.dll", whose rules file the tests write and whose log shows what
// the suite's query functions were asked.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "common/maker_cert.h"
#include "common/test_support.h"
#include "common/tray_console.h"
#include "url/launch_checks.h"
#include "url/url_query.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

// The stand-in "warder64.dll" beside this program is signed with the test
// maker's certificate; the module loads the monitor module only when signed
// by the maker.
class TrustTestMaker : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::TrustTestMakerHere(); }
};
::testing::Environment* const g_TrustTestMaker = ::testing::AddGlobalTestEnvironment(new TrustTestMaker);

// Tests how an address becomes a verdict, then a class, then an answer. Plain table tests feed
// hand-made verdicts and loader states to the rule functions, and others set up query contexts on
// copied modules. The flow tests write a rules file beside the program, call the entry points and
// compare the log with the expected queries. Some of them also start a tray process that answers
// the question. The rules file, the log and the IMUrlProc registry value are shared by the flow
// tests, so those tests must not run side by side from one folder.
std::wstring Beside(const wchar_t* name) { return testsupport::BinDir() + L"\\" + name; }

void WriteRules(const std::string& rules) { WriteFileBytes(Beside(L"warder64.rules"), rules); }

// "FUNCTION\tTAG\tADDRESS" per query since the last ClearQueries.
std::vector<std::string> Queries() { return testsupport::Lines(ReadFileBytes(Beside(L"warder64.log"))); }
// The result is ignored because there may be no log yet. Tests that expect an empty Queries()
// after this rely on an absent log reading as no lines.
void ClearQueries() { DeleteFileW(Beside(L"warder64.log").c_str()); }

// The expected log line for the messenger and command line paths. The built-in browser path logs
// warder_119 instead and builds its line in its own test.
std::string Q118(const std::string& tag, const std::string& url) { return "warder_118\t" + tag + "\t" + url; }

// Copies into a buffer of the full size because ProcessImUrl may read up to the 2047th character.
// lstrcpynA cuts a longer address and always ends it with a zero; the test for an unterminated
// buffer therefore calls ProcessImUrl directly.
uint32_t Process(const std::string& url, uint32_t kind = kImKindQQ, BOOL synchronous = TRUE) {
  char buffer[kImUrlBufferSize];
  lstrcpynA(buffer, url.c_str(), kImUrlBufferSize);
  return ProcessImUrl(buffer, kind, synchronous);
}

class UrlFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value left on the machine could be 0, which turns the queries off, so each test starts
    // without one. An absent value leaves the queries on.
    registry_.Delete(testutil::kWarder, L"IMUrlProc");
    ClearQueries();
    // Verdicts that need no question: no class, so nothing is asked or opened.
    WriteRules("trusted result=1 flags=0x200\n");
  }
  void TearDown() override {
    DeleteFileW(Beside(L"warder64.rules").c_str());
    ClearQueries();
  }
  testutil::RegistryGuard registry_;
};

// The rows fix the order of the rules. In 0x428 the low byte is 40 and 0x400 is set: category 6
// then gives class 5, but a nonzero extra with subtype 10 or 20 gives 1, while subtype 30 stays at
// 5. In 0x432 the low byte is 50, and the class is 2 whatever the category would say.
TEST(VerdictClass, MessengerRules) {
  struct Case {
    uint32_t flags, category, subType, extra;
    uint32_t cls;
  } cases[] = {
      {0x300, 1, 0, 0, 0},         // 0x200 wins over 0x100
      {0x200, 6, 0, 0, 0},
      {0x20100, 4, 0, 0, 0},       // kind field 0x20000: no action
      {0x40000, 4, 0, 0, 3},       // other kind values fall through
      {0x100, 0, 0, 0, 2},
      {0x428, 6, 20, 0, 5},        // level 40, no extra: by category
      {0x428, 6, 20, 1, 1},
      {0x428, 6, 10, 7, 1},
      {0x428, 6, 30, 7, 5},
      {0x432, 0, 0, 0, 2},         // level 50
      {0x4FF, 0, 0, 0, 2},
      {0x031, 0, 0, 0, 0},         // level 49 without 0x400, category 0
      {0, 1, 0, 0, 1}, {0, 2, 0, 0, 2}, {0, 3, 0, 0, 2}, {0, 4, 0, 0, 3}, {0, 5, 0, 0, 4}, {0, 6, 0, 0, 5},
      {0, 7, 0, 0, 0}, {0, 0xFFFFFFFF, 0, 0, 0},
  };
  for (const Case& c : cases) {
    tag_UrlVerdict v;
    v.Flags = c.flags;
    v.Category = c.category;
    v.SubType = c.subType;
    v.Extra = c.extra;
    EXPECT_EQ(c.cls, ImUrlClass(v)) << std::hex << c.flags << " " << std::dec << c.category << " " << c.subType;
  }
}

// The same verdict fields follow other rules here. 0x43C is 0x400 plus level 60, where subtype 10
// warns for details 101 and 119 but not 120, and subtype 20 warns for 103 but not 101. 0x446 is
// level 70, which warns with subtype 0 and not with 1.
TEST(VerdictClass, BuiltInBrowserRules) {
  struct Case {
    uint32_t flags, subType, extra, detail, status;
    uint32_t cls;
  } cases[] = {
      {0x40000 | 0x200, 0, 0, 0, 20, 2},  // the kind field comes first
      {0x60000, 0, 0, 0, 0, 2},
      {0x80000, 0, 0, 0, 0, 3},
      {0x20100, 0, 0, 0, 0, 1},           // 0x20000 is not one of them
      {0x100, 0, 0, 0, 20, 0},            // status 20: no warning
      {0x300, 0, 0, 0, 0, 0},
      {0x100, 0, 0, 0, 0, 1},
      {0x046, 10, 1, 110, 0, 0},          // no 0x400
      {0x400, 0, 1, 0, 0, 1},
      {0x400, 10, 0, 110, 0, 0},          // level 0
      {0x43C, 10, 0, 101, 0, 1}, {0x43C, 10, 0, 119, 0, 1}, {0x43C, 10, 0, 120, 0, 0},
      {0x43C, 20, 0, 103, 0, 1}, {0x43C, 20, 0, 101, 0, 0},
      {0x446, 0, 0, 0, 0, 1},  {0x446, 1, 0, 0, 0, 0},
      {0x450, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    tag_UrlVerdict v;
    v.Flags = c.flags;
    v.SubType = c.subType;
    v.Extra = c.extra;
    v.Detail = c.detail;
    v.Status = c.status;
    EXPECT_EQ(c.cls, WeixinWebClass(v)) << std::hex << c.flags << std::dec << " " << c.subType << " " << c.detail;
  }
}

// Level 41 is reported even with subtype 0, level 40 needs subtype 10, 30 or 50, and level 39 is
// not reported even with subtype 10.
TEST(VerdictClass, BlockReportLevels) {
  struct Case {
    uint32_t level, subType;
    bool reported;
  } cases[] = {{41, 0, true}, {40, 10, true}, {40, 30, true}, {40, 50, true},
               {40, 20, false}, {40, 0, false}, {39, 10, false}, {0, 0, false}};
  for (const Case& c : cases) {
    tag_UrlVerdict v;
    // The levels here stay below 256, so they fit the low byte and leave the 0x400 bit alone:
    // level 41 makes 0x429.
    v.Flags = 0x400 | c.level;
    v.SubType = c.subType;
    EXPECT_EQ(c.reported, IsReportedBlock(v)) << c.level << " " << c.subType;
  }
}

// A folder with a module path and whatever stands in its "warder64.dll".
struct ModuleFolder {
  // The dir member is initialised before this body runs, so the folder already exists when the
  // copy is made. A null source leaves the folder without a module.
  explicit ModuleFolder(const wchar_t* warderSource) {
    if (warderSource) CopyFileW(warderSource, (dir / L"warder64.dll").c_str(), FALSE);
  }
  // This body runs before dir is destroyed, so the module is released while the folder is still
  // there. GetModuleHandleW adds no reference, so FreeLibrary gives up one taken by the code under
  // test.
  ~ModuleFolder() {
    // Loaded copies would keep their files.
    if (HMODULE loaded = GetModuleHandleW((dir / L"warder64.dll").c_str())) FreeLibrary(loaded);
  }
  // No file is written at this path. It matters for its folder, in which the context looks for
  // warder64.dll.
  std::wstring Self() const { return dir / L"Tolmar64.dll"; }
  TempDir dir{L"urlctx"};
};

// Serves as a recognisable address: the test registers it and compares pointers. It is passed as
// void*, so the compiler will not report a signature that differs from the query type.
int OwnQuery(const char*, const char*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t, uint32_t,
             uint32_t*) {
  return 0;
}

TEST(UrlQueryContextSetUp, WhatTheMonitorModuleFileGives) {
  TempDir scratch;
  const std::wstring garbage = scratch / L"garbage.dll";
  WriteFileBytes(garbage, std::string(4096, 'M'));
  const std::wstring noExports = testsupport::Env(L"TOLMAR_BIN") + L"\\Downloader.dll";
  struct Case {
    const char* what;
    std::wstring source;  // empty: no file
    LONG loaded;
    bool query, queryEx;
  } cases[] = {
      {"the stand-in", Beside(L"warder64.dll"), 1, true, true},
      // The same stand-in without the maker's signature: found, not loaded,
      // so no verdict is asked of it.
      {"the stand-in unsigned", testsupport::Env(L"TOLMAR_BIN") + L"\\warder_unsigned\\warder64.dll", 1, false, false},
      {"no file", L"", 0, false, false},
      {"not a module", garbage, 1, false, false},
      {"a module without the exports", noExports, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleFolder folder(c.source.empty() ? nullptr : c.source.c_str());
    tag_UrlQueryContext context;
    SetUpUrlQueryContext(context, folder.Self().c_str());
    EXPECT_EQ(folder.dir / L"warder64.dll", context.MonitorModulePath);
    EXPECT_EQ(c.loaded, context.Loaded);
    EXPECT_EQ(c.query, context.QueryUrl != nullptr);
    EXPECT_EQ(c.queryEx, context.QueryUrlEx != nullptr);
  }
}

TEST(RegisterUrlQueryContext, OffValuesAndFunctions) {
  ModuleFolder with(Beside(L"warder64.dll").c_str());
  tag_UrlQueryContext context;
  SetUpUrlQueryContext(context, with.Self().c_str());
  UrlQueryExFunc moduleEx = context.QueryUrlEx;
  ASSERT_NE(nullptr, moduleEx);

  void* own = reinterpret_cast<void*>(&OwnQuery);
  EXPECT_EQ(TRUE, RegisterUrlQueryContextAt(context, with.Self().c_str(), 7, own));
  EXPECT_EQ(7, context.QueryOff);
  EXPECT_EQ(own, reinterpret_cast<void*>(context.QueryUrl));
  EXPECT_EQ(moduleEx, context.QueryUrlEx);  // only the plain query is replaced
  EXPECT_EQ(TRUE, RegisterUrlQueryContextAt(context, with.Self().c_str(), 0, own));
  EXPECT_EQ(0, context.QueryOff);

  // No function: the monitor module's functions come back.
  EXPECT_EQ(TRUE, RegisterUrlQueryContextAt(context, with.Self().c_str(), 0, nullptr));
  EXPECT_NE(nullptr, context.QueryUrl);
  EXPECT_NE(own, reinterpret_cast<void*>(context.QueryUrl));

  // No function and no monitor module: 0, and the off value stays.
  ModuleFolder without(nullptr);
  tag_UrlQueryContext empty;
  SetUpUrlQueryContext(empty, without.Self().c_str());
  RegisterUrlQueryContextAt(empty, without.Self().c_str(), 3, own);
  EXPECT_EQ(FALSE, RegisterUrlQueryContextAt(empty, without.Self().c_str(), 0, nullptr));
  EXPECT_EQ(3, empty.QueryOff);
  EXPECT_EQ(nullptr, empty.QueryUrl);

  // A monitor module that does not load still counts as a registration.
  TempDir scratch;
  WriteFileBytes(scratch / L"bad.dll", "not a module");
  ModuleFolder broken((scratch / L"bad.dll").c_str());
  tag_UrlQueryContext unloadable;
  EXPECT_EQ(TRUE, RegisterUrlQueryContextAt(unloadable, broken.Self().c_str(), 5, nullptr));
  EXPECT_EQ(1, unloadable.Loaded);
  EXPECT_EQ(5, unloadable.QueryOff);
  EXPECT_EQ(nullptr, unloadable.QueryUrl);
}

// Hosts under qq.com and tencent.com are not asked about, but notqq.com is, so a matching text
// ending is not enough. Decoding repeats: %2541 becomes %41 and then A. One malformed escape
// leaves the whole address undecoded, so the valid %41 after %zz stays too. Kind 0 shares the
// im_qq tag, and unknown kinds get an empty one.
TEST_F(UrlFlow, WhatTheQueryReceives) {
  struct Case {
    std::string url;
    uint32_t kind;
    const char* queried;  // null: not queried
    const char* tag;
  } cases[] = {
      {"http://www.qq.com/x", kImKindQQ, nullptr, ""},
      {"https://mail.tencent.com/?a=1", kImKindAli, nullptr, ""},
      {"http://notqq.com/x", kImKindQQ, "http://notqq.com/x", "im_qq"},
      {"www.site.cn?q=1", kImKindQQ, "http://www.site.cn/?q=1", "im_qq"},
      {"http://a.cn/%41%42%2541", kImKindAli, "http://a.cn/ABA", "im_ali"},
      {"http://a.cn/%zz%41", kImKindAli, "http://a.cn/%zz%41", "im_ali"},  // malformed: undecoded
      {"http://a.cn/%", kImKindAli, "http://a.cn/%", "im_ali"},
      {"http://a.cn/x%00y", kImKindYY, "http://a.cn/x", "im_yy"},          // a decoded zero ends it
      {"http://a.cn/0", 0, "http://a.cn/0", "im_qq"},
      {"http://a.cn/4", kImKindWeixin, "http://a.cn/4", "im_wx"},
      {"http://a.cn/5", 5, "http://a.cn/5", ""},
      {"http://a.cn/big", 0xFFFFFFFF, "http://a.cn/big", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ClearQueries();
    EXPECT_EQ(kAnswerOpen, Process(c.url, c.kind));
    // Comparing the whole list also proves that the address was asked about exactly once.
    if (!c.queried)
      EXPECT_TRUE(Queries().empty());
    else
      EXPECT_EQ(std::vector<std::string>{Q118(c.tag, c.queried)}, Queries());
  }
}

TEST_F(UrlFlow, LongAddressesAreCutNeverOverread) {
  // A buffer without a terminator is read up to its 2047th character.
  char full[kImUrlBufferSize];
  memset(full, 'a', sizeof(full));
  EXPECT_EQ(kAnswerOpen, ProcessImUrl(full, kImKindQQ, TRUE));
  ASSERT_EQ(1u, Queries().size());
  EXPECT_EQ(Q118("im_qq", "http://" + std::string(2047, 'a')), Queries()[0]);

  // The launch argument is cut at 2047 characters before the query.
  for (size_t length : {2047u, 2048u, 10000u}) {
    ClearQueries();
    std::wstring arg = L"http://a.cn/" + std::wstring(length - 12, L'b');
    char url[kImUrlBufferSize];
    ASSERT_TRUE(ExtractImUrl(arg.c_str(), url));
    EXPECT_EQ(kAnswerOpen, ProcessImUrl(url, kImKindQQ, TRUE));
    ASSERT_EQ(1u, Queries().size()) << length;
    EXPECT_EQ(Q118("im_qq", "http://a.cn/" + std::string(2047 - 12, 'b')), Queries()[0]);
  }
}

TEST_F(UrlFlow, SwitchOffAndVerdictsWithoutAClassAskNothing) {
  // Flags 0x100 would mean class 2 in the messenger rules, but result=0 keeps them from being
  // used. The second rule has the 0x200 bit set, which gives messenger class 0.
  WriteRules("novalue result=0 flags=0x100\n* result=1 flags=0xFFFFFFFF category=0xFFFFFFFF\n");
  EXPECT_EQ(kAnswerOpen, Process("http://novalue.example/"));  // a zero result is no verdict
  EXPECT_EQ(kAnswerOpen, Process("http://nonsense.example/"));
  // Both addresses were still asked about: having no class is known only after the query.
  EXPECT_EQ(2u, Queries().size());

  ClearQueries();
  // Zero stops the messenger and the browser path before the query. Setting 1 below takes effect
  // at the next call, so the value must not be cached for the life of the process.
  registry_.SetDword(testutil::kWarder, L"IMUrlProc", 0);
  EXPECT_EQ(kAnswerOpen, Process("http://nonsense.example/"));
  EXPECT_EQ(0u, QueryWeixinWebUrl("http://nonsense.example/"));
  EXPECT_TRUE(Queries().empty());
  registry_.SetDword(testutil::kWarder, L"IMUrlProc", 1);
  EXPECT_EQ(kAnswerOpen, Process("http://nonsense.example/"));
  EXPECT_EQ(1u, Queries().size());
}

// This path returns the class itself and asks no question. The weixin.qq.com address has "phish"
// in its path, yet it is not queried, because its host is exempt before the rules come into play.
TEST_F(UrlFlow, BuiltInBrowserQuery) {
  WriteRules("phish result=1 flags=0x40000\nok result=1 flags=0x100 status=20\nscored result=1 flags=0x446\n");
  struct Case {
    const char* url;
    uint32_t cls;
    const char* queried;
  } cases[] = {
      {"https://phish.example?x=%41", 2, "https://phish.example/?x=A"},
      {"http://ok.example/", 0, "http://ok.example/"},
      {"http://scored.example/", 1, "http://scored.example/"},
      {"http://unknown.example/", 0, "http://unknown.example/"},
      {"https://weixin.qq.com/phish", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ClearQueries();
    EXPECT_EQ(c.cls, QueryWeixinWebUrl(c.url));
    if (c.queried)
      EXPECT_EQ(std::vector<std::string>{"warder_119\tweixin_webmon\t" + std::string(c.queried)}, Queries());
    else
      EXPECT_TRUE(Queries().empty());
  }
  EXPECT_EQ(0u, QueryWeixinWebUrl(nullptr));
  EXPECT_EQ(0u, QueryWeixinWebUrl(""));
}

using Tray = testsupport::TrayConsole;

TEST_F(UrlFlow, SynchronousQuestionReturnsTheAnswer) {
  // Another window of this class could receive the question meant for the tray started below, so
  // the test stops here.
  ASSERT_EQ(nullptr, FindWindowW(L"QVornWarderClass", nullptr)) << "another suite window is open";
  // Without flags the category decides, and category 5 is class 4, the value expected in the
  // request below.
  WriteRules("bad.example result=1 category=5\n");
  {
    Tray tray(L"--tray-answer 1");
    ASSERT_TRUE(tray.started());
    EXPECT_EQ(kAnswerDoNotOpen, Process("http://bad.example/a", kImKindWeixin, TRUE));
    // The argument may be quoted. TRUE means that the address must not be opened; the harmless
    // address has no matching rule and gives FALSE without a question, hence two requests and not
    // three.
    EXPECT_EQ(TRUE, CheckWeixinUrl(L"\"http://bad.example/b\""));
    EXPECT_EQ(FALSE, CheckWeixinUrl(L"http://harmless.example/"));
    std::vector<std::string> requests;
    for (const std::string& line : tray.Lines())
      if (line.find("\"tag\":\"IUGM\"") != std::string::npos) requests.push_back(line);
    ASSERT_EQ(2u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].find("{\"key\":\"_type_\",\"type\":101,\"value\":\"imurl\"},"
                                                  "{\"key\":\"url\",\"type\":101,\"value\":\"http://bad.example/a\"},"
                                                  "{\"key\":\"class\",\"type\":7,\"value\":4}"))
        << requests[0];
  }
  {
    Tray tray(L"--tray-answer 7");
    ASSERT_TRUE(tray.started());
    EXPECT_EQ(7u, Process("http://bad.example/c", kImKindWeixin, TRUE));  // passed through
    // Answer 7 is not "do not open", so CheckWeixinUrl lets the address open although ProcessImUrl
    // hands the 7 back unchanged.
    EXPECT_EQ(FALSE, CheckWeixinUrl(L"http://bad.example/d"));
  }
  // No tray at all: the answer is "open".
  for (int i = 0; i < 100 && FindWindowW(L"QVornWarderClass", nullptr); ++i) Sleep(50);
  EXPECT_EQ(kAnswerOpen, Process("http://bad.example/e", kImKindWeixin, TRUE));
}

// Runs one command line twice, inside and outside the lock. Inside, TRUE lets the program run and
// result stays untouched. Outside, FALSE means the address was taken over, and result becomes
// TRUE.
TEST_F(UrlFlow, NothingIsQueriedWhileThisThreadOwnsTheLoaderLock) {
  ASSERT_EQ(nullptr, FindWindowW(L"QVornWarderClass", nullptr)) << "another suite window is open";
  // The address would be taken over; the tray says "do not open", so a
  // question asked by mistake opens nothing either.
  WriteRules("trusted result=1 category=5\n");
  Tray tray(L"--tray-answer 1");
  ASSERT_TRUE(tray.started());
  const wchar_t* command = L"\"C:\\b\\browser.exe\" http://trusted.example/";
  BOOL result = FALSE;
  // The PEB's loader lock, entered as the loader enters it.
  PROCESS_BASIC_INFORMATION basic = {};
  ASSERT_EQ(0, NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr));
  // 0x110 is the offset of the loader lock pointer in the 64-bit PEB, so this test suits a 64-bit
  // build.
  auto* lock = *reinterpret_cast<CRITICAL_SECTION**>(reinterpret_cast<BYTE*>(basic.PebBaseAddress) + 0x110);
  EnterCriticalSection(lock);
  // From here to LeaveCriticalSection the tests use EXPECT, not ASSERT: a failed ASSERT would
  // return from the test with the loader lock still held.
  EXPECT_TRUE(IsLoaderBusy(CurrentLoaderState()));
  EXPECT_EQ(TRUE, CheckCommandLineUrl(command, &result));
  LeaveCriticalSection(lock);
  EXPECT_EQ(FALSE, result);
  EXPECT_TRUE(Queries().empty());
  EXPECT_FALSE(IsLoaderBusy(CurrentLoaderState()));
  EXPECT_EQ(FALSE, CheckCommandLineUrl(command, &result));
  EXPECT_EQ(std::vector<std::string>{Q118("im_ali", "http://trusted.example/")}, Queries());
  EXPECT_EQ(TRUE, result);
  // The question of the second call is answered before the tray goes.
  auto answered = [&] {
    for (const std::string& line : tray.Lines())
      if (line.find("\"tray\":\"answered\"") != std::string::npos) return true;
    return false;
  };
  // The command line check returns before its question is answered, so this polls for up to 20
  // seconds.
  for (int i = 0; i < 400 && !answered(); ++i) Sleep(50);
  EXPECT_TRUE(answered());
  Sleep(200);  // the answer reaches the question's thread
}

// Threads of this process.
size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  CloseHandle(snapshot);
  return count;
}

// A burst of asynchronous clicks on dangerous addresses while the tray
// takes its time: no more questions are under way at once than the cap
// (each holds two threads), the rest stay closed unasked, and a click
// after the questions ended is asked again.
TEST_F(UrlFlow, ABurstOfQuestionsIsCappedAndTheRestStayClosed) {
  ASSERT_EQ(nullptr, FindWindowW(L"QVornWarderClass", nullptr)) << "another suite window is open";
  WriteRules("bad.example result=1 category=5\n");
  Tray tray(L"--tray-progress 2500 --tray-answer 1");
  ASSERT_TRUE(tray.started());
  auto count = [&](const char* what) {
    size_t n = 0;
    for (const std::string& line : tray.Lines()) n += line.find(what) != std::string::npos;
    return n;
  };
  auto threadsBack = [](size_t before) {
    for (int i = 0; i < 600 && ThreadCount() > before; ++i) Sleep(50);
    return ThreadCount() <= before;
  };
  const size_t before = ThreadCount();
  const int clicks = 48;
  for (int i = 0; i < clicks; ++i)
    EXPECT_EQ(kUrlTakenOver, Process("http://bad.example/burst" + std::to_string(i), kImKindQQ, FALSE)) << i;
  ASSERT_TRUE(threadsBack(before)) << ThreadCount() << " threads, " << before << " before";
  EXPECT_EQ(32u, count("\"tag\":\"IUGM\""));
  EXPECT_EQ(32u, count("\"tray\":\"answered\""));
  EXPECT_EQ(kUrlTakenOver, Process("http://bad.example/after", kImKindQQ, FALSE));
  ASSERT_TRUE(threadsBack(before));
  EXPECT_EQ(33u, count("\"tag\":\"IUGM\""));
}

// The status is STATUS_INVALID_HANDLE, negative as a LONG and so a failure. The output buffer is
// left unwritten.
LONG NTAPI FailingQuery(HANDLE, ULONG, PVOID, ULONG, PULONG) { return static_cast<LONG>(0xC0000008); }

// The states are filled in by hand, so no real lock is needed. Busy means that this thread owns
// the loader lock, or that it is a loader worker on build 10240 or later whose synchronisation
// event is not signalled. Where the event or the query function is absent, or the query fails, the
// answer is not busy.
TEST(LoaderGuard, LoaderWorkerWaitingOnItsWorkEvent) {
  auto query = reinterpret_cast<NtQueryEventFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
  ASSERT_NE(nullptr, query);
  HANDLE waiting = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // synchronisation event, not signalled
  // Stays signalled through the test, because NtQueryEvent reads the state without consuming it as
  // a wait would.
  HANDLE signalled = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);     // notification event
  // The lock owner is compared with this id. self + 4 is just a different number and need not
  // belong to a running thread.
  const DWORD self = GetCurrentThreadId();
  auto ev = [](HANDLE h) { return reinterpret_cast<uintptr_t>(h); };
  struct Case {
    const char* what;
    tag_LoaderState state;
    bool busy;
  } cases[] = {
      {"loader lock owner", {self, self, 7601, 0, 0, nullptr}, true},
      {"another thread owns the lock", {self + 4, self, 7601, 0, 0, nullptr}, false},
      {"worker, event waiting", {0, self, 19041, 0x2000, ev(waiting), query}, true},
      {"worker, event signalled", {0, self, 19041, 0x2000, ev(signalled), query}, false},
      {"worker, notification event", {0, self, 19041, 0x2000, ev(manual), query}, false},
      {"not a worker", {0, self, 19041, 0x0400, ev(waiting), query}, false},
      {"before build 10240", {0, self, 9600, 0x2000, ev(waiting), query}, false},
      {"event not found", {0, self, 19041, 0x2000, 0, query}, false},
      {"no NtQueryEvent", {0, self, 19041, 0x2000, ev(waiting), nullptr}, false},
      {"the query fails", {0, self, 19041, 0x2000, ev(waiting), FailingQuery}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.busy, IsLoaderBusy(c.state)) << c.what;
  CloseHandle(waiting);
  CloseHandle(signalled);
  CloseHandle(manual);
}

// Every address gets a verdict (without a class): a check that went on
// with an argument that holds no address would query it.
class LaunchChecks : public UrlFlow {
 protected:
  // The base SetUp must come first, because it writes its own rules, which would otherwise take
  // the place of the catch-all rule.
  void SetUp() override {
    UrlFlow::SetUp();
    WriteRules("* result=1 flags=0x200\n");
  }
};

// TRUE lets the call go ahead. 42 is neither TRUE nor FALSE, so any write to result would show.
// The zeroed structure has null file and parameter strings, and the last command line has
// arguments but no address.
TEST_F(LaunchChecks, ArgumentsWithoutAnAddressRun) {
  BOOL result = 42;
  EXPECT_EQ(TRUE, CheckShellExecuteUrl(nullptr, &result));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  EXPECT_EQ(TRUE, CheckShellExecuteUrl(&info, &result));
  EXPECT_EQ(TRUE, CheckCommandLineUrl(nullptr, &result));
  EXPECT_EQ(TRUE, CheckCommandLineUrl(L"prog.exe -x --y", &result));
  EXPECT_EQ(42, result);
  EXPECT_TRUE(Queries().empty());
}

}  // namespace
