#include "runtime/suite_libs.h"

#include "base/thread_block.h"

#include <bcrypt.h>
#include <shlwapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/file_signature.h"
#include "runtime/lib_config.h"
#include "runtime/safe_load.h"
#include "runtime/vtable_method.h"

namespace {

HMODULE const kModuleFailed = reinterpret_cast<HMODULE>(~uintptr_t(0));

// The process cookie that mangles the stored pointers. The C runtime in use
// exports none, so one is drawn when the module starts.
uintptr_t DrawCookie() {
  uintptr_t cookie = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&cookie), sizeof(cookie), BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
      0) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    cookie = uintptr_t(t.QuadPart) ^ (uintptr_t(GetCurrentProcessId()) << 32) ^ uintptr_t(&t);
  }
  return cookie ? cookie : 0x2B992DDFA232;
}
const uintptr_t g_Cookie = DrawCookie();

uintptr_t RotateRight(uintptr_t v, unsigned n) {
  n &= 63;
  return n ? (v >> n) | (v << (64 - n)) : v;
}

DWORD BaseExportTable(DWORD op, void** table, DWORD* count) {
  return op == 0 ? FillExportTableA(g_BaseLibState, g_BaseLib, table, count) : 0;
}
DWORD UtilExportTable(DWORD op, void** table, DWORD* count) {
  return op == 0 ? FillExportTableA(g_UtilLibState, g_UtilLib, table, count) : 0;
}
typedef DWORD(WINAPI* NetBaseUnloadFn)();
DWORD NetBaseExportTable(DWORD op, void** table, DWORD* count) {
  if (op == 0) return FillExportTableB(g_NetBaseLibState, g_NetBaseLib, table, count);
  if (op == 1 || op == 3) {
    if (auto unload = reinterpret_cast<NetBaseUnloadFn>(
            GetSuiteLibFunction(kNetBaseUnloadEntry, g_NetBaseLibState, g_NetBaseLib)))
      unload();
  }
  return 0;
}

void SetAllPointers(tag_SuiteLibState& state, uintptr_t mangled) {
  state.CreateObject = mangled;
  state.InitLibs = mangled;
  for (uintptr_t& p : state.Table) p = mangled;
}

struct tag_LibSlot {
  tag_SuiteLibState* State;
  const tag_SuiteLibDescriptor* Lib;
};

void AtProcessExit() { SuiteLibsShutdown(); }

bool StartSuiteLibs();

bool IsNetBase(const wchar_t* fileName) { return _wcsicmp(FileNamePart(fileName), g_NetBaseLib.FileName) == 0; }

// The base library reads the file by its path; the caller holds it, so the
// path names the bytes held.
BOOL VerifyHeldByBaseLibrary(const CHeldFile&, const wchar_t* path, int32_t* kind) {
  return VerifyByBaseLibrary(path, kind);
}
BOOL TrustedSignedLib(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = kSignerUnknown;
  return IsTrustedSuiteHeldFile(file, path, VerifyHeldBySignature);
}
BOOL TrustedNetBaseLib(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = kSignerUnknown;
  return IsTrustedSuiteHeldFile(file, path, VerifyHeldByBaseLibrary);
}
// The library's trust check over a held file (a HeldFileVerifier).
HeldFileVerifier HeldVerifierFor(const wchar_t* fileName) {
  return IsNetBase(fileName) ? TrustedNetBaseLib : TrustedSignedLib;
}

void OsVersionFromPeb(DWORD* major, DWORD* minor, DWORD* build) {
  const uint8_t* peb = threadblock::Peb();
  *major = *reinterpret_cast<const ULONG*>(peb + 0x118);
  *minor = *reinterpret_cast<const ULONG*>(peb + 0x11C);
  *build = *reinterpret_cast<const USHORT*>(peb + 0x120);
}

