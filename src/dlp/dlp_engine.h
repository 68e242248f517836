// The link to the suite's data-loss-prevention engine "drelkmon64.dll": the
// one question every outbound-file hook asks (may this file go?), the
// short-lived verdict cache in front of the engine, and the thread that
// follows the suite's update and stop signals.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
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
// verdict is reused for 3000 ms counted from the moment its check began;
// entries are never removed.
class CVerdictCache {
 public:
  static constexpr DWORD kFreshMs = 3000;
  CVerdictCache() { InitializeCriticalSection(&m_lock); }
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

 private:
  struct Entry {
    DWORD Stamp;
    uint32_t Blocked;
  };
  // Exact order of the UTF-16 code units, compared inline (the C library's
  // comparison costs more than the whole lookup should).
  struct PathLess {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const {
      size_t n = a.size() < b.size() ? a.size() : b.size();
      for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
      return a.size() < b.size();
    }
  };
  CRITICAL_SECTION m_lock;
  std::map<std::wstring, Entry, PathLess> m_map;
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

// The verdict for one path: *verdict = 1 (block) or 0 (allow). A null
// verdict pointer does nothing at all. In Feishu's dialog utility process a
// blocked file ends the process (exit code 5) after 3 s.
void DlpCheckFile(const wchar_t* path, uint32_t* verdict);
// The same for an 8-bit path in the thread's ANSI code page; does nothing
// for a null or empty path or a null verdict pointer.
void DlpCheckFileA(const char* path, uint32_t* verdict);
// 1 at the first blocked path (the rest are not asked), else 0.
uint32_t DlpAnyBlocked(const std::vector<std::wstring>& paths);
uint32_t DlpAnyBlockedA(const std::vector<std::string>& paths);
// The check of a path through the ANSI code page: the path converted with
// CP_ACP and checked as DlpCheckFileA does. A path that does not convert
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
