// Stand-in of the suite's data-loss-prevention engine, built as
// "drelkmon64.dll" and signed at build time with the maker's test
// certificate.
//
// CreateDrelkmonBase(1, 2) returns an object of class CDrelkEngine, derived
// from IDrelkmonBase (at offset 0) and IDrelkRule (at offset 8), laid out
// the way Microsoft's compiler lays out such an object, with its run-time
// type information as data beside the two method tables (mingw's own scheme
// differs, so the records are written here field by field). IDrelkRule's
// table has nine positions: 2 Reload, 3 GetAppRule, 4 CheckFile, 8 Release;
// the other positions log that they were called, which the module never
// does.
//
// Rules come from "drelkmon64.ini" beside the DLL, section [rules], read at
// creation and at every Reload:
//   block=PATTERN;...   paths that match (PathMatchSpecW) are blocked
//   hang=PATTERN;...    CheckFile never returns for these paths
//   slow=PATTERN;...    CheckFile takes slowms milliseconds (default 800)
//                       for these paths
//   apps=ID,...         GetAppRule answers 1 for these application ids, 0 for
//                       others; "*" answers 1 for every id
//   scribble=1          CheckFile also writes every other field of both
//                       records, every bit of Flags but the block bit of an
//                       allowed path, and 32 bytes past the result record
//
// Every call is appended to "drelkmon64.log" beside the DLL, one line each,
// prefixed with the process id:
//   CreateDrelkmonBase 1 2
//   Reload
//   GetAppRule 25 -> 1
//   CheckFile app=25 request=40 result=16 flags=0 args=1,1,1 process=P path=F -> blocked|allowed
//   Release
//   slot N
//
// Variants (compile definitions): DRELK_NO_FACTORY (no export),
// DRELK_FACTORY_NULL (the factory returns null), DRELK_NO_RULE (the type
// information does not list IDrelkRule).
#include <windows.h>
#include <shlwapi.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

wchar_t g_Dir[MAX_PATH];
wchar_t g_Block[4096], g_Hang[4096], g_Slow[4096], g_Apps[1024];
int g_Scribble = 0, g_SlowMs = 800;

void Log(const char* format, ...) {
  char line[2048];
  int n = snprintf(line, sizeof line, "%lu ", GetCurrentProcessId());
  va_list args;
  va_start(args, format);
  int m = vsnprintf(line + n, sizeof line - n - 2, format, args);
  va_end(args);
  if (m < 0) return;
  n += m < int(sizeof line - n - 2) ? m : int(sizeof line - n - 3);
  line[n++] = '\n';
  wchar_t path[MAX_PATH];
  swprintf(path, MAX_PATH, L"%lsdrelkmon64.log", g_Dir);
  HANDLE h = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, line, DWORD(n), &done, nullptr);
  CloseHandle(h);
}

const char* Utf8(const wchar_t* text, char* out, int size) {
  if (!text || !WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, nullptr, nullptr)) lstrcpyA(out, "<null>");
  return out;
}

void ReadRules() {
  wchar_t ini[MAX_PATH];
  swprintf(ini, MAX_PATH, L"%lsdrelkmon64.ini", g_Dir);
  GetPrivateProfileStringW(L"rules", L"block", L"", g_Block, 4096, ini);
  GetPrivateProfileStringW(L"rules", L"hang", L"", g_Hang, 4096, ini);
  GetPrivateProfileStringW(L"rules", L"slow", L"", g_Slow, 4096, ini);
  g_SlowMs = GetPrivateProfileIntW(L"rules", L"slowms", 800, ini);
  GetPrivateProfileStringW(L"rules", L"apps", L"", g_Apps, 1024, ini);
  g_Scribble = GetPrivateProfileIntW(L"rules", L"scribble", 0, ini);
}