// A copy that is already in the process, re-referenced by path where the
// system needs it; it must pass the library's trust check like a new load.
HMODULE TakeLoadedCopy(const tag_SuiteLibDescriptor& lib, bool* found) {
  *found = false;
  wchar_t name[261];
  lstrcpynW(name, FileNamePart(lib.FileName), 261);
  HMODULE h = nullptr;
  if (!GetModuleHandleExW(0, name, &h) || !h) return nullptr;
  *found = true;
  wchar_t path[kLibPathChars];
  DWORD n = GetModuleFileNameW(h, path, kLibPathChars);
  // Held from the check until the copy is loaded again by its path.
  CHeldFile held(n == 0 || n >= kLibPathChars ? nullptr : path);
  int32_t kind = kSignerUnknown;
  if (!held.IsOpen() || !HeldVerifierFor(lib.FileName)(held, path, &kind)) {
    FreeLibrary(h);
    return nullptr;
  }
  DWORD major, minor, build;
  OsVersionFromPeb(&major, &minor, &build);
  if (ReuseReloadsByPath(major, minor, build)) {
    HMODULE again = LoadLibraryExW(path, nullptr, 0);
    FreeLibrary(h);
    h = again;
  }
  return h;
}

// Found by the descriptor's resolver, then checked and loaded from one
// held file: nobody can swap the file between the check and the load.
HMODULE LoadFresh(const tag_SuiteLibDescriptor& lib) {
  wchar_t path[kLibPathChars] = {};
  if (!lib.Resolve || lib.Resolve(lib.FileName, path) != 0) return nullptr;
  return LoadHeldVerified(path, HeldVerifierFor(lib.FileName), (lib.Flags & kLoadWithSystemSearch) != 0);
}

}  // namespace

const tag_SuiteLibDescriptor g_BaseLib = {L"VornBase64.dll", LocateSuiteLibPath, BaseExportTable, 3};
const tag_SuiteLibDescriptor g_ConfLib = {L"VornConf64.dll", LocateSuiteLibPath, nullptr, 3};
const tag_SuiteLibDescriptor g_UtilLib = {L"VornUtil64.dll", LocateSuiteLibPath, UtilExportTable, 3};
const tag_SuiteLibDescriptor g_NetBaseLib = {L"VornNetBase64.dll", LocateSuiteLibPath, NetBaseExportTable, 3};
tag_SuiteLibState g_BaseLibState, g_ConfLibState, g_UtilLibState, g_NetBaseLibState;

void* const kSuitePointerAbsent = reinterpret_cast<void*>(~uintptr_t(0));

namespace {
const tag_LibSlot kLibs[] = {
    {&g_BaseLibState, &g_BaseLib},
    {&g_ConfLibState, &g_ConfLib},
    {&g_UtilLibState, &g_UtilLib},
    {&g_NetBaseLibState, &g_NetBaseLib},
};

bool StartSuiteLibs() {
  for (const tag_LibSlot& s : kLibs) SuiteLibNotify(0, *s.State, *s.Lib);
  atexit(AtProcessExit);
  return true;
}
}  // namespace

const bool g_SuiteLibsStarted = StartSuiteLibs();

uintptr_t EncodeSuitePointer(const void* p) {
  return RotateRight(reinterpret_cast<uintptr_t>(p), unsigned(64 - (g_Cookie & 63))) ^ g_Cookie;
}

void* DecodeSuitePointer(uintptr_t v) {
  return reinterpret_cast<void*>(RotateRight(v ^ g_Cookie, unsigned(g_Cookie & 63)));
}

bool ReuseReloadsByPath(DWORD major, DWORD minor, DWORD build) {
  uint64_t v = (uint64_t(major) << 40) | (uint64_t(minor) << 20) | build;
  return v >= ((uint64_t(6) << 40) | (uint64_t(4) << 20)) && v < ((uint64_t(10) << 40) | 18363);
}

void SuiteLibNotify(DWORD reason, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib) {
  (void)g_SuiteLibsStarted;
  if (reason == 0) {
    state.Module = nullptr;
    state.TableState = 0;
    SetAllPointers(state, EncodeSuitePointer(nullptr));
    return;
  }
  if (lib.ExportTable && state.TableState == 2) lib.ExportTable(reason, nullptr, nullptr);
  SetAllPointers(state, EncodeSuitePointer(kSuitePointerAbsent));
  HMODULE h = state.Module;
  if (reason == 1 && h && h != kModuleFailed) FreeLibrary(h);
  state.Module = kModuleFailed;
  InterlockedExchange(&state.TableState, 2);
}

