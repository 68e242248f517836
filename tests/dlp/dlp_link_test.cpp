// The DLP link's own rules, called in-process with explicit inputs: the
// verdict cache, the child-process gates, the names, the shell-menu list,
// the method-table patch and the detours' fallbacks.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_start.h"
#include "host/global_info.h"
#include "common/test_support.h"

namespace {

// Begin, and Finish with `store` when the caller was to check; true when
// the answer was a fresh verdict (in *blocked).
bool Lookup(CVerdictCache& cache, const std::wstring& path, DWORD now, uint32_t* blocked, uint32_t store = 0) {
  uint32_t ticket = 0;
  const tag_VerdictKey key = VerdictKeyOfPath(path);
  CVerdictCache::Answer answer = cache.Begin(key, now, blocked, &ticket);
  if (answer == CVerdictCache::kAsk) cache.Finish(key, ticket, store);
  return answer == CVerdictCache::kFresh;
}

TEST(VerdictCache, ReusesAVerdictForThreeSecondsFromTheStartOfItsCheck) {
  struct Step {
    const wchar_t* path;
    DWORD now;
    bool fresh;
    uint32_t store;  // stored after a check; ignored when fresh
  };
  const DWORD wrapStart = 0xFFFFF000;
  const Step steps[] = {
      {L"C:\\a.txt", 1000, false, 1},        // new: check, blocked
      {L"C:\\a.txt", 3999, true, 0},         // 2999 ms later: the cached block
      {L"C:\\A.TXT", 3999, false, 0},        // letter case is a new entry
      {L"C:\\a.txt", 4000, false, 0},        // 3000 ms: checked again, restarted allowed
      {L"C:\\a.txt", 6999, true, 0},         // from the restart
      {L"C:\\w.txt", wrapStart, false, 1},   // the tick counter wraps ...
      {L"C:\\w.txt", 0x00000100, false, 0},  // ... 4352 ms later: expired
      {L"C:\\v.txt", 0xFFFFFF00, false, 1},
      {L"C:\\v.txt", 0x00000100, true, 0},   // 512 ms later across the wrap: fresh
  };
  CVerdictCache cache;
  uint32_t lastStored = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(s.path)) + " at " + std::to_string(s.now));
    uint32_t blocked = 99;
    bool fresh = Lookup(cache, s.path, s.now, &blocked, s.store);
    EXPECT_EQ(s.fresh, fresh);
    if (fresh) EXPECT_EQ(lastStored, blocked);
    else lastStored = s.store;
  }
  // Each new entry took the stale ones before it away.
  EXPECT_EQ(1u, cache.Size());
}

TEST(VerdictCache, StaleEntriesGoWithoutNewLookupsAndTheOldestGoFirstAtTheCap) {
  // The smallest cap there is: 64 entries.
  CVerdictCache cache(1);
  ASSERT_EQ(64u, cache.CapEntries());
  uint32_t blocked = 99;
  auto path = [](int i) { return L"C:\\f" + std::to_wstring(i); };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Lookup(cache, path(i), 1000, &blocked));
  // 3000 ms later one new path: the three stale ones are gone.
  ASSERT_FALSE(Lookup(cache, L"C:\\new", 4000, &blocked));
  EXPECT_EQ(1u, cache.Size());
  // Fresh entries up to the cap and one more: the oldest goes.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(Lookup(cache, path(100 + i), 4001 + i, &blocked, 1));
  EXPECT_EQ(64u, cache.Size());
  EXPECT_FALSE(Lookup(cache, L"C:\\new", 4100, &blocked));  // it was the oldest
  for (int i = 1; i < 64; ++i) {
    blocked = 99;
    EXPECT_TRUE(Lookup(cache, path(100 + i), 4100, &blocked)) << i;
    EXPECT_EQ(1u, blocked);
  }
  EXPECT_EQ(64u, cache.Size());
  const size_t full = cache.Bytes();
  EXPECT_GT(full, 0u);
  EXPECT_LE(full, 64 * 64u);
  // Nothing asked for 3 s: a prune takes everything, its memory included.
  cache.Prune(4100 + 3000);
  EXPECT_EQ(0u, cache.Size());
  EXPECT_EQ(0u, cache.Bytes());
  // The process's cache at its cap holds far more paths than a burst of
  // 3000 ms of engine checks makes, in at most 8 MB.
  CVerdictCache process;
  EXPECT_GE(process.CapEntries(), 100000u);
  EXPECT_LE(process.CapEntries() * (sizeof(void*) * 6 + 4), size_t(8u << 20));
}

