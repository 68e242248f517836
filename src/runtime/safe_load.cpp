#include "runtime/safe_load.h"

#include <shlwapi.h>

#include <cwchar>

#include "base/thread_block.h"
#include "runtime/file_signature.h"
#include "runtime/once_guard.h"

const wchar_t kSelfProtectionDevice[] = L"\\\\.\\VornSelfProtection";

namespace {

const wchar_t kAppPathsInstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Vornsafe.exe";
const wchar_t kAppPathsSuite[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VornSafe.exe";

tag_LoaderCaps g_LoaderCaps;
// Found before any other code of the module runs.
const bool g_LoaderCapsReady = (DetectLoaderCaps(&g_LoaderCaps), true);

volatile LONG g_SuiteDirState = 0;
wchar_t g_SuiteDir[512];

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c + 32) : c; }

// Prefix test that folds only the letters A to Z.
bool StartsWithAsciiFold(const wchar_t* text, const wchar_t* prefix, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

}  // namespace

void DetectLoaderCaps(tag_LoaderCaps* caps) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  caps->HasSearchSystem32 = kernel32 && GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
  caps->LdrLoadDll = ntdll ? reinterpret_cast<LdrLoadDllFn>(GetProcAddress(ntdll, "LdrLoadDll")) : nullptr;
  caps->RtlNtStatusToDosError =
      ntdll ? reinterpret_cast<RtlNtStatusToDosErrorFn>(GetProcAddress(ntdll, "RtlNtStatusToDosError")) : nullptr;
  caps->RtlDllShutdownInProgress =
      ntdll ? reinterpret_cast<RtlDllShutdownInProgressFn>(GetProcAddress(ntdll, "RtlDllShutdownInProgress"))
            : nullptr;
}

const tag_LoaderCaps& LoaderCaps() {
  (void)g_LoaderCapsReady;
  return g_LoaderCaps;
}

bool NewThreadsCanRun() {
  if (threadblock::OwnsLoaderLock()) return false;
  const RtlDllShutdownInProgressFn shutdown = LoaderCaps().RtlDllShutdownInProgress;
  return !(shutdown && shutdown());
}

HMODULE LoadWithSystemSearchUsing(const tag_LoaderCaps& caps, const wchar_t* path) {
  if (caps.HasSearchSystem32) return LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!caps.LdrLoadDll) return LoadLibraryExW(path, nullptr, 0);
  wchar_t system[512];
  UINT n = GetSystemDirectoryW(system, 512);
  size_t len = wcslen(path);
  if (n == 0 || n > 511 || len > 32767) {
    SetLastError(ERROR_FUNCTION_FAILED);
    return nullptr;
  }
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(path);
  name.Length = USHORT(len * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  PVOID handle = nullptr;
  NTSTATUS status = caps.LdrLoadDll(system, nullptr, &name, &handle);
  if (status < 0) {
    SetLastError(caps.RtlNtStatusToDosError ? caps.RtlNtStatusToDosError(status) : DWORD(status));
    return nullptr;
  }
  return static_cast<HMODULE>(handle);
}

HMODULE LoadWithSystemSearch(const wchar_t* path) { return LoadWithSystemSearchUsing(LoaderCaps(), path); }

bool IsSystemDirectoryFile(const char* path) {
  char system[260];
  UINT n = GetSystemDirectoryA(system, 259);
  if (n == 0 || n > 258) lstrcpynA(system, "C:\\Windows\\System32", 260);
  if (!path) return false;
  const char* name = strrchr(path, '\\');
  if (!name) return false;
  char expected[520];
  if (strlen(system) + strlen(name) >= sizeof(expected)) return false;
  lstrcpyA(expected, system);
  lstrcatA(expected, name);
  return lstrcmpiA(path, expected) == 0;
}

void BuildProtectionQuery(DWORD processId, tag_ProtectionQuery* query) {
  query->Code = kIoctlQueryProtected;
  query->ProcessId = processId;
  query->Answer = 0;
}