void SuiteLibsShutdown() {
  const tag_LoaderCaps& caps = LoaderCaps();
  DWORD reason = caps.RtlDllShutdownInProgress && caps.RtlDllShutdownInProgress() ? 2 : 1;
  for (int i = int(sizeof(kLibs) / sizeof(kLibs[0])) - 1; i >= 0; --i)
    SuiteLibNotify(reason, *kLibs[i].State, *kLibs[i].Lib);
}

HMODULE GetSuiteLibModule(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib) {
  HMODULE stored = state.Module;
  if (stored) return stored == kModuleFailed ? nullptr : stored;
  bool found = false;
  HMODULE h = (lib.Flags & kReuseLoadedCopy) ? TakeLoadedCopy(lib, &found) : nullptr;
  if (!found) h = LoadFresh(lib);
  PVOID prev = InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&state.Module),
                                                 h ? h : kModuleFailed, nullptr);
  if (prev) {
    if (h) FreeLibrary(h);
    return prev == kModuleFailed ? nullptr : static_cast<HMODULE>(prev);
  }
  return h;
}

void* GetSuiteLibEntry(int which, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib) {
  if (which != 0 && which != 1) return nullptr;
  uintptr_t* slot = which == 0 ? &state.CreateObject : &state.InitLibs;
  void* p = DecodeSuitePointer(*slot);
  if (p) return p == kSuitePointerAbsent ? nullptr : p;
  HMODULE h = GetSuiteLibModule(state, lib);
  p = h ? reinterpret_cast<void*>(GetProcAddress(h, which == 0 ? "CreateObject" : "InitLibs")) : nullptr;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(slot),
                             reinterpret_cast<PVOID>(EncodeSuitePointer(p ? p : kSuitePointerAbsent)));
  return p;
}

void* GetSuiteLibFunction(uint32_t index, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib) {
  if (index >= kSuiteLibTableSize || !lib.ExportTable) return nullptr;
  for (;;) {
    void* p = DecodeSuitePointer(state.Table[index]);
    if (p) return p == kSuitePointerAbsent ? nullptr : p;
    LONG seen = InterlockedCompareExchange(&state.TableState, 1, 0);
    if (seen == 2) {
      p = DecodeSuitePointer(state.Table[index]);
      return p && p != kSuitePointerAbsent ? p : nullptr;
    }
    if (seen == 1) {
      Sleep(0);
      continue;
    }
    void* table[kSuiteLibTableSize] = {};
    DWORD count = kSuiteLibTableSize;
    if (lib.ExportTable(0, table, &count) != 0) count = 0;
    if (count > kSuiteLibTableSize) count = kSuiteLibTableSize;
    for (DWORD i = 0; i < kSuiteLibTableSize; ++i)
      state.Table[i] = EncodeSuitePointer(i < count && table[i] ? table[i] : kSuitePointerAbsent);
    InterlockedExchange(&state.TableState, 2);
  }
}

typedef DWORD(WINAPI* InitLibsFn)(void* table);
typedef DWORD(WINAPI* TableInitFn)(DWORD arg);

DWORD FillExportTableA(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib, void** table, DWORD* count) {
  auto initLibs = reinterpret_cast<InitLibsFn>(GetSuiteLibEntry(1, state, lib));
  if (!initLibs || !table || !count) return ERROR_PROC_NOT_FOUND;
  tag_ExportTableA* buf = static_cast<tag_ExportTableA*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*buf)));
  if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
  buf->Count = kSuiteLibTableSize;
  DWORD rc = initLibs(buf);
  if (rc == 0) {
    DWORD n = buf->Count < *count ? buf->Count : *count;
    if (n > kSuiteLibTableSize) n = kSuiteLibTableSize;
    memcpy(table, buf->Functions, n * sizeof(void*));
    *count = n;
  }
  HeapFree(GetProcessHeap(), 0, buf);
  return rc;
}

