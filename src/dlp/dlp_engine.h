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
  const wchar_t* ProcessPath;  // g_DlpProcessPath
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
extern std::atomic<uint32_t> g_DlpAppId;
extern std::atomic<uint32_t> g_DlpEnabled;
extern uint32_t g_DlpHostCode;  // the running client (a DlpClient value)
extern std::atomic<uint32_t> g_IsFeishuUtility;
extern char g_DlpHostName[260];
extern wchar_t g_DlpHostNameW[260];
extern char g_DlpModuleDir[260];
extern wchar_t g_DlpProcessPath[260];

// What a verdict is kept under: a keyed 128-bit digest (SipHash with a
// secret key drawn once per process) of a path as given (compared exactly,
// letter case included) or of a file's identity. Only the digest is kept,
// so an entry costs the same whatever the length of its path.
struct tag_VerdictKey {
  uint64_t Lo, Hi;
  bool operator==(const tag_VerdictKey& o) const { return Lo == o.Lo && Hi == o.Hi; }
};
// What names one file whatever path reaches it: its volume's serial number,
// its index on that volume and its last write time (a file replaced or
// written after its verdict is another file).
struct tag_FileIdentity {
  uint32_t VolumeSerial;
  uint64_t FileIndex;
  uint64_t LastWrite;
};
tag_VerdictKey VerdictKeyOfPath(std::wstring_view path);
tag_VerdictKey VerdictKeyOfFile(const tag_FileIdentity& identity);

// Recent verdicts. A verdict is reused for 3000 ms counted from the moment
// its check began. While a check runs its entry says so, and every other
// check of the same key waits for that verdict (Await), never answering
// from the entry. Entries older than 3000 ms go as new ones come and when
// Prune runs (the signal thread calls it), and the cache keeps at most its
// cap in bytes (the oldest go first). A lookup costs the same however many
// entries there are.
class CVerdictCache {
 public:
  static constexpr DWORD kFreshMs = 3000;
  // Goal: at most 8 MB whatever the paths. The table of entries grows in
  // powers of two, so the cap is taken as a power-of-two entry count whose
  // tables fit in it.
  static constexpr size_t kCapBytes = 8u << 20;
  explicit CVerdictCache(size_t capBytes = kCapBytes);
  ~CVerdictCache() { DeleteCriticalSection(&m_lock); }
  CVerdictCache(const CVerdictCache&) = delete;
  CVerdictCache& operator=(const CVerdictCache&) = delete;

  enum Answer {
    kFresh,         // *blocked is the kept verdict
    kAsk,           // the caller checks: the entry is now being checked under *ticket
    kBeingChecked,  // another check of this key runs: Await its verdict
  };
  // At tick count now. A missing or stale entry is (re)started as being
  // checked. When no entry can be made the answer is kAsk with ticket 0.
  Answer Begin(const tag_VerdictKey& key, DWORD now, uint32_t* blocked, uint32_t* ticket);
  // The verdict of the check that Begin handed out under ticket: kept, and
  // every waiter woken. Nothing when the entry is gone or was restarted.
  void Finish(const tag_VerdictKey& key, uint32_t ticket, uint32_t blocked);
  // The check under ticket gave no verdict: the entry goes (nothing is
  // kept, the next check asks again); its waiters get none.
  void Abandon(const tag_VerdictKey& key, uint32_t ticket);
  // Waits at most timeoutMs while the key's entry is being checked; true
  // with *blocked when it has a verdict, false when the time ran out or the
  // entry went.
  bool Await(const tag_VerdictKey& key, DWORD timeoutMs, uint32_t* blocked);
  // A fresh verdict of the key, when there is one (no entry is made).
  bool Peek(const tag_VerdictKey& key, DWORD now, uint32_t* blocked);
  // Keeps a verdict of the key from now on; a fresh block stays a block.
  void Put(const tag_VerdictKey& key, DWORD now, uint32_t blocked);
  // Every verdict goes; checks that are running finish for their waiters
  // only, and their keys are asked again afterwards.
  void Clear();
  // Removes the entries that are older than kFreshMs at now.
  void Prune(DWORD now);
  size_t Size();
  size_t CapEntries() const { return m_capEntries; }
  // What the cache's tables hold in memory.
  size_t Bytes();

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // Stale entries removed from the old end at each new entry: more than
  // one, so a burst of old entries drains while new ones come.
  static constexpr int kStaleDropsPerEntry = 4;
  struct tag_Entry {
    tag_VerdictKey Key;
    DWORD Stamp;
    uint32_t Ticket;        // of the running check; 0 when none runs
    uint8_t Blocked;
    uint8_t Expired;        // cleared while being checked: not fresh afterwards
    uint32_t BucketNext;    // the next entry of its bucket, or of the free list
    uint32_t Older, Newer;  // the order of (re)starts
  };
  uint32_t Find(const tag_VerdictKey& key) const;
  // A new newest entry, or kNone when the tables cannot grow (no memory).
  uint32_t Add(const tag_VerdictKey& key, DWORD stamp);
  void Remove(uint32_t index);
  void MakeNewest(uint32_t index);
  void DropStale(DWORD now, int limit);
  bool IsFresh(const tag_Entry& e, DWORD now) const;
  void ReleaseTables();
  CRITICAL_SECTION m_lock;
  CONDITION_VARIABLE m_settled = CONDITION_VARIABLE_INIT;
  size_t m_capEntries;
  std::vector<tag_Entry> m_entries;     // removed ones wait on the free list
  std::vector<uint32_t> m_buckets;  // first entry of each, kNone when empty
  uint32_t m_free = kNone;
  uint32_t m_oldest = kNone, m_newest = kNone;
  size_t m_count = 0;
  uint32_t m_nextTicket = 0;
};
// The process's cache, built with its lock on first use and never destroyed.
CVerdictCache& VerdictCache();