bool AskProtectionDriver(const wchar_t* device, DWORD processId, DWORD* answer) {
  HANDLE h = CreateFileW(device, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  tag_ProtectionQuery q;
  BuildProtectionQuery(processId, &q);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(h, q.Code, &q.ProcessId, sizeof(q.ProcessId), &q.Answer, sizeof(q.Answer), &returned,
                            nullptr);
  CloseHandle(h);
  if (!ok) return false;
  *answer = q.Answer;
  return true;
}

BOOL IsProcessProtected(DWORD processId, BOOL defaultAnswer) {
  DWORD answer = 0;
  if (AskProtectionDriver(kSelfProtectionDevice, processId, &answer)) return answer;
  return defaultAnswer ? 1 : 0;
}

CVornDirHelper::CVornDirHelper() : m_looked(0), m_found(0) {
  InitializeCriticalSection(&m_lock);
  m_installDir[0] = 0;
}
CVornDirHelper::~CVornDirHelper() { DeleteCriticalSection(&m_lock); }

CVornDirHelper& CVornDirHelper::Get() {
  static CVornDirHelper helper;
  return helper;
}

void CVornDirHelper::LookUp() {
  if (m_looked) return;
  EnterCriticalSection(&m_lock);
  if (!m_looked) {
    wchar_t dir[261] = {};
    DWORD type = 0, bytes = 520;
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kAppPathsInstall, L"Path", &type, dir, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ) {
      dir[260] = 0;
      wchar_t folder[512];
      if (NormalizeSuiteFolder(dir, folder) && wcslen(folder) < 261 && PathFileExistsW(folder)) {
        lstrcpynW(m_installDir, folder, 261);
        m_found = 1;
      }
    }
    InterlockedExchange(&m_looked, 1);
  }
  LeaveCriticalSection(&m_lock);
}

bool CVornDirHelper::IsInInstallDir(const wchar_t* path) {
  LookUp();
  if (!m_found || !path) return false;
  size_t len = wcslen(m_installDir);
  return StrCmpNIW(path, m_installDir, int(len)) == 0 && wcslen(path) > len && path[len] == L'\\';
}

namespace {

BOOL TrustedFileAs(const CHeldFile* held, const wchar_t* path, BOOL requireSignature, BOOL processProtected,
                   CVornDirHelper& dirs) {
  if (!path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return 0;
  if (!requireSignature && processProtected && dirs.IsInInstallDir(path)) return 1;
  tag_SignatureResult r;
  BOOL verified = held ? VerifyFileSignatureOf(held->Handle(), path, &r) : VerifyFileSignature(path, &r);
  return verified && r.Level >= kTrustMaker ? 1 : 0;
}

BOOL ProcessProtectedFor(BOOL requireSignature) {
  // The driver is asked only when its answer can matter.
  return !requireSignature && IsProcessProtected(GetCurrentProcessId(), 0);
}

BOOL VerifyHeldRequiringSignature(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = IsTrustedHeldFile(file, path, TRUE) ? kSignerMaker : kSignerNone;
  return *kind == kSignerMaker;
}

BOOL VerifyHeldMaybeUnsigned(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = IsTrustedHeldFile(file, path, FALSE) ? kSignerMaker : kSignerNone;
  return *kind == kSignerMaker;
}

}  // namespace

CHeldFile::CHeldFile(const wchar_t* path)
    : m_handle(path && *path ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)
                             : INVALID_HANDLE_VALUE) {}

CHeldFile::~CHeldFile() {
  if (IsOpen()) CloseHandle(m_handle);
}

HMODULE LoadHeldVerified(const wchar_t* path, HeldFileVerifier verify, bool systemSearch) {
  CHeldFile held(path);
  if (!held.IsOpen()) return nullptr;
  int32_t kind = kSignerUnknown;
  if (!verify || !verify(held, path, &kind)) {
    SetLastError(kErrorInvalidImageHash);
    return nullptr;
  }
  return systemSearch ? LoadWithSystemSearch(path) : LoadLibraryExW(path, nullptr, 0);
}

BOOL IsTrustedFileAs(const wchar_t* path, BOOL requireSignature, BOOL processProtected, CVornDirHelper& dirs) {
  return TrustedFileAs(nullptr, path, requireSignature, processProtected, dirs);
}

BOOL IsTrustedHeldFile(const CHeldFile& file, const wchar_t* path, BOOL requireSignature) {
  if (!file.IsOpen()) return 0;
  return TrustedFileAs(&file, path, requireSignature, ProcessProtectedFor(requireSignature), CVornDirHelper::Get());
}

BOOL IsTrustedFile(const wchar_t* path, BOOL requireSignature) {
  return IsTrustedFileAs(path, requireSignature, ProcessProtectedFor(requireSignature), CVornDirHelper::Get());
}

HMODULE LoadTrustedModule(const wchar_t* path, BOOL addReference, BOOL requireSignature) {
  HMODULE h = GetModuleHandleW(path);
  if (h && !addReference) return h;
  if (h) return LoadLibraryW(path);  // a further reference to the module already mapped
  return LoadHeldVerified(path, requireSignature ? VerifyHeldRequiringSignature : VerifyHeldMaybeUnsigned, false);
}

HMODULE LoadSignedModule(const wchar_t* path) {
  return LoadHeldVerified(path, VerifyHeldRequiringSignature, true);
}

