#include "dlp/dlp_engine.h"

#include <shlwapi.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <sodium.h>

#include <cwchar>
#include <memory>
#include <new>

#include "hook/framework/no_throw.h"
#include "base/thread_block.h"
#include "runtime/msvc_rtti.h"
#include "runtime/once_guard.h"
#include "runtime/safe_load.h"
#include "runtime/vtable_method.h"
#include "base/module.h"

std::atomic<uint32_t> g_DlpAppId{0};
std::atomic<uint32_t> g_DlpEnabled{0};
uint32_t g_DlpHostCode = 0;
std::atomic<uint32_t> g_IsFeishuUtility{0};
char g_DlpHostName[260];
wchar_t g_DlpHostNameW[260];
char g_DlpModuleDir[260];
wchar_t g_DlpProcessPath[260];

namespace {

constexpr char kEngineFile[] = "drelkmon64.dll";
constexpr char kEngineFactory[] = "CreateDrelkmonBase";
constexpr char kEngineInterface[] = "IDrelkRule";
constexpr DWORD kFeishuEndWaitMs = 3000;
constexpr DWORD kEndExitCode = 5;

typedef void*(__cdecl* CreateDrelkmonBase_t)(int32_t, int32_t);
typedef void(__cdecl* Reload_t)(IDrelkRule*);
typedef intptr_t(__cdecl* GetAppRule_t)(IDrelkRule*, uint32_t);
typedef void(__cdecl* CheckFile_t)(IDrelkRule*, uint32_t, tag_DlpCheckRequest*, tag_DlpCheckResult*, uint8_t,
                                   uint8_t, uint8_t);
typedef void(__cdecl* Release_t)(IDrelkRule*);

std::atomic<LONG> g_EngineLoadFlag{0};
std::atomic<IDrelkRule*> g_Engine{nullptr};
volatile LONG g_ProcessPathState = 0;


IDrelkRule* LoadEngine() {
  char path[MAX_PATH + 1];
  if (strlen(g_DlpModuleDir) + 1 + strlen(kEngineFile) >= sizeof path) return nullptr;
  lstrcpyA(path, g_DlpModuleDir);
  lstrcatA(path, "\\");
  lstrcatA(path, kEngineFile);
  if (!PathFileExistsA(path)) return nullptr;
  wchar_t wide[MAX_PATH + 1];
  if (!MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, wide, MAX_PATH + 1)) return nullptr;
  HMODULE library = LoadTrustedModule(wide, TRUE, TRUE);
  if (!library) return nullptr;
  IDrelkRule* engine = nullptr;
  auto create = reinterpret_cast<CreateDrelkmonBase_t>(GetProcAddress(library, kEngineFactory));
  if (create) {
    if (void* base = create(1, 2)) engine = static_cast<IDrelkRule*>(RttiCast(base, kEngineInterface));
  }
  if (!engine) FreeLibrary(library);
  return engine;
}

void FillProcessPath() {
  RunOnce(&g_ProcessPathState, [] {
    wchar_t path[260] = {};
    GetModuleFileNameW(nullptr, path, 259);
    path[259] = 0;
    lstrcpynW(g_DlpProcessPath, path, 260);
  });
}

// The engine's verdict on one spelling, called on the asking thread.
uint32_t AskEngine(IDrelkRule* engine, const wchar_t* spelling) {
  FillProcessPath();
  tag_DlpCheckRequest request = {};
  request.cbSize = sizeof request;
  request.ProcessPath = g_DlpProcessPath;
  request.FilePath = spelling;
  // Room behind the record: an engine that writes past it does not reach
  // the caller's frame.
  struct {
    tag_DlpCheckResult Result;
    uint8_t Slack[64];
  } answer = {};
  answer.Result.cbSize = sizeof answer.Result;
  VtableMethod<CheckFile_t>(engine, kDrelkCheckFile)(engine, g_DlpAppId.load(std::memory_order_relaxed), &request,
                                               &answer.Result, 1, 1, 1);
  return (answer.Result.Flags & kDlpFlagBlock) ? 1 : 0;
}