// How long a check waits for the engine's verdict (its own check or the
// same path's check that another thread runs): far above the few hundred
// milliseconds a check takes on a loaded machine, and below the 5 s after
// which the system marks a host window that stopped pumping as not
// responding. A check that runs out counts as blocked and is not kept.
constexpr DWORD kDlpEngineWaitMs = 2000;
// Engine calls that may run at once; a check beyond them counts as blocked.
// An engine that never returns holds at most this many threads.
constexpr LONG kDlpMaxEngineCalls = 8;

// The lock the drop-target patches of the clients share, initialised on
// first use and never deleted.
CRITICAL_SECTION* DlpDropLock();

// The engine, loaded (strict trust check) on the first call only; null when
// it is missing, untrusted, broken, or still being loaded by another thread.
IDrelkRule* GetDlpEngine();
// Calls the engine's Release once, when the module is unloaded.
void ReleaseDlpEngine();
// Reload, then g_DlpEnabled from GetAppRule(g_DlpAppId); nothing without an engine.
void RefreshDlpRules();

// The 8-bit code page of every check through the ANSI code page, both ways:
// the thread's, in which DlpCheckFileA takes its text.
constexpr UINT kDlpAnsiCodePage = CP_THREAD_ACP;

// The one spelling of a path that the engine is given: without a "\\?\",
// "\\.\" or "\??\" prefix and without the "::$DATA" of the file's own data
// stream, the full path (GetFullPathNameW: "/", "\.\" and doubled
// separators resolved), in its long form (GetLongPathNameW) when the file
// exists; the path as given when there is no full path. May throw
// std::bad_alloc.
std::wstring DlpEngineSpelling(const wchar_t* path);

// The file identity of a path, false when it names no file that can be
// opened.
bool ReadFileIdentity(const wchar_t* path, tag_FileIdentity* identity);

// The verdict for one path: *verdict = 1 (block) or 0 (allow). The cache
// knows the path as given and the file's identity; the engine is asked
// about DlpEngineSpelling of it on a thread of its own (which also reads
// the spelling and the identity from the file system), waited for at most
// kDlpEngineWaitMs. A new name of a file whose identity has a fresh block
// (a hard link, or a name whose file was replaced by it) is blocked
// without asking. A null verdict pointer does nothing at all. In Feishu's dialog utility process a
// blocked file ends the process (exit code 5) after 3 s.
void DlpCheckFile(const wchar_t* path, uint32_t* verdict);
// The same for an 8-bit path in kDlpAnsiCodePage; does nothing
// for a null or empty path or a null verdict pointer.
void DlpCheckFileA(const char* path, uint32_t* verdict);
// 1 at the first blocked path (the rest are not asked), else 0.
uint32_t DlpAnyBlocked(const std::vector<std::wstring>& paths);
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