TEST(VerdictCache, ACheckOfAPathBeingCheckedWaitsForItsVerdict) {
  CVerdictCache cache;
  const tag_VerdictKey key = VerdictKeyOfPath(L"C:\\slow.doc");
  uint32_t blocked = 99, ticket = 0, other = 0;
  ASSERT_EQ(CVerdictCache::kAsk, cache.Begin(key, 100, &blocked, &ticket));  // the first check runs
  ASSERT_EQ(CVerdictCache::kBeingChecked, cache.Begin(key, 200, &blocked, &other));
  EXPECT_EQ(99u, blocked);
  // No verdict within the limit: none is given.
  EXPECT_FALSE(cache.Await(key, 50, &blocked));
  // A waiting thread gets the verdict the check finds.
  struct Waiter {
    CVerdictCache* cache;
    tag_VerdictKey key;
    uint32_t blocked = 99;
    bool settled = false;
  } waiter{&cache, key};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        Waiter* w = static_cast<Waiter*>(p);
        w->settled = w->cache->Await(w->key, 20000, &w->blocked);
        return 0;
      },
      &waiter, 0, nullptr);
  ASSERT_NE(nullptr, thread);
  Sleep(100);
  cache.Finish(key, ticket + 1, 0);  // another check's ticket: not this one's verdict
  cache.Finish(key, ticket, 1);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_TRUE(waiter.settled);
  EXPECT_EQ(1u, waiter.blocked);
  EXPECT_TRUE(cache.Peek(key, 300, &blocked));
  EXPECT_EQ(1u, blocked);

  // A check that gave no verdict keeps nothing: the next one asks again.
  const tag_VerdictKey lost = VerdictKeyOfPath(L"C:\\lost.doc");
  ASSERT_EQ(CVerdictCache::kAsk, cache.Begin(lost, 400, &blocked, &ticket));
  cache.Abandon(lost, ticket);
  EXPECT_FALSE(cache.Await(lost, 1000, &blocked));
  EXPECT_EQ(CVerdictCache::kAsk, cache.Begin(lost, 500, &blocked, &ticket));
}

TEST(VerdictCache, ClearTakesEveryVerdictAndARunningCheckAnswersOnlyItsWaiters) {
  CVerdictCache cache;
  uint32_t blocked = 0, ticket = 0;
  ASSERT_FALSE(Lookup(cache, L"C:\\a.txt", 100, &blocked, 1));
  const tag_VerdictKey running = VerdictKeyOfPath(L"C:\\b.txt");
  ASSERT_EQ(CVerdictCache::kAsk, cache.Begin(running, 100, &blocked, &ticket));
  cache.Clear();
  EXPECT_FALSE(Lookup(cache, L"C:\\a.txt", 200, &blocked));  // asked again at once
  cache.Finish(running, ticket, 1);
  EXPECT_TRUE(cache.Await(running, 0, &blocked));
  EXPECT_EQ(1u, blocked);
  EXPECT_FALSE(cache.Peek(running, 200, &blocked));  // judged by the rules before
  // A kept block of a key stays a block while fresh.
  const tag_VerdictKey file = VerdictKeyOfPath(L"file");
  cache.Put(file, 1000, 1);
  cache.Put(file, 1100, 0);
  EXPECT_TRUE(cache.Peek(file, 1200, &blocked));
  EXPECT_EQ(1u, blocked);
  cache.Put(file, 4100, 0);
  EXPECT_TRUE(cache.Peek(file, 4200, &blocked));
  EXPECT_EQ(0u, blocked);
}