// One check on a thread of its own: the path as given, and where its
// verdict goes. Everything that touches the file system (the spelling, the
// identity) and the engine call run there, so that the asking thread
// waits for them with a limit.
struct tag_EngineAsk {
  IDrelkRule* Engine;
  std::wstring Path;
  tag_VerdictKey Key;
  uint32_t Ticket;
};
std::atomic<LONG> g_EngineCalls{0};

uint32_t VerdictOf(const tag_EngineAsk& ask) {
  const std::wstring spelling = NoThrow(std::wstring(), [&] { return DlpEngineSpelling(ask.Path.c_str()); });
  const wchar_t* asked = spelling.empty() ? ask.Path.c_str() : spelling.c_str();
  tag_FileIdentity identity;
  if (!ReadFileIdentity(asked, &identity)) return AskEngine(ask.Engine, asked);
  // Another name of a file with a fresh block is blocked without asking.
  const tag_VerdictKey file = VerdictKeyOfFile(identity);
  uint32_t known = 0;
  if (VerdictCache().Peek(file, GetTickCount(), &known) && known) return 1;
  const uint32_t blocked = AskEngine(ask.Engine, asked);
  VerdictCache().Put(file, GetTickCount(), blocked);
  return blocked;
}

DWORD WINAPI EngineAskThread(LPVOID parameter) {
  std::unique_ptr<tag_EngineAsk> ask(static_cast<tag_EngineAsk*>(parameter));
  VerdictCache().Finish(ask->Key, ask->Ticket, VerdictOf(*ask));
  g_EngineCalls.fetch_sub(1);
  return 0;
}

// Hands the check to a thread of its own; false when none could start (too
// many calls running, or threads that could not run now).
bool StartEngineAsk(std::unique_ptr<tag_EngineAsk>& ask) {
  if (!NewThreadsCanRun()) return false;
  if (g_EngineCalls.fetch_add(1) >= kDlpMaxEngineCalls) {
    g_EngineCalls.fetch_sub(1);
    return false;
  }
  HANDLE thread = StartModuleThread(EngineAskThread, ask.get());
  if (!thread) {
    g_EngineCalls.fetch_sub(1);
    return false;
  }
  ask.release();
  CloseHandle(thread);
  return true;
}

// The check of one path whose entry the caller started under ticket; false
// when no verdict came within the limit (the entry is then left to the
// check still running, or gone).
bool CheckUnderTicket(const wchar_t* path, const tag_VerdictKey& key, uint32_t ticket, uint32_t* blocked) {
  IDrelkRule* engine = GetDlpEngine();
  if (!engine) {
    *blocked = 0;
    VerdictCache().Finish(key, ticket, 0);
    return true;
  }
  std::unique_ptr<tag_EngineAsk> ask(NoThrow(static_cast<tag_EngineAsk*>(nullptr), [&] {
    return new tag_EngineAsk{engine, std::wstring(path), key, ticket};
  }));
  if (!ask || ticket == 0 || !StartEngineAsk(ask)) {
    VerdictCache().Abandon(key, ticket);
    return false;
  }
  return VerdictCache().Await(key, kDlpEngineWaitMs, blocked);
}

// An ANSI copy of path that converts back to exactly path, in out (260
// bytes); false when there is none.
bool ExactAnsi(const wchar_t* path, char (&out)[260]) {
  BOOL lossy = FALSE;
  int n = WideCharToMultiByte(kDlpAnsiCodePage, WC_NO_BEST_FIT_CHARS, path, -1, out, sizeof out, nullptr, &lossy);
  return n > 0 && !lossy;
}