bool Matches(const wchar_t* list, const wchar_t* path) {
  wchar_t copy[4096];
  lstrcpynW(copy, list, 4096);
  wchar_t* context = nullptr;
  for (wchar_t* p = wcstok_s(copy, L";", &context); p; p = wcstok_s(nullptr, L";", &context))
    if (PathMatchSpecW(path, p)) return true;
  return false;
}

bool AppListed(uint32_t app) {
  if (wcscmp(g_Apps, L"*") == 0) return true;
  wchar_t copy[1024];
  lstrcpynW(copy, g_Apps, 1024);
  wchar_t* context = nullptr;
  for (wchar_t* p = wcstok_s(copy, L",; ", &context); p; p = wcstok_s(nullptr, L",; ", &context))
    if (wcstoul(p, nullptr, 10) == app) return true;
  return false;
}

struct Request {
  uint32_t cbSize, reserved0;
  const wchar_t* process;
  const wchar_t* file;
  uint64_t reserved1, reserved2;
};
struct Result {
  uint32_t cbSize, reserved;
  uint64_t flags;
};

// --- IDrelkRule ---------------------------------------------------------------
void Unexpected(int slot) { Log("slot %d", slot); }
void Slot0(void*) { Unexpected(0); }
void Slot1(void*) { Unexpected(1); }
void Slot5(void*) { Unexpected(5); }
void Slot6(void*) { Unexpected(6); }
void Slot7(void*) { Unexpected(7); }

void Reload(void*) {
  ReadRules();
  Log("Reload");
}

intptr_t GetAppRule(void*, uint32_t app) {
  intptr_t answer = AppListed(app) ? 1 : 0;
  Log("GetAppRule %u -> %d", app, int(answer));
  return answer;
}

void CheckFile(void*, uint32_t app, Request* request, Result* result, uint8_t a, uint8_t b, uint8_t c) {
  char process[1024], file[2048];
  bool blocked = Matches(g_Block, request->file);
  Log("CheckFile app=%u request=%u result=%u flags=%llu args=%u,%u,%u process=%s path=%s -> %s", app,
      request->cbSize, result->cbSize, static_cast<unsigned long long>(result->flags), a, b, c,
      Utf8(request->process, process, sizeof process), Utf8(request->file, file, sizeof file),
      blocked ? "blocked" : "allowed");
  if (Matches(g_Hang, request->file)) Sleep(INFINITE);
  if (Matches(g_Slow, request->file)) Sleep(DWORD(g_SlowMs));
  if (g_Scribble) {
    request->reserved0 = 0xA5A5A5A5;
    request->reserved1 = request->reserved2 = ~0ull;
    result->cbSize = result->reserved = 0xFFFFFFFF;
    memset(reinterpret_cast<uint8_t*>(result) + sizeof *result, 0xCC, 32);
    result->flags = blocked ? ~0ull : ~2ull;
    return;
  }
  if (blocked) result->flags |= 2;
}

void Release(void*) { Log("Release"); }

// --- the object and its type information ----------------------------------------
// Records, at fixed offsets inside this image (image-relative offsets are
// counted from __ImageBase).
alignas(16) unsigned char g_Records[512];
constexpr size_t kTdEngine = 0, kTdBase = 64, kTdRule = 128;
constexpr size_t kBcdEngine = 192, kBcdBase = 224, kBcdRule = 256;
constexpr size_t kBaseArray = 288, kHierarchy = 304, kLocatorBase = 320, kLocatorRule = 352;

void* g_BaseTable[1 + 4];
void* g_RuleTable[1 + 9];
struct Engine {
  void** base;  // IDrelkmonBase
  void** rule;  // IDrelkRule
} g_Engine;

uint32_t Rva(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&__ImageBase)); }
uint32_t RvaOf(size_t offset) { return Rva(g_Records + offset); }
void Put32(size_t offset, uint32_t value) { memcpy(g_Records + offset, &value, 4); }