TEST(DlpCheck, AnswersAllowedWhileOffAndNothingWithoutAVerdictPointer) {
  g_DlpEnabled.store(0);
  uint32_t verdict = 7;
  DlpCheckFile(L"C:\\x.txt", &verdict);
  EXPECT_EQ(0u, verdict);
  g_DlpEnabled.store(1);
  size_t before = VerdictCache().Size();
  DlpCheckFile(L"C:\\never.txt", nullptr);
  DlpCheckFileA("C:\\never.txt", nullptr);
  EXPECT_EQ(before, VerdictCache().Size());
  // Null and empty paths are allowed without an entry.
  for (const wchar_t* path : {static_cast<const wchar_t*>(nullptr), L""}) {
    verdict = 7;
    DlpCheckFile(path, &verdict);
    EXPECT_EQ(0u, verdict);
  }
  EXPECT_EQ(before, VerdictCache().Size());
  // Without an engine (none lies beside this program) every file is
  // allowed, but each one is asked: each has a fresh entry afterwards, the
  // long path and the one outside the ANSI code page as they stand.
  const std::wstring longPath = L"C:\\" + std::wstring(400, L'l'), widePath = L"C:\\\u4e2d.txt";
  EXPECT_EQ(0u, DlpAnyBlocked({L"C:\\one.txt", L"", L"C:\\two.txt"}));
  EXPECT_EQ(1u, DlpAllAllowedAnsi({}));
  EXPECT_EQ(1u, DlpAllAllowedAnsi({longPath, widePath}));
  EXPECT_EQ(before + 4, VerdictCache().Size());
  for (const std::wstring& path : {std::wstring(L"C:\\one.txt"), std::wstring(L"C:\\two.txt"), longPath, widePath}) {
    verdict = 7;
    EXPECT_TRUE(VerdictCache().Peek(VerdictKeyOfPath(path), GetTickCount(), &verdict)) << testing::PrintToString(path);
    EXPECT_EQ(0u, verdict);
  }
  g_DlpEnabled.store(0);
}

TEST(DlpGates, ChildProcessesOfTheClientsStayOff) {
  const wchar_t* utility =
      L"\"C:\\Program Files\\Feishu\\app\\Feishu.exe\" --type=utility --utility-sub-type=chrome.mojom.UtilWin --x";
  struct Case {
    DlpClient client;
    const wchar_t* commandLine;
    bool parentIsClient;
    bool passes;
    uint32_t utility;
  };
  const Case cases[] = {
      {DlpClient::QQ, L"\"C:\\QQ\\QQ.exe\"", true, true, 0},
      {DlpClient::QQ, L"\"C:\\QQ\\QQ.exe\" --type=renderer", true, false, 0},
      {DlpClient::QQ, L"\"C:\\QQ\\QQ.exe\" --TYPE=gpu", true, false, 0},
      // The switch alone, from any other starter: a main process.
      {DlpClient::QQ, L"\"C:\\QQ\\QQ.exe\" --type=renderer", false, true, 0},
      {DlpClient::DingTalk, L"DingTalk.exe --type=renderer", true, false, 0},
      {DlpClient::DingTalk, L"DingTalk.exe --type=renderer", false, true, 0},
      {DlpClient::WeiyunApp, L"WeiyunApp.exe --type=gpu-process", true, false, 0},
      {DlpClient::ADrive, L"aDrive.exe --type=renderer", true, false, 0},
      {DlpClient::ADrive, L"aDrive.exe --type=renderer", false, true, 0},
      {DlpClient::Feishu, L"\"C:\\Feishu\\app\\Feishu.exe\" --type=renderer", true, false, 0},
      {DlpClient::Feishu, L"\"C:\\Feishu\\app\\Feishu.exe\" --type=renderer", false, true, 0},
      {DlpClient::Feishu, utility, true, true, 1},
      {DlpClient::Feishu, utility, false, true, 1},
      {DlpClient::Feishu, L"\"C:\\F\\APP\\FEISHU.EXE\" --TYPE=UTILITY --UTILITY-SUB-TYPE=CHROME.MOJOM.UTILWIN ", true,
       true, 1},
      // Without the blank that ends it, it is an ordinary child.
      {DlpClient::Feishu, L"\"C:\\F\\app\\Feishu.exe\" --type=utility --utility-sub-type=chrome.mojom.UtilWin", true,
       false, 0},
      {DlpClient::WeChat, L"WeChat.exe --type=renderer", true, true, 0},
      {DlpClient::Feishu, L"\"C:\\Feishu\\app\\Feishu.exe\"", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.commandLine)) + (c.parentIsClient ? " from the client" : ""));
    g_IsFeishuUtility.store(0);
    EXPECT_EQ(c.passes, PassesDlpChildGate(c.client, c.commandLine, c.parentIsClient));
    EXPECT_EQ(c.utility, g_IsFeishuUtility.load());
  }
  g_IsFeishuUtility.store(0);
  // This test program was started by another program.
  EXPECT_FALSE(ParentRunsSameExecutable());
}