DWORD FillExportTableB(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib, void** table, DWORD* count) {
  auto initLibs = reinterpret_cast<InitLibsFn>(GetSuiteLibEntry(1, state, lib));
  if (!initLibs || !table || !count) return ERROR_PROC_NOT_FOUND;
  uint8_t* buf = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kExportTableBSize));
  if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = initLibs(buf);
  if (rc == 0) {
    TableInitFn init;
    memcpy(&init, buf + kExportTableBFirst + kExportTableBInitEntry * sizeof(void*), sizeof(init));
    rc = init ? init(2) : ERROR_PROC_NOT_FOUND;
  }
  if (rc == 0) {
    DWORD n = *count < kSuiteLibTableSize ? *count : kSuiteLibTableSize;
    memcpy(table, buf + kExportTableBFirst, n * sizeof(void*));
    *count = n;
  }
  HeapFree(GetProcessHeap(), 0, buf);
  return rc;
}

DWORD LocateSuiteLibPath(const wchar_t* fileName, wchar_t* out) {
  DWORD rc = FindSafeDllPath(fileName, out, kLibPathChars);
  if (rc == ERROR_FILE_NOT_FOUND) {
    rc = GetModuleParentFolder(out, kLibPathChars);
    if (rc == 0) rc = JoinLibPath(out, kLibPathChars, fileName);
  }
  return rc;
}

DWORD ResolveSuiteLibPath(const wchar_t* fileName, wchar_t* out) {
  DWORD rc = LocateSuiteLibPath(fileName, out);
  if (rc != 0) return rc;
  // The check a load makes, over the file held for the check.
  CHeldFile held(out);
  int32_t kind = kSignerUnknown;
  return held.IsOpen() && HeldVerifierFor(fileName)(held, out, &kind) ? 0 : kErrorInvalidImageHash;
}

// ---- the base library's file-trust object ----

namespace {

const GUID kFileTrustIid = {0x6066F80A, 0x4B6D, 0x4D49, {0xB5, 0xDC, 0xDB, 0x9D, 0x1D, 0xD0, 0x72, 0x53}};

typedef BOOL(WINAPI* DirectFileCheckFn)(const wchar_t* path, int32_t* kind);
typedef HRESULT(WINAPI* CreateObjectFn)(const GUID* iid, void** out);
typedef ULONG(WINAPI* ReleaseFn)(void* self);
typedef HRESULT(WINAPI* CheckFileFn)(void* self, const wchar_t* path, DWORD flags);
typedef HRESULT(WINAPI* GetInfoFn)(void* self, DWORD kind, DWORD* value);

// The object's methods by position (VtableMethod): Release is the third, the
// file check the fourth and the information query the twenty-second.

int SignedNibble(DWORD value, int shift) {
  int n = int((value >> shift) & 0xF);
  return n & 0x8 ? n - 16 : n;
}

struct tag_InfoRule {
  DWORD Kind;
  int Shift;
  int Lo, Hi;
  int32_t SignerKind;
};
// Asked in this order; the first that holds decides.
const tag_InfoRule kInfoRules[] = {
    {4, 12, 2, 3, kSignerMaker},
    {5, 16, 3, 3, kSignerBaseOther},
    {3, 8, 3, 3, kSignerMakerDev},
};

}  // namespace

BOOL VerifyByBaseLibrary(const wchar_t* path, int32_t* kind) {
  if (auto direct = reinterpret_cast<DirectFileCheckFn>(GetSuiteLibFunction(10, g_BaseLibState, g_BaseLib)))
    return direct(path, kind);
  auto create = reinterpret_cast<CreateObjectFn>(GetSuiteLibEntry(0, g_BaseLibState, g_BaseLib));
  void* obj = nullptr;
  if (create && FAILED(create(&kFileTrustIid, &obj))) obj = nullptr;
  *kind = kSignerUnknown;
  if (!obj) return 0;
  BOOL trusted = 0;
  if (SUCCEEDED(VtableMethod<CheckFileFn>(obj, 3)(obj, path, 0))) {
    for (const tag_InfoRule& rule : kInfoRules) {
      DWORD value = 0;
      if (FAILED(VtableMethod<GetInfoFn>(obj, 21)(obj, rule.Kind, &value))) continue;
      int n = SignedNibble(value, rule.Shift);
      if (n >= rule.Lo && n <= rule.Hi) {
        *kind = rule.SignerKind;
        trusted = 1;
        break;
      }
    }
  }
  VtableMethod<ReleaseFn>(obj, 2)(obj);
  return trusted;
}