// A path through one of the two Win32 calls that size their answer; empty
// when the call fails.
template <typename Call>
std::wstring Resized(const std::wstring& path, Call call) {
  DWORD n = call(path.c_str(), 0, nullptr);
  if (n == 0) return std::wstring();
  std::wstring out(n, L'\0');
  DWORD got = call(path.c_str(), n, &out[0]);
  if (got == 0 || got >= n) return std::wstring();
  out.resize(got);
  return out;
}

// The plain path of "\\?\C:\...", "\\.\C:\...", "\??\C:\..." and the UNC
// forms "\\?\UNC\server\...", "\\.\UNC\server\..."; others as they are.
std::wstring WithoutDevicePrefix(const wchar_t* path) {
  const bool prefixed = (path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\') ||
                        wcsncmp(path, L"\\??\\", 4) == 0;
  if (!prefixed) return path;
  const wchar_t* rest = path + 4;
  if (((rest[0] | 0x20) >= L'a' && (rest[0] | 0x20) <= L'z') && rest[1] == L':') return rest;
  if (_wcsnicmp(rest, L"UNC\\", 4) == 0) return L"\\\\" + std::wstring(rest + 4);
  return path;
}

// The path without a final "::$DATA" (the file's own data stream, in any
// letter case).
std::wstring WithoutDataStream(std::wstring path) {
  constexpr wchar_t kDataStream[] = L"::$DATA";
  constexpr size_t n = sizeof kDataStream / sizeof kDataStream[0] - 1;
  if (path.size() > n && _wcsicmp(path.c_str() + path.size() - n, kDataStream) == 0) path.resize(path.size() - n);
  return path;
}

// The secret key of the cache's digests, drawn once.
struct tag_CacheKeySecret {
  unsigned char Bytes[crypto_shorthash_siphashx24_KEYBYTES];
  tag_CacheKeySecret() {
    if (BCryptGenRandom(nullptr, Bytes, sizeof Bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      // No system generator: the counter and addresses still differ per
      // process, and a collision then needs this process's values.
      LARGE_INTEGER counter;
      QueryPerformanceCounter(&counter);
      uint64_t mixed[2] = {uint64_t(counter.QuadPart) ^ uint64_t(reinterpret_cast<uintptr_t>(this)),
                           uint64_t(GetCurrentProcessId()) << 32 ^ GetTickCount()};
      memcpy(Bytes, mixed, sizeof Bytes);
    }
  }
};
const unsigned char* CacheSecret() {
  static const tag_CacheKeySecret secret;
  return secret.Bytes;
}

tag_VerdictKey Digest(const void* data, size_t size) {
  unsigned char out[crypto_shorthash_siphashx24_BYTES];
  crypto_shorthash_siphashx24(out, static_cast<const unsigned char*>(data), size, CacheSecret());
  tag_VerdictKey key;
  memcpy(&key.Lo, out, 8);
  memcpy(&key.Hi, out + 8, 8);
  return key;
}

// The access-control list of the two events: SYNCHRONIZE and
// EVENT_MODIFY_STATE for the local system and the Administrators group, the
// accounts of the suite's components that signal them. The host's own
// account gets no right: any program of the user could otherwise switch the
// control off.
class CEventSecurity {
 public:
  bool Build() {
    DWORD size = sizeof m_system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system, &size)) return false;
    size = sizeof m_admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_admins, &size)) return false;
    if (!InitializeAcl(reinterpret_cast<PACL>(m_acl), sizeof m_acl, ACL_REVISION)) return false;
    for (PSID sid : {System(), Admins()}) {
      if (!AddAccessAllowedAce(reinterpret_cast<PACL>(m_acl), ACL_REVISION, kGranted, sid)) return false;
    }
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, reinterpret_cast<PACL>(m_acl), FALSE))
      return false;
    m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }
  PSID System() { return m_system; }
  PSID Admins() { return m_admins; }
  static constexpr DWORD kGranted = SYNCHRONIZE | EVENT_MODIFY_STATE;

 private:
  alignas(8) BYTE m_system[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE m_admins[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE m_acl[256];
  SECURITY_DESCRIPTOR m_descriptor;
  SECURITY_ATTRIBUTES m_attributes;
};

// True when the event's owner is the local system or the Administrators
// group; false when it is anyone else or cannot be read.
bool OwnedBySuite(HANDLE event, CEventSecurity& security) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  const bool suite = owner && (EqualSid(owner, security.System()) || EqualSid(owner, security.Admins()));
  LocalFree(descriptor);
  return suite;
}

