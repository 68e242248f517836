// The suite's shared libraries: found safely, loaded at most once per
// process, their entry points and export tables handed out by index.
#pragma once
#include <windows.h>
#include <cstdint>

#include "runtime/safe_load.h"

// Writes the library's full path into a 512-character buffer; a Win32 code.
typedef DWORD (*SuiteLibPathResolver)(const wchar_t* fileName, wchar_t* out);
// op 0 fills table (count in: room, out: filled); ops 1 to 3 are notifications
// (table and count null). 0 on success.
typedef DWORD (*SuiteLibExportTableFn)(DWORD op, void** table, DWORD* count);

enum SuiteLibFlags : DWORD {
  kReuseLoadedCopy = 0x1,
  kLoadWithSystemSearch = 0x2,
};

struct tag_SuiteLibDescriptor {
  const wchar_t* FileName;
  SuiteLibPathResolver Resolve;
  SuiteLibExportTableFn ExportTable;  // or null
  DWORD Flags;
};

constexpr int kSuiteLibTableSize = 256;

// Pointers are kept mangled with the process cookie (see EncodeSuitePointer).
struct tag_SuiteLibState {
  HMODULE Module;  // 0 not loaded yet, all bits set failed or unloaded
  volatile LONG TableState;  // 0 not filled, 1 being filled, 2 filled
  uintptr_t CreateObject;
  uintptr_t InitLibs;
  uintptr_t Table[kSuiteLibTableSize];
};

extern const tag_SuiteLibDescriptor g_BaseLib, g_ConfLib, g_UtilLib, g_NetBaseLib;
extern tag_SuiteLibState g_BaseLibState, g_ConfLibState, g_UtilLibState, g_NetBaseLibState;

// Layouts that "InitLibs" fills.
#pragma pack(push, 4)
struct tag_ExportTableA {
  uint32_t Count;  // 256 before the call; how many the library filled after it
  void* Functions[kSuiteLibTableSize];
};
#pragma pack(pop)
constexpr size_t kExportTableBSize = 2056;
constexpr size_t kExportTableBFirst = 8;
constexpr size_t kExportTableBInitEntry = 23;  // byte 192: called with 2, must return 0
constexpr size_t kNetBaseUnloadEntry = 22;

uintptr_t EncodeSuitePointer(const void* p);
void* DecodeSuitePointer(uintptr_t v);
// The mangled "absent" marker decodes to this.
extern void* const kSuitePointerAbsent;

HMODULE GetSuiteLibModule(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib);
// which: 0 "CreateObject", 1 "InitLibs".
void* GetSuiteLibEntry(int which, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib);
void* GetSuiteLibFunction(uint32_t index, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib);
// reason 0 attach, 1 unload, 2 process exit.
void SuiteLibNotify(DWORD reason, tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib);

// The resolver of every descriptor: search, then the folder above this
// module's folder (a Win32 code). The trust check is made when the library
// is loaded, over the file held open from the check to the load.
DWORD LocateSuiteLibPath(const wchar_t* fileName, wchar_t* out);
// The same path, which must also pass the library's trust check now (577 if
// not).
DWORD ResolveSuiteLibPath(const wchar_t* fileName, wchar_t* out);

// Layout A and B fills (used by the descriptors' export-table functions).
DWORD FillExportTableA(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib, void** table, DWORD* count);
DWORD FillExportTableB(tag_SuiteLibState& state, const tag_SuiteLibDescriptor& lib, void** table, DWORD* count);

// Whether a copy that is already loaded is loaded again by its full path
// (Windows 6.4 up to, not including, 10.0.18363).
bool ReuseReloadsByPath(DWORD major, DWORD minor, DWORD build);

// The base library confirms the file (a trust verifier).
BOOL VerifyByBaseLibrary(const wchar_t* path, int32_t* kind);
// Runs the process-exit handler's work (reason 1 or 2 for all four).
void SuiteLibsShutdown();

// Set by a run-time initialiser of this file once the start-up notification
// has run for the four libraries and the process-exit handler is registered.
// Nothing else refers to it: the DLL names it so that the linker keeps the
// initialiser.
extern const bool g_SuiteLibsStarted;