void PutTypeDescriptor(size_t at, const char* name) {
  void* typeInfoTable = g_Records;
  memcpy(g_Records + at, &typeInfoTable, 8);
  strcpy(reinterpret_cast<char*>(g_Records + at + 16), name);
}

void PutBaseClass(size_t at, size_t typeDescriptor, uint32_t contained, int32_t memberDisplacement) {
  Put32(at, RvaOf(typeDescriptor));
  Put32(at + 4, contained);
  Put32(at + 8, uint32_t(memberDisplacement));
  Put32(at + 12, uint32_t(-1));  // not a virtual base
  Put32(at + 16, 0);
  Put32(at + 20, 0x40);  // has a class hierarchy
  Put32(at + 24, RvaOf(kHierarchy));
}

void PutLocator(size_t at, uint32_t offset) {
  Put32(at, 1);  // x64
  Put32(at + 4, offset);
  Put32(at + 8, 0);
  Put32(at + 12, RvaOf(kTdEngine));
  Put32(at + 16, RvaOf(kHierarchy));
  Put32(at + 20, RvaOf(at));
}

void BuildObject() {
  PutTypeDescriptor(kTdEngine, ".?AVCDrelkEngine@@");
  PutTypeDescriptor(kTdBase, ".?AVIDrelkmonBase@@");
  PutTypeDescriptor(kTdRule, ".?AVIDrelkRule@@");
#ifdef DRELK_NO_RULE
  const uint32_t bases = 2;
#else
  const uint32_t bases = 3;
#endif
  PutBaseClass(kBcdEngine, kTdEngine, bases - 1, 0);
  PutBaseClass(kBcdBase, kTdBase, 0, 0);
  PutBaseClass(kBcdRule, kTdRule, 0, 8);
  Put32(kBaseArray, RvaOf(kBcdEngine));
  Put32(kBaseArray + 4, RvaOf(kBcdBase));
  Put32(kBaseArray + 8, RvaOf(kBcdRule));
  Put32(kHierarchy, 0);
  Put32(kHierarchy + 4, 1);  // multiple inheritance
  Put32(kHierarchy + 8, bases);
  Put32(kHierarchy + 12, RvaOf(kBaseArray));
  PutLocator(kLocatorBase, 0);
  PutLocator(kLocatorRule, 8);

  void* const base[] = {g_Records + kLocatorBase, reinterpret_cast<void*>(&Slot0), reinterpret_cast<void*>(&Slot1),
                        reinterpret_cast<void*>(&Slot5), reinterpret_cast<void*>(&Slot6)};
  memcpy(g_BaseTable, base, sizeof base);
  void* const rule[] = {g_Records + kLocatorRule,          reinterpret_cast<void*>(&Slot0),
                        reinterpret_cast<void*>(&Slot1),   reinterpret_cast<void*>(&Reload),
                        reinterpret_cast<void*>(&GetAppRule), reinterpret_cast<void*>(&CheckFile),
                        reinterpret_cast<void*>(&Slot5),   reinterpret_cast<void*>(&Slot6),
                        reinterpret_cast<void*>(&Slot7),   reinterpret_cast<void*>(&Release)};
  memcpy(g_RuleTable, rule, sizeof rule);
  g_Engine.base = g_BaseTable + 1;
  g_Engine.rule = g_RuleTable + 1;
}

}  // namespace

#ifndef DRELK_NO_FACTORY
extern "C" __declspec(dllexport) void* CreateDrelkmonBase(int32_t a, int32_t b) {
  Log("CreateDrelkmonBase %d %d", a, b);
  ReadRules();
#ifdef DRELK_FACTORY_NULL
  return nullptr;
#else
  return &g_Engine;
#endif
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DWORD n = GetModuleFileNameW(instance, g_Dir, MAX_PATH);
    wchar_t* slash = n ? wcsrchr(g_Dir, L'\\') : nullptr;
    if (slash) slash[1] = 0;
    else g_Dir[0] = 0;
    BuildObject();
  }
  return TRUE;
}