// Auto-reset, not signalled. An event of that name that exists already was
// made by someone else: it is used only when the local system or the
// Administrators own it (opened with the granted rights and the right to
// read its owner, which its owner always has); otherwise it is hostile and
// null is returned.
HANDLE CreateDlpEvent(CEventSecurity& security, const wchar_t* name) {
  HANDLE event = CreateEventExW(security.Attributes(), name, 0, CEventSecurity::kGranted | READ_CONTROL);
  if (!event || GetLastError() != ERROR_ALREADY_EXISTS) return event;
  if (OwnedBySuite(event, security)) return event;
  CloseHandle(event);
  return nullptr;
}

void FollowEvents() {
  wchar_t updateName[320], stopName[320];
  DlpEventNames(GetCurrentProcessId(), g_DlpHostNameW, updateName, stopName);
  CEventSecurity security;
  HANDLE events[2] = {};
  if (security.Build()) {
    events[0] = CreateDlpEvent(security, updateName);
    events[1] = CreateDlpEvent(security, stopName);
  }
  if (!events[0] || !events[1]) {
    // No signals to follow (or a hostile one): the checks stay as they are,
    // and stale verdicts still go.
    for (HANDLE& h : events)
      if (h) CloseHandle(h), h = nullptr;
    for (;;) {
      Sleep(CVerdictCache::kFreshMs);
      VerdictCache().Prune(GetTickCount());
    }
  }
  for (;;) {
    DWORD woke = WaitForMultipleObjects(2, events, FALSE, CVerdictCache::kFreshMs);
    if (woke == WAIT_OBJECT_0) {
      RefreshDlpRules();
    } else if (woke == WAIT_OBJECT_0 + 1) {
      g_DlpEnabled.store(0);
    } else if (woke == WAIT_TIMEOUT) {
      VerdictCache().Prune(GetTickCount());
    } else {
      break;
    }
  }
  for (HANDLE h : events) CloseHandle(h);
}

}  // namespace

namespace {

// The largest power of two of entries whose tables (entries and buckets)
// fit in capBytes; at least 64.
size_t EntriesFitting(size_t capBytes, size_t entryBytes) {
  size_t entries = 64;
  while ((entries * 2) * (entryBytes + sizeof(uint32_t)) <= capBytes && entries < (size_t(1) << 30)) entries *= 2;
  return entries;
}

}  // namespace

CVerdictCache::CVerdictCache(size_t capBytes) : m_capEntries(EntriesFitting(capBytes, sizeof(tag_Entry))) {
  InitializeCriticalSection(&m_lock);
}

uint32_t CVerdictCache::Find(const tag_VerdictKey& key) const {
  if (m_buckets.empty()) return kNone;
  for (uint32_t i = m_buckets[key.Lo & (m_buckets.size() - 1)]; i != kNone; i = m_entries[i].BucketNext)
    if (m_entries[i].Key == key) return i;
  return kNone;
}

