// The link to the suite's data-loss-prevention engine "drelkmon64.dll": the
// one question every outbound-file hook asks (may this file go?), the
// short-lived verdict cache in front of the engine, and the thread that
// follows the suite's update and stop signals.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the module passes to the engine's CheckFile, byte for byte.
struct tag_DlpCheckRequest {
  uint32_t cbSize;  // 40
  uint32_t Reserved0;
  const wchar_t* ProcessPath;  // DlpProcessPath
  const wchar_t* FilePath;
  uint64_t Reserved1;  // 0
  uint64_t Reserved2;  // 0
};
static_assert(sizeof(tag_DlpCheckRequest) == 40, "request layout");

struct tag_DlpCheckResult {
  uint32_t cbSize;  // 16
  uint32_t Reserved;
  uint64_t Flags;  // 0 on the way in; the engine sets kDlpFlagBlock
};
static_assert(sizeof(tag_DlpCheckResult) == 16, "result layout");
constexpr uint64_t kDlpFlagBlock = 0x2;

// The engine object, reached only through its method table.
struct IDrelkRule;
enum DrelkRuleMethod : size_t {
  kDrelkReload = 2,
  kDrelkGetAppRule = 3,
  kDrelkCheckFile = 4,
  kDrelkRelease = 8,
};

// Process-wide state of the link; all zero until StartDlp sets it. The
// 32-bit values are read without a lock by the hook threads.
extern std::atomic<uint32_t> DlpAppId;
extern std::atomic<uint32_t> DlpEnabled;
extern uint32_t DlpHostCode;
extern std::atomic<uint32_t> IsFeishuUtility;
extern char DlpHostName[260];
extern wchar_t DlpHostNameW[260];
extern char DlpHostToken[262];
extern char DlpModuleDir[260];
extern wchar_t DlpProcessPath[260];

// Recent verdicts by path (compared exactly, letter case included). A
// verdict is reused for 3000 ms counted from the moment its check began.
// Entries that are older than that go as new ones come, and the cache keeps
// at most its cap of entries (the oldest go first): far more than 3000 ms of
// engine checks can add, so no verdict within its life is lost. A lookup
// costs the same however many entries there are (a hash of the path).
class CVerdictCache {
 public:
  static constexpr DWORD kFreshMs = 3000;
  static constexpr size_t kCap = 100000;
  explicit CVerdictCache(size_t cap = kCap);
  ~CVerdictCache() { DeleteCriticalSection(&m_lock); }
  CVerdictCache(const CVerdictCache&) = delete;
  CVerdictCache& operator=(const CVerdictCache&) = delete;

  // At tick count now: true with *blocked when the path's entry is fresh;
  // otherwise the entry is (re)started at now with Blocked 0 and the answer
  // is false (ask the engine).
  bool Lookup(std::wstring_view path, DWORD now, uint32_t* blocked);
  // Sets the entry's Blocked (creating it when missing; its stamp stays).
  void Store(std::wstring_view path, uint32_t blocked);
  size_t Size();
  size_t Cap() const { return m_cap; }
  // What the cache holds in memory: its tables and the paths' storage.
  size_t Bytes();

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // Stale entries removed from the old end at each new entry: more than
  // one, so a burst of old entries drains while new ones come.
  static constexpr int kStaleDropsPerEntry = 4;
  struct Entry {
    std::wstring Path;
    uint64_t Hash;
    DWORD Stamp;
    uint32_t Blocked;
    uint32_t BucketNext;    // the next entry of its bucket, or of the free list
    uint32_t Older, Newer;  // the order of arrival
  };
  static uint64_t HashOf(std::wstring_view path);
  uint32_t Find(std::wstring_view path, uint64_t hash) const;
  // A new newest entry (may throw std::bad_alloc, the cache unchanged).
  uint32_t Add(std::wstring_view path, uint64_t hash, DWORD stamp);
  void Remove(uint32_t index);
  void DropStale(DWORD now);
  void Rehash(size_t buckets);
  CRITICAL_SECTION m_lock;
  size_t m_cap;
  std::vector<Entry> m_entries;     // removed ones wait on the free list
  std::vector<uint32_t> m_buckets;  // first entry of each, kNone when empty
  uint32_t m_free = kNone;
  uint32_t m_oldest = kNone, m_newest = kNone;
  size_t m_count = 0;
};
// The process's cache, built with its lock on first use and never destroyed.
CVerdictCache& VerdictCache();

// The lock the drop-target patches of the clients share, initialised on
// first use and never deleted.
CRITICAL_SECTION* DlpDropLock();

// The engine, loaded (strict trust check) on the first call only; null when
// it is missing, untrusted, broken, or still being loaded by another thread.
IDrelkRule* GetDlpEngine();
// Calls the engine's Release once, when the module is unloaded.
void ReleaseDlpEngine();
// Reload, then DlpEnabled from GetAppRule(DlpAppId); nothing without an engine.
void RefreshDlpRules();

// The 8-bit code page of every check through the ANSI code page, both ways:
// the thread's, in which DlpCheckFileA takes its text.
constexpr UINT kDlpAnsiCodePage = CP_THREAD_ACP;

// The one spelling of a path that the engine is given: without a "\\?\"
// prefix, the full path (GetFullPathNameW: "/", "\.\" and doubled
// separators resolved), in its long form (GetLongPathNameW) when the file
// exists; the path as given when there is no full path. May throw
// std::bad_alloc.
std::wstring DlpEngineSpelling(const wchar_t* path);

// The verdict for one path: *verdict = 1 (block) or 0 (allow). The cache
// knows the path as given; the engine is asked about DlpEngineSpelling of
// it. A null verdict pointer does nothing at all. In Feishu's dialog utility process a
// blocked file ends the process (exit code 5) after 3 s.
void DlpCheckFile(const wchar_t* path, uint32_t* verdict);
// The same for an 8-bit path in kDlpAnsiCodePage; does nothing
// for a null or empty path or a null verdict pointer.
void DlpCheckFileA(const char* path, uint32_t* verdict);
// 1 at the first blocked path (the rest are not asked), else 0.
uint32_t DlpAnyBlocked(const std::vector<std::wstring>& paths);
uint32_t DlpAnyBlockedA(const std::vector<std::string>& paths);
// The check of a path through the ANSI code page: the path converted to
// kDlpAnsiCodePage and checked as DlpCheckFileA does. A path that does not convert
// exactly or needs more than 260 bytes is checked as it stands instead.
void DlpCheckFileViaAnsi(const wchar_t* path, uint32_t* verdict);
// 1 when no path is blocked (an empty list included), every path checked
// through the ANSI code page.
uint32_t DlpAllAllowedAnsi(const std::vector<std::wstring>& paths);

// Waits, sleeps and ends the own process with exit code 5 (TerminateProcess
// looked up at run time); returns when it cannot.
void EndDlpProcess(DWORD waitMs);

// The names of the two events the suite signals, for this process.
void DlpEventNames(DWORD processId, const wchar_t* hostNameW, wchar_t (&update)[320], wchar_t (&stop)[320]);
// Thread procedure: creates both events and follows them for the life of
// the process.
DWORD WINAPI DlpEventThread(LPVOID);