// A host row that names the engine's number for its application names its
// client too, and the client gets rows of g_DlpHooks (else the start stops
// with UnknownHost and the host has no control at all); a row that
// names a client names its number. Every client but TIM and WXWork, whose
// hosts have no row, is some row's.
TEST(DlpGates, EveryRowWithAnEnginesNumberNamesAClientThatGetsHookRows) {
  std::set<DlpClient> named;
  for (size_t i = 0; i <= g_ProcessTableSize + 1; ++i) {
    const tag_ProcessEntry& row =
        i < g_ProcessTableSize ? g_ProcessTable[i] : i == g_ProcessTableSize ? g_TorBrowserEntry : g_NoHostEntry;
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.ExeName)));
    if (row.DlpAppId == 0) {
      EXPECT_EQ(DlpClient::None, row.Dlp);
      continue;
    }
    EXPECT_TRUE(IsDlpStartingAppId(row.DlpAppId));
    const tag_DlpClientRow* client = FindDlpClient(row.Dlp);
    ASSERT_NE(nullptr, client) << "a DLP engine number without a client";
    EXPECT_NE(0u, client->Hooks) << "a DLP client without a row of g_DlpHooks";
    named.insert(row.Dlp);
  }
  for (size_t i = 0; i < g_DlpClientsSize; ++i) {
    const DlpClient client = g_DlpClients[i].Client;
    if (client == DlpClient::TIM || client == DlpClient::WXWork) continue;
    EXPECT_EQ(1u, named.count(client)) << "client " << uint32_t(client) << " has no row";
  }
  EXPECT_EQ(nullptr, FindDlpClient(DlpClient::None));
  EXPECT_EQ(nullptr, FindProcessEntry(L"TIM.exe"));
  EXPECT_EQ(nullptr, FindProcessEntry(L"WXWork.exe"));
}

TEST(DlpGates, OnlyTheEnginesApplicationsStartAndTheRowSaysTheClient) {
  EXPECT_EQ(25u, FindProcessEntry(L"QQ.exe")->DlpAppId);
  EXPECT_EQ(26u, FindProcessEntry(L"WeChat.exe")->DlpAppId);
  EXPECT_EQ(43u, FindProcessEntry(L"aDrive.exe")->DlpAppId);
  EXPECT_EQ(0u, FindProcessEntry(L"WhatsApp.exe")->DlpAppId);
  EXPECT_FALSE(IsDlpStartingAppId(0));
  EXPECT_FALSE(IsDlpStartingAppId(44));
  EXPECT_TRUE(IsDlpStartingAppId(45));
  EXPECT_EQ(13u, uint32_t(FindProcessEntry(L"WEIXIN.EXE")->Dlp));
  EXPECT_EQ(10u, uint32_t(FindProcessEntry(L"adrive.exe")->Dlp));
  EXPECT_EQ(DlpClient::None, FindProcessEntry(L"Feishu Core.exe")->Dlp);
}

// The switch comes from "wd.ini" in the module's folder only: without a
// folder, a "\\wd.ini" that some program left at the root of the current
// drive (the host's current directory decides which drive) keeps it off.
TEST(DlpGates, TheIniSwitchIsReadOnlyFromTheModulesFolder) {
  using testsupport::FileExists;
  using testsupport::WriteFileBytes;
  testsupport::TempDir dir(L"dlpgate");
  const std::wstring on = L"[general]\r\nenable_imd1=1\r\n";
  ASSERT_TRUE(WriteFileBytes(dir / L"wd.ini", std::string(reinterpret_cast<const char*>(L"\xFEFF"), 2) +
                                                  std::string(reinterpret_cast<const char*>(on.c_str()),
                                                              on.size() * sizeof(wchar_t))));
  wchar_t saved[MAX_PATH];
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, saved));
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().c_str()));
  const std::wstring planted = dir.path().substr(0, 3) + L"wd.ini";  // "C:\wd.ini"
  const bool existed = FileExists(planted);
  if (!existed) {
    ASSERT_TRUE(CopyFileW((dir / L"wd.ini").c_str(), planted.c_str(), TRUE));
  }
  EXPECT_EQ(1u, GetPrivateProfileIntW(L"general", L"enable_imd1", 0, L"\\wd.ini"));  // the plant is readable
  EXPECT_FALSE(DlpIniGateOn(nullptr));
  EXPECT_FALSE(DlpIniGateOn(L""));
  EXPECT_TRUE(DlpIniGateOn(dir.path().c_str()));
  if (!existed) DeleteFileW(planted.c_str());
  SetCurrentDirectoryW(saved);
}