uint32_t CVerdictCache::Add(const tag_VerdictKey& key, DWORD stamp) {
  // Both tables grow to the cap in powers of two, buckets as many as
  // entries; a failed growth leaves the cache as it was.
  if (m_free == kNone && m_entries.size() == m_entries.capacity()) {
    const size_t grown = m_entries.empty() ? 64 : m_entries.capacity() * 2;
    if (grown > m_capEntries) return kNone;
    if (!NoThrow(false, [&] {
          std::vector<uint32_t> table(grown, kNone);
          m_entries.reserve(grown);
          m_buckets.swap(table);
          return true;
        }))
      return kNone;
    for (uint32_t i = m_oldest; i != kNone; i = m_entries[i].Newer) {
      uint32_t& head = m_buckets[m_entries[i].Key.Lo & (m_buckets.size() - 1)];
      m_entries[i].BucketNext = head;
      head = i;
    }
  }
  uint32_t index = m_free;
  if (index == kNone) {
    m_entries.push_back(tag_Entry{});  // within the capacity: cannot throw
    index = uint32_t(m_entries.size() - 1);
  } else {
    m_free = m_entries[index].BucketNext;
  }
  tag_Entry& e = m_entries[index];
  e = tag_Entry{};
  e.Key = key;
  e.Stamp = stamp;
  uint32_t& head = m_buckets[key.Lo & (m_buckets.size() - 1)];
  e.BucketNext = head;
  head = index;
  e.Older = m_newest;
  e.Newer = kNone;
  if (m_newest != kNone) m_entries[m_newest].Newer = index;
  else m_oldest = index;
  m_newest = index;
  ++m_count;
  return index;
}

void CVerdictCache::Remove(uint32_t index) {
  tag_Entry& e = m_entries[index];
  for (uint32_t* link = &m_buckets[e.Key.Lo & (m_buckets.size() - 1)]; *link != kNone;
       link = &m_entries[*link].BucketNext) {
    if (*link == index) {
      *link = e.BucketNext;
      break;
    }
  }
  if (e.Older != kNone) m_entries[e.Older].Newer = e.Newer;
  else m_oldest = e.Newer;
  if (e.Newer != kNone) m_entries[e.Newer].Older = e.Older;
  else m_newest = e.Older;
  const bool checking = e.Ticket != 0;
  e.Ticket = 0;
  e.BucketNext = m_free;
  m_free = index;
  --m_count;
  if (checking) WakeAllConditionVariable(&m_settled);
}

void CVerdictCache::MakeNewest(uint32_t index) {
  if (index == m_newest) return;
  tag_Entry& e = m_entries[index];
  if (e.Older != kNone) m_entries[e.Older].Newer = e.Newer;
  else m_oldest = e.Newer;
  m_entries[e.Newer].Older = e.Older;
  e.Older = m_newest;
  e.Newer = kNone;
  m_entries[m_newest].Newer = index;
  m_newest = index;
}

bool CVerdictCache::IsFresh(const tag_Entry& e, DWORD now) const {
  // Unsigned difference: the counter's wrap-around is harmless.
  return !e.Expired && DWORD(now - e.Stamp) < kFreshMs;
}

void CVerdictCache::DropStale(DWORD now, int limit) {
  uint32_t i = m_oldest;
  for (int n = 0; i != kNone && (limit < 0 || n < limit); ++n) {
    const uint32_t next = m_entries[i].Newer;
    const tag_Entry& e = m_entries[i];
    if (e.Ticket == 0 && !IsFresh(e, now)) Remove(i);
    else if (e.Ticket == 0) break;  // the rest are younger
    i = next;
  }
}

void CVerdictCache::ReleaseTables() {
  std::vector<tag_Entry>().swap(m_entries);
  std::vector<uint32_t>().swap(m_buckets);
  m_free = m_oldest = m_newest = kNone;
}

CVerdictCache::Answer CVerdictCache::Begin(const tag_VerdictKey& key, DWORD now, uint32_t* blocked, uint32_t* ticket) {
  EnterCriticalSection(&m_lock);
  Answer answer = kAsk;
  uint32_t index = Find(key);
  if (index != kNone && m_entries[index].Ticket != 0) {
    answer = kBeingChecked;
  } else if (index != kNone && IsFresh(m_entries[index], now)) {
    *blocked = m_entries[index].Blocked;
    answer = kFresh;
  } else {
    if (index == kNone) {
      DropStale(now, kStaleDropsPerEntry);
      if (m_count >= m_capEntries && m_oldest != kNone) Remove(m_oldest);
      index = Add(key, now);
    } else {
      // A stale entry starts again as the newest.
      m_entries[index].Stamp = now;
      m_entries[index].Expired = 0;
      MakeNewest(index);
    }
    if (++m_nextTicket == 0) ++m_nextTicket;
    *ticket = index == kNone ? 0 : m_nextTicket;
    if (index != kNone) m_entries[index].Ticket = m_nextTicket;
  }
  LeaveCriticalSection(&m_lock);
  return answer;
}

