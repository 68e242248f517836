#include "dlp/dlp_engine.h"

#include <shlwapi.h>

#include <cwchar>
#include <new>

#include "hook/framework/no_throw.h"
#include "runtime/msvc_rtti.h"
#include "runtime/once_guard.h"
#include "runtime/safe_load.h"
#include "runtime/vtable_method.h"

std::atomic<uint32_t> DlpAppId{0};
std::atomic<uint32_t> DlpEnabled{0};
uint32_t DlpHostCode = 0;
std::atomic<uint32_t> IsFeishuUtility{0};
char DlpHostName[260];
wchar_t DlpHostNameW[260];
char DlpHostToken[262];
char DlpModuleDir[260];
wchar_t DlpProcessPath[260];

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
  if (strlen(DlpModuleDir) + 1 + strlen(kEngineFile) >= sizeof path) return nullptr;
  lstrcpyA(path, DlpModuleDir);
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
    lstrcpynW(DlpProcessPath, path, 260);
  });
}

uint32_t AskEngine(const wchar_t* path) {
  IDrelkRule* engine = GetDlpEngine();
  if (!engine) return 0;
  FillProcessPath();
  const std::wstring spelling = NoThrow(std::wstring(), [&] { return DlpEngineSpelling(path); });
  tag_DlpCheckRequest request = {};
  request.cbSize = sizeof request;
  request.ProcessPath = DlpProcessPath;
  request.FilePath = spelling.empty() ? path : spelling.c_str();
  // Room behind the record: an engine that writes past it does not reach
  // the caller's frame.
  struct {
    tag_DlpCheckResult Result;
    uint8_t Slack[64];
  } answer = {};
  answer.Result.cbSize = sizeof answer.Result;
  VtableMethod<CheckFile_t>(engine, kDrelkCheckFile)(engine, DlpAppId.load(std::memory_order_relaxed), &request,
                                               &answer.Result, 1, 1, 1);
  return (answer.Result.Flags & kDlpFlagBlock) ? 1 : 0;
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

// "\\?\C:\..." and "\\?\UNC\server\..." as plain paths; others as they are.
std::wstring WithoutVerbatimPrefix(const wchar_t* path) {
  if (wcsncmp(path, L"\\\\?\\", 4) != 0) return path;
  const wchar_t* rest = path + 4;
  if (((rest[0] | 0x20) >= L'a' && (rest[0] | 0x20) <= L'z') && rest[1] == L':') return rest;
  if (_wcsnicmp(rest, L"UNC\\", 4) == 0) return L"\\\\" + std::wstring(rest + 4);
  return path;
}

// FNV-1a over the code units.
constexpr uint64_t kHashBasis = 0xcbf29ce484222325ull, kHashPrime = 0x100000001b3ull;

// The access-control list of the two events: SYNCHRONIZE and
// EVENT_MODIFY_STATE for the local system, the Administrators group and the
// account the host runs as.
class CEventSecurity {
 public:
  bool Build() {
    DWORD size = sizeof m_system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system, &size)) return false;
    size = sizeof m_admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_admins, &size)) return false;
    PSID user = HostUser();
    if (!InitializeAcl(reinterpret_cast<PACL>(m_acl), sizeof m_acl, ACL_REVISION)) return false;
    for (PSID sid : {static_cast<PSID>(m_system), static_cast<PSID>(m_admins), user}) {
      if (sid && !AddAccessAllowedAce(reinterpret_cast<PACL>(m_acl), ACL_REVISION, kGranted, sid)) return false;
    }
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_descriptor, TRUE, reinterpret_cast<PACL>(m_acl), FALSE))
      return false;
    m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }
  static constexpr DWORD kGranted = SYNCHRONIZE | EVENT_MODIFY_STATE;

 private:
  // The token's user; null when it cannot be read (the other two still get
  // their rights).
  PSID HostUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenUser, m_user, sizeof m_user, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(m_user)->User.Sid : nullptr;
  }
  alignas(8) BYTE m_system[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE m_admins[SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE m_user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(8) BYTE m_acl[512];
  SECURITY_DESCRIPTOR m_descriptor;
  SECURITY_ATTRIBUTES m_attributes;
};

// Auto-reset, not signalled. An event of that name that exists already is
// opened with the two granted rights (asking for more would be refused by
// its own list).
HANDLE CreateDlpEvent(CEventSecurity& security, const wchar_t* name) {
  return CreateEventExW(security.Attributes(), name, 0, CEventSecurity::kGranted);
}

void FollowEvents() {
  wchar_t updateName[320], stopName[320];
  DlpEventNames(GetCurrentProcessId(), DlpHostNameW, updateName, stopName);
  CEventSecurity security;
  if (!security.Build()) return;
  HANDLE events[2] = {CreateDlpEvent(security, updateName), CreateDlpEvent(security, stopName)};
  if (events[0] && events[1]) {
    for (;;) {
      DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woke == WAIT_OBJECT_0) {
        RefreshDlpRules();
      } else if (woke == WAIT_OBJECT_0 + 1) {
        DlpEnabled.store(0);
      } else {
        break;
      }
    }
  }
  for (HANDLE h : events)
    if (h) CloseHandle(h);
}

}  // namespace

CVerdictCache::CVerdictCache(size_t cap) : m_cap(cap ? (cap < kNone ? cap : kNone - 1) : 1) {
  InitializeCriticalSection(&m_lock);
}

uint64_t CVerdictCache::HashOf(std::wstring_view path) {
  uint64_t hash = kHashBasis;
  for (wchar_t c : path) hash = (hash ^ uint16_t(c)) * kHashPrime;
  return hash;
}