TEST(DlpNames, HostNameTokenModuleFolderAndEventNames) {
  SetDlpNames(L"C:\\Program Files\\Tencent\\WeChat\\Weixin.exe", L"C:\\Program Files\\VornSafe\\bin\\Tolmar64.dll");
  EXPECT_STREQ("WEIXIN.EXE", g_DlpHostName);
  EXPECT_STREQ(L"WEIXIN.EXE", g_DlpHostNameW);
  EXPECT_STREQ("C:\\PROGRAM FILES\\VORNSAFE\\BIN", g_DlpModuleDir);
  wchar_t update[320], stop[320];
  DlpEventNames(0x1A2C, g_DlpHostNameW, update, stop);
  EXPECT_STREQ(L"Global\\QVornDLPUPDATE_1a2c_WEIXIN.EXE", update);
  EXPECT_STREQ(L"Global\\QVornDLPSTOP_1a2c_WEIXIN.EXE", stop);

  // A path without a folder, and a name longer than the fields: cut, never
  // written past.
  std::wstring longName = L"C:\\" + std::wstring(300, L'n') + L".exe";
  SetDlpNames(longName.c_str(), L"Tolmar64.dll");
  EXPECT_EQ(259u, strlen(g_DlpHostName));
  EXPECT_EQ(std::string(259, 'N'), g_DlpHostName);
  EXPECT_STREQ("", g_DlpModuleDir);
}

TEST(MenuShell, TheListAfterTheSwitchSplitAtSemicolons) {
  std::wstring longPath = L"C:\\" + std::wstring(300, L'p') + L".txt";
  struct Case {
    std::wstring commandLine;
    std::vector<std::wstring> parts;
  };
  const Case cases[] = {
      {L"\"C:\\W\\WeiyunApp\\WeiyunApp.exe\" menushell \"C:\\a.txt;D:\\b c\\d.doc\"", {L"C:\\a.txt", L"D:\\b c\\d.doc"}},
      {L"x MENUSHELL \";;C:\\a;;;C:\\b;\"", {L"C:\\a", L"C:\\b"}},
      {L"x menushell \"\"", {}},
      {L"x menushell \"", {}},
      {L"x menushell C:\\a", {}},
      {L"x menushell \"C:\\a\";\"C:\\b\"", {L"C:\\a\"", L"\"C:\\b"}},
      {L"x menushell \"C:\\a;\"\"", {L"C:\\a", L"\""}},
      {L"x menushell \"" + longPath + L";" + longPath + L"\"", {longPath, longPath}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.commandLine));
    EXPECT_EQ(c.parts, MenuShellParts(c.commandLine.c_str()));
  }
  EXPECT_TRUE(MenuShellParts(nullptr).empty());

  // The longest command line there is, nearly all empty parts.
  std::wstring huge = L"\"C:\\W\\WeiyunApp\\WeiyunApp.exe\" menushell \"C:\\a";
  while (huge.size() < 32765) huge += L";";
  huge += L"\"";
  EXPECT_EQ(std::vector<std::wstring>{L"C:\\a"}, MenuShellParts(huge.c_str()));
}

TEST(MenuShell, OnlyExistingFilesAreChecked) {
  testsupport::TempDir dir(L"menushell");
  std::wstring file = dir / L"picked.txt";
  testsupport::WriteFileBytes(file, "x");
  std::wstring missing = L"x menushell \"" + (dir / L"gone.txt") + L";;" + (dir / L"none") + L"\"";
  EXPECT_EQ(0, WeiyunMenuShellCheck(missing.c_str(), 41));
  std::wstring present = L"x menushell \"" + (dir / L"gone.txt") + L";" + file + L"\"";
  // No engine here: allowed, the process goes on. The existing file was
  // asked (it has a fresh entry), the missing one was not.
  g_DlpEnabled.store(1);
  EXPECT_EQ(1, WeiyunMenuShellCheck(present.c_str(), 41));
  EXPECT_EQ(41u, g_DlpAppId.load());
  uint32_t verdict = 7;
  EXPECT_TRUE(VerdictCache().Peek(VerdictKeyOfPath(file), GetTickCount(), &verdict));
  EXPECT_EQ(0u, verdict);
  EXPECT_FALSE(VerdictCache().Peek(VerdictKeyOfPath(dir / L"gone.txt"), GetTickCount(), &verdict));
  g_DlpEnabled.store(0);
}

void* Original(void*) { return nullptr; }
void* Replacement(void*) { return nullptr; }