void CVerdictCache::Finish(const tag_VerdictKey& key, uint32_t ticket, uint32_t blocked) {
  if (ticket == 0) return;
  EnterCriticalSection(&m_lock);
  uint32_t index = Find(key);
  if (index != kNone && m_entries[index].Ticket == ticket) {
    m_entries[index].Blocked = blocked ? 1 : 0;
    m_entries[index].Ticket = 0;
    WakeAllConditionVariable(&m_settled);
  }
  LeaveCriticalSection(&m_lock);
}

void CVerdictCache::Abandon(const tag_VerdictKey& key, uint32_t ticket) {
  if (ticket == 0) return;
  EnterCriticalSection(&m_lock);
  uint32_t index = Find(key);
  if (index != kNone && m_entries[index].Ticket == ticket) Remove(index);
  LeaveCriticalSection(&m_lock);
}

bool CVerdictCache::Await(const tag_VerdictKey& key, DWORD timeoutMs, uint32_t* blocked) {
  const ULONGLONG start = GetTickCount64();
  EnterCriticalSection(&m_lock);
  bool settled = false;
  for (;;) {
    uint32_t index = Find(key);
    if (index == kNone) break;
    if (m_entries[index].Ticket == 0) {
      *blocked = m_entries[index].Blocked;
      settled = true;
      break;
    }
    const ULONGLONG waited = GetTickCount64() - start;
    if (waited >= timeoutMs) break;
    SleepConditionVariableCS(&m_settled, &m_lock, DWORD(timeoutMs - waited));
  }
  LeaveCriticalSection(&m_lock);
  return settled;
}

bool CVerdictCache::Peek(const tag_VerdictKey& key, DWORD now, uint32_t* blocked) {
  EnterCriticalSection(&m_lock);
  uint32_t index = Find(key);
  bool fresh = index != kNone && m_entries[index].Ticket == 0 && IsFresh(m_entries[index], now);
  if (fresh) *blocked = m_entries[index].Blocked;
  LeaveCriticalSection(&m_lock);
  return fresh;
}

void CVerdictCache::Put(const tag_VerdictKey& key, DWORD now, uint32_t blocked) {
  EnterCriticalSection(&m_lock);
  uint32_t index = Find(key);
  if (index != kNone && m_entries[index].Ticket == 0) {
    tag_Entry& e = m_entries[index];
    if (!IsFresh(e, now) || !e.Blocked) {
      e.Blocked = blocked ? 1 : 0;
      e.Stamp = now;
      e.Expired = 0;
      MakeNewest(index);
    }
  } else if (index == kNone) {
    DropStale(now, kStaleDropsPerEntry);
    if (m_count >= m_capEntries && m_oldest != kNone) Remove(m_oldest);
    index = Add(key, now);
    if (index != kNone) m_entries[index].Blocked = blocked ? 1 : 0;
  }
  LeaveCriticalSection(&m_lock);
}

void CVerdictCache::Clear() {
  EnterCriticalSection(&m_lock);
  for (uint32_t i = m_oldest; i != kNone;) {
    const uint32_t next = m_entries[i].Newer;
    if (m_entries[i].Ticket == 0) Remove(i);
    else m_entries[i].Expired = 1;
    i = next;
  }
  if (m_count == 0) ReleaseTables();
  LeaveCriticalSection(&m_lock);
}