void ReadSuiteInstallDir(wchar_t* out) {
  out[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathsSuite, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
  wchar_t raw[259] = {};
  DWORD type = 0, bytes = 516;
  LONG rc = RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(raw), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
  raw[bytes / sizeof(wchar_t) < 258 ? bytes / sizeof(wchar_t) : 258] = 0;
  NormalizeSuiteFolder(raw, out);
}

bool NormalizeSuiteFolder(const wchar_t* raw, wchar_t* out) {
  out[0] = 0;
  if (!raw || !raw[0] || !PathCanonicalizeW(out, raw)) {
    out[0] = 0;
    return false;
  }
  size_t len = wcslen(out);
  while (len > 0 && (out[len - 1] == L'\\' || out[len - 1] == L'/')) out[--len] = 0;
  return len > 0;
}

const wchar_t* GetSuiteInstallDir() {
  RunOnce(&g_SuiteDirState, [] { ReadSuiteInstallDir(g_SuiteDir); });
  return g_SuiteDir;
}

bool IsBelowSuiteFolder(const wchar_t* path, const wchar_t* folder) {
  size_t dirLen = folder ? wcslen(folder) : 0;
  wchar_t canonical[MAX_PATH];
  return dirLen > 0 && path && wcslen(path) < MAX_PATH && PathCanonicalizeW(canonical, path) &&
         wcslen(canonical) > dirLen && StartsWithAsciiFold(canonical, folder, dirLen) &&
         (canonical[dirLen] == L'\\' || canonical[dirLen] == L'/');
}

namespace {

// The one suite-file decision: a protected process trusts its own suite
// folder, anything else needs an absolute path and the verifier's yes with a
// kind that may be loaded (never the development certificate's).
template <typename Verify>
BOOL SuiteFileDecision(const wchar_t* path, bool driverSaysProtected, const wchar_t* suiteDir, Verify verify) {
  if (!path || !*path) return 0;
  if (driverSaysProtected && IsBelowSuiteFolder(path, suiteDir)) return 1;
  if (PathIsRelativeW(path)) return 0;
  int32_t kind = kSignerUnknown;
  if (!verify(&kind)) return 0;
  return kind != kSignerUnknown && kind != kSignerMakerDev ? 1 : 0;
}

}  // namespace

BOOL IsTrustedSuiteFileAs(const wchar_t* path, TrustVerifier verifier, bool driverSaysProtected,
                          const wchar_t* suiteDir) {
  return SuiteFileDecision(path, driverSaysProtected, suiteDir,
                           [&](int32_t* kind) { return verifier && verifier(path, kind); });
}

BOOL IsSuiteProgramAs(const wchar_t* path, TrustVerifier verifier, const wchar_t* suiteDir) {
  // Both halves, whatever the driver says: in the folder and signed.
  return IsBelowSuiteFolder(path, suiteDir) && IsTrustedSuiteFileAs(path, verifier, false, suiteDir) ? 1 : 0;
}

BOOL IsSuiteProgram(const wchar_t* path) { return IsSuiteProgramAs(path, VerifyBySignature, GetSuiteInstallDir()); }

namespace {

bool DriverSaysProtected() {
  DWORD answer = 0;
  return AskProtectionDriver(kSelfProtectionDevice, GetCurrentProcessId(), &answer) && answer;
}

BOOL VerifyWith(BOOL (*check)(const wchar_t*, tag_SignatureResult*), const wchar_t* path, int32_t* kind) {
  *kind = kSignerUnknown;
  tag_SignatureResult r;
  if (!check(path, &r) || r.Level < kTrustMaker) return 0;
  *kind = r.Kind;
  return 1;
}

}  // namespace

BOOL IsTrustedSuiteFile(const wchar_t* path, TrustVerifier verifier) {
  return IsTrustedSuiteFileAs(path, verifier, DriverSaysProtected(), GetSuiteInstallDir());
}

BOOL IsTrustedSuiteHeldFile(const CHeldFile& file, const wchar_t* path, HeldFileVerifier verifier) {
  if (!file.IsOpen()) return 0;
  return SuiteFileDecision(path, DriverSaysProtected(), GetSuiteInstallDir(),
                           [&](int32_t* kind) { return verifier && verifier(file, path, kind); });
}

BOOL VerifyBySignature(const wchar_t* path, int32_t* kind) { return VerifyWith(VerifyFileSignature, path, kind); }

BOOL VerifyByOwnSignatureCheck(const wchar_t* path, int32_t* kind) {
  return VerifyWith(VerifyFileSignatureOwn, path, kind);
}

BOOL VerifyHeldBySignature(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = kSignerUnknown;
  tag_SignatureResult r;
  if (!VerifyFileSignatureOf(file.Handle(), path, &r) || r.Level < kTrustMaker) return 0;
  *kind = r.Kind;
  return 1;
}