TEST(PatchMethodSlot, ReplacesOneEntryOrLeavesAnUnchangeableTableAlone) {
  // A table in read-only memory whose protection can be changed.
  void** table = static_cast<void**>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, table);
  for (int i = 0; i < 8; ++i) table[i] = reinterpret_cast<void*>(&Original);
  DWORD old = 0;
  VirtualProtect(table, 4096, PAGE_READONLY, &old);
  void* object[1] = {table};
  EXPECT_EQ(reinterpret_cast<void*>(&Original), PatchMethodSlot(object, 6, reinterpret_cast<void*>(&Replacement)));
  EXPECT_EQ(reinterpret_cast<void*>(&Replacement), table[6]);
  EXPECT_EQ(reinterpret_cast<void*>(&Original), table[5]);
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(table, &info, sizeof info);
  EXPECT_EQ(DWORD(PAGE_READONLY), info.Protect);

  // A table in a read-only view of a section cannot be made writable.
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(nullptr, section);
  void** writable = static_cast<void**>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 4096));
  void** readOnly = static_cast<void**>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 4096));
  ASSERT_TRUE(writable && readOnly);
  writable[3] = reinterpret_cast<void*>(&Original);
  void* view[1] = {readOnly};
  if (VirtualProtect(readOnly, 8, PAGE_READWRITE, &old)) {
    VirtualProtect(readOnly, 8, old, &old);
    GTEST_SKIP() << "this system lets a read-only view become writable";
  }
  EXPECT_EQ(reinterpret_cast<void*>(&Original), PatchMethodSlot(view, 3, reinterpret_cast<void*>(&Replacement)));
  EXPECT_EQ(reinterpret_cast<void*>(&Original), readOnly[3]);

  // An object or table that cannot be read.
  void* unreadable[1] = {reinterpret_cast<void*>(0x10)};
  EXPECT_EQ(nullptr, PatchMethodSlot(unreadable, 0, reinterpret_cast<void*>(&Replacement)));
  EXPECT_EQ(nullptr, PatchMethodSlot(reinterpret_cast<void*>(0x20), 0, reinterpret_cast<void*>(&Replacement)));
  UnmapViewOfFile(readOnly);
  UnmapViewOfFile(writable);
  CloseHandle(section);
  VirtualFree(table, 0, MEM_RELEASE);
}

TEST(DlpMinOs, VistaAndLaterReadsTheVersionBitsAsANumber) {
  struct Case {
    uint32_t flags;
    bool met;
  };
  const Case cases[] = {{0x2, false}, {0x22, false}, {0x1, false}, {0x21, false}, {0x0, false},
                        {0x4, true},  {0x24, true},  {0x8, true},  {0x30, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.met, DlpMinOsMet(kDlpVistaAndLater, c.flags)) << c.flags;
    EXPECT_TRUE(DlpMinOsMet(kDlpAnyOs, c.flags));
  }
}

TEST(DlpDetours, WithoutACallThroughPointerEachReturnsItsFallback) {
  // Nothing is installed in this process, so no row has a pointer.
  struct Case {
    const char* name;
    uintptr_t (*call)();
    uintptr_t fallback;
  };
  const Case cases[] = {
      {"RegisterDragDrop", [] { return uintptr_t(RegisterDragDropDetour(nullptr, nullptr)); }, 1},
      {"DragQueryFileW", [] { return uintptr_t(DragQueryFileWDetour(nullptr, 0, nullptr, 0)); }, 0},
      {"OleGetClipboard", [] { return uintptr_t(ULONG(OleGetClipboardDetour(nullptr))); }, 0x80070057},
      {"GetClipboardData", [] { return uintptr_t(GetClipboardDataDetour(CF_HDROP)); }, 0},
      {"GetOpenFileNameW", [] { return uintptr_t(GetOpenFileNameWDetour(nullptr)); }, 0},
      {"Advise", [] { return uintptr_t(FileDialogAdviseDetour(nullptr, nullptr, nullptr)); }, 1},
      {"SHBrowseForFolderW", [] { return uintptr_t(SHBrowseForFolderWDetour(nullptr)); }, 0},
      {"ShowWindow", [] { return uintptr_t(ShowWindowDetour(nullptr, SW_SHOW)); }, 0},
      {"GetResults", [] { return uintptr_t(FileOpenDialogGetResultsDetour(nullptr, nullptr)); }, 1},
      {"CreateWindowExW",
       [] {
         return uintptr_t(CreateWindowExWDetour(0, L"x", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
       },
       0},
  };
  for (const Case& c : cases) {
    SetLastError(4321);
    EXPECT_EQ(c.fallback, c.call()) << c.name;
    EXPECT_EQ(4321u, GetLastError()) << c.name;
  }
}

}  // namespace