void CVerdictCache::Prune(DWORD now) {
  EnterCriticalSection(&m_lock);
  DropStale(now, -1);
  if (m_count == 0) ReleaseTables();
  LeaveCriticalSection(&m_lock);
}

size_t CVerdictCache::Size() {
  EnterCriticalSection(&m_lock);
  size_t n = m_count;
  LeaveCriticalSection(&m_lock);
  return n;
}

size_t CVerdictCache::Bytes() {
  EnterCriticalSection(&m_lock);
  size_t bytes = m_entries.capacity() * sizeof(tag_Entry) + m_buckets.capacity() * sizeof(uint32_t);
  LeaveCriticalSection(&m_lock);
  return bytes;
}

CVerdictCache& VerdictCache() {
  // Built on first use and never destroyed: a hook may still ask while the
  // process ends.
  alignas(CVerdictCache) static unsigned char storage[sizeof(CVerdictCache)];
  static CVerdictCache* cache = new (storage) CVerdictCache();
  return *cache;
}

CRITICAL_SECTION* DlpDropLock() {
  alignas(CRITICAL_SECTION) static unsigned char storage[sizeof(CRITICAL_SECTION)];
  static CRITICAL_SECTION* lock = [] {
    auto* cs = reinterpret_cast<CRITICAL_SECTION*>(storage);
    InitializeCriticalSection(cs);
    return cs;
  }();
  return lock;
}

IDrelkRule* GetDlpEngine() {
  LONG expected = 0;
  if (!g_EngineLoadFlag.compare_exchange_strong(expected, 1)) return g_Engine.load();
  IDrelkRule* engine = LoadEngine();
  g_Engine.store(engine);
  return engine;
}

void ReleaseDlpEngine() {
  if (IDrelkRule* engine = g_Engine.exchange(nullptr)) VtableMethod<Release_t>(engine, kDrelkRelease)(engine);
}

void RefreshDlpRules() {
  IDrelkRule* engine = GetDlpEngine();
  if (!engine) return;
  VtableMethod<Reload_t>(engine, kDrelkReload)(engine);
  // Verdicts of the rules before: none is reused.
  VerdictCache().Clear();
  intptr_t rule = VtableMethod<GetAppRule_t>(engine, kDrelkGetAppRule)(engine, g_DlpAppId.load());
  g_DlpEnabled.store(rule != 0 ? 1 : 0);
}

void EndDlpProcess(DWORD waitMs) {
  Sleep(waitMs);
  typedef BOOL(WINAPI * TerminateProcess_t)(HANDLE, UINT);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto terminate = reinterpret_cast<TerminateProcess_t>(
      reinterpret_cast<void*>(kernel32 ? GetProcAddress(kernel32, "TerminateProcess") : nullptr));
  if (terminate) terminate(GetCurrentProcess(), kEndExitCode);
}

tag_VerdictKey VerdictKeyOfPath(std::wstring_view path) {
  return Digest(path.data(), path.size() * sizeof(wchar_t));
}

tag_VerdictKey VerdictKeyOfFile(const tag_FileIdentity& identity) {
  // A tag no path digest has (a path's bytes are never 21 with this lead).
  unsigned char record[1 + 4 + 8 + 8];
  record[0] = 0xF1;
  memcpy(record + 1, &identity.VolumeSerial, 4);
  memcpy(record + 5, &identity.FileIndex, 8);
  memcpy(record + 13, &identity.LastWrite, 8);
  return Digest(record, sizeof record);
}

bool ReadFileIdentity(const wchar_t* path, tag_FileIdentity* identity) {
  if (!path || !path[0]) return false;
  HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!ok) return false;
  identity->VolumeSerial = info.dwVolumeSerialNumber;
  identity->FileIndex = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity->LastWrite = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
  return true;
}