uint32_t CVerdictCache::Find(std::wstring_view path, uint64_t hash) const {
  if (m_buckets.empty()) return kNone;
  for (uint32_t i = m_buckets[hash & (m_buckets.size() - 1)]; i != kNone; i = m_entries[i].BucketNext) {
    const Entry& e = m_entries[i];
    if (e.Hash == hash && e.Path.size() == path.size() && wmemcmp(e.Path.data(), path.data(), path.size()) == 0)
      return i;
  }
  return kNone;
}

void CVerdictCache::Rehash(size_t buckets) {
  std::vector<uint32_t> table(buckets, kNone);
  for (uint32_t i = m_oldest; i != kNone; i = m_entries[i].Newer) {
    uint32_t& head = table[m_entries[i].Hash & (buckets - 1)];
    m_entries[i].BucketNext = head;
    head = i;
  }
  m_buckets.swap(table);
}

uint32_t CVerdictCache::Add(std::wstring_view path, uint64_t hash, DWORD stamp) {
  // Everything that can throw comes first.
  if (m_count + 1 > m_buckets.size()) Rehash(m_buckets.empty() ? 64 : m_buckets.size() * 2);
  std::wstring copy(path);
  uint32_t index = m_free;
  if (index == kNone) {
    m_entries.push_back(Entry{});
    index = uint32_t(m_entries.size() - 1);
  } else {
    m_free = m_entries[index].BucketNext;
  }
  Entry& e = m_entries[index];
  e.Path.swap(copy);
  e.Hash = hash;
  e.Stamp = stamp;
  e.Blocked = 0;
  uint32_t& head = m_buckets[hash & (m_buckets.size() - 1)];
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
  Entry& e = m_entries[index];
  for (uint32_t* link = &m_buckets[e.Hash & (m_buckets.size() - 1)]; *link != kNone;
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
  std::wstring().swap(e.Path);
  e.BucketNext = m_free;
  m_free = index;
  --m_count;
}

void CVerdictCache::DropStale(DWORD now) {
  for (int i = 0; i < kStaleDropsPerEntry && m_oldest != kNone; ++i) {
    // Unsigned difference: the counter's wrap-around is harmless.
    if (DWORD(now - m_entries[m_oldest].Stamp) < kFreshMs) break;
    Remove(m_oldest);
  }
  while (m_count >= m_cap) Remove(m_oldest);
}

bool CVerdictCache::Lookup(std::wstring_view path, DWORD now, uint32_t* blocked) {
  const uint64_t hash = HashOf(path);
  EnterCriticalSection(&m_lock);
  bool fresh = NoThrow(false, [&] {
    uint32_t index = Find(path, hash);
    if (index != kNone) {
      if (DWORD(now - m_entries[index].Stamp) < kFreshMs) {
        *blocked = m_entries[index].Blocked;
        return true;
      }
      // A stale entry starts again as the newest.
      Remove(index);
    }
    DropStale(now);
    Add(path, hash, now);
    return false;
  });
  LeaveCriticalSection(&m_lock);
  return fresh;
}

void CVerdictCache::Store(std::wstring_view path, uint32_t blocked) {
  const uint64_t hash = HashOf(path);
  EnterCriticalSection(&m_lock);
  NoThrow([&] {
    uint32_t index = Find(path, hash);
    if (index == kNone) {
      while (m_count >= m_cap) Remove(m_oldest);
      index = Add(path, hash, 0);
    }
    m_entries[index].Blocked = blocked;
  });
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
  size_t bytes = m_entries.capacity() * sizeof(Entry) + m_buckets.capacity() * sizeof(uint32_t);
  const size_t inPlace = std::wstring().capacity();
  for (uint32_t i = m_oldest; i != kNone; i = m_entries[i].Newer) {
    const size_t capacity = m_entries[i].Path.capacity();
    if (capacity > inPlace) bytes += (capacity + 1) * sizeof(wchar_t);
  }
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
  intptr_t rule = VtableMethod<GetAppRule_t>(engine, kDrelkGetAppRule)(engine, DlpAppId.load());
  DlpEnabled.store(rule != 0 ? 1 : 0);
}

void EndDlpProcess(DWORD waitMs) {
  Sleep(waitMs);
  typedef BOOL(WINAPI * TerminateProcess_t)(HANDLE, UINT);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto terminate = reinterpret_cast<TerminateProcess_t>(
      reinterpret_cast<void*>(kernel32 ? GetProcAddress(kernel32, "TerminateProcess") : nullptr));
  if (terminate) terminate(GetCurrentProcess(), kEndExitCode);
}

void DlpCheckFile(const wchar_t* path, uint32_t* verdict) {
  if (!verdict) return;
  if (!DlpEnabled.load(std::memory_order_relaxed) || !path || !path[0]) {
    *verdict = 0;
    return;
  }
  size_t length = 0;
  while (path[length]) ++length;
  std::wstring_view key(path, length);
  uint32_t blocked = 0;
  bool fresh = VerdictCache().Lookup(key, GetTickCount(), &blocked);
  if (!fresh) blocked = AskEngine(path);
  *verdict = blocked;
  // A fresh answer is stored already; writing it again could undo the
  // verdict another thread stored in between.
  if (!fresh) VerdictCache().Store(key, blocked);
  if (blocked && IsFeishuUtility.load()) EndDlpProcess(kFeishuEndWaitMs);
}

void DlpCheckFileA(const char* path, uint32_t* verdict) {
  if (!path || !path[0] || !verdict) return;
  int n = MultiByteToWideChar(kDlpAnsiCodePage, 0, path, -1, nullptr, 0);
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

uint32_t DlpAnyBlockedA(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    uint32_t verdict = 0;
    DlpCheckFileA(path.c_str(), &verdict);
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
  const std::wstring full = Resized(WithoutVerbatimPrefix(path),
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
  NoThrow([] { FollowEvents(); });
  return 0;
}