void DlpCheckFile(const wchar_t* path, uint32_t* verdict) {
  if (!verdict) return;
  if (!g_DlpEnabled.load(std::memory_order_relaxed) || !path || !path[0]) {
    *verdict = 0;
    return;
  }
  size_t length = 0;
  while (path[length]) ++length;
  const tag_VerdictKey key = VerdictKeyOfPath(std::wstring_view(path, length));
  uint32_t blocked = 0, ticket = 0;
  bool answered = true;
  switch (VerdictCache().Begin(key, GetTickCount(), &blocked, &ticket)) {
    case CVerdictCache::kFresh: break;
    case CVerdictCache::kBeingChecked: answered = VerdictCache().Await(key, kDlpEngineWaitMs, &blocked); break;
    case CVerdictCache::kAsk: answered = CheckUnderTicket(path, key, ticket, &blocked); break;
  }
  // No verdict in time: blocked, and nothing is kept.
  if (!answered) blocked = 1;
  *verdict = blocked;
  if (blocked && g_IsFeishuUtility.load()) EndDlpProcess(kFeishuEndWaitMs);
}

void DlpCheckFileA(const char* path, uint32_t* verdict) {
  if (!path || !path[0] || !verdict) return;
  // Most paths convert into the frame; longer ones into the heap.
  wchar_t local[MAX_PATH + 1];
  int n = MultiByteToWideChar(kDlpAnsiCodePage, 0, path, -1, local, MAX_PATH + 1);
  if (n > 0) return DlpCheckFile(local, verdict);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
  n = MultiByteToWideChar(kDlpAnsiCodePage, 0, path, -1, nullptr, 0);
  if (n <= 0) return;
  NoThrow([&] {
    std::wstring wide(size_t(n), L'\0');
    if (MultiByteToWideChar(kDlpAnsiCodePage, 0, path, -1, &wide[0], n) > 0) DlpCheckFile(wide.c_str(), verdict);
  });
}

uint32_t DlpAnyBlocked(const std::vector<std::wstring>& paths) {
  for (const std::wstring& path : paths) {
    uint32_t verdict = 0;
    DlpCheckFile(path.c_str(), &verdict);
    if (verdict) return 1;
  }
  return 0;
}

void DlpCheckFileViaAnsi(const wchar_t* path, uint32_t* verdict) {
  if (!verdict) return;
  char ansi[260];
  if (path && ExactAnsi(path, ansi)) {
    *verdict = 0;
    DlpCheckFileA(ansi, verdict);
  } else {
    DlpCheckFile(path, verdict);
  }
}

uint32_t DlpAllAllowedAnsi(const std::vector<std::wstring>& paths) {
  for (const std::wstring& path : paths) {
    uint32_t verdict = 0;
    DlpCheckFileViaAnsi(path.c_str(), &verdict);
    if (verdict) return 0;
  }
  return 1;
}

std::wstring DlpEngineSpelling(const wchar_t* path) {
  if (!path || !path[0]) return std::wstring();
  const std::wstring full = Resized(WithoutDataStream(WithoutDevicePrefix(path)),
                                    [](const wchar_t* p, DWORD n, wchar_t* out) { return GetFullPathNameW(p, n, out, nullptr); });
  if (full.empty()) return path;
  const std::wstring longForm = Resized(full, [](const wchar_t* p, DWORD n, wchar_t* out) {
    return GetLongPathNameW(p, out, n);
  });
  return longForm.empty() ? full : longForm;
}

void DlpEventNames(DWORD processId, const wchar_t* hostNameW, wchar_t (&update)[320], wchar_t (&stop)[320]) {
  swprintf(update, 320, L"Global\\QVornDLPUPDATE_%x_%.259ls", unsigned(processId), hostNameW ? hostNameW : L"");
  swprintf(stop, 320, L"Global\\QVornDLPSTOP_%x_%.259ls", unsigned(processId), hostNameW ? hostNameW : L"");
}

DWORD WINAPI DlpEventThread(LPVOID) {
  threadblock::ReleaseUnusedStack();
  NoThrow([] { FollowEvents(); });
  return 0;
}
