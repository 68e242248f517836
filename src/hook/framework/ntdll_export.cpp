#include "hook/framework/ntdll_export.h"

#include "base/thread_block.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>

namespace {

// The parts of the loader's records that are read here (x64 layout).
struct tag_LoaderEntry {
  LIST_ENTRY inLoadOrder;
  LIST_ENTRY inMemoryOrder;
  LIST_ENTRY inInitializationOrder;
  void* dllBase;
  void* entryPoint;
  ULONG sizeOfImage;
  UNICODE_STRING fullDllName;
  UNICODE_STRING baseDllName;
};

struct tag_LoaderData {
  ULONG length;
  BOOLEAN initialized;
  void* ssHandle;
  LIST_ENTRY inLoadOrder;
};

const size_t kPebLdrOffset = 0x18;

bool IsNtdllName(const UNICODE_STRING& name) {
  static const char kName[] = "NTDLL.DLL";
  const size_t n = sizeof(kName) - 1;
  if (!name.Buffer || name.Length != n * sizeof(wchar_t)) return false;
  for (size_t i = 0; i < n; ++i) {
    wchar_t c = name.Buffer[i];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c != static_cast<wchar_t>(kName[i])) return false;
  }
  return true;
}

// The last matching entry of the in-load-order list, walked backwards.
const tag_LoaderEntry* FindNtdllEntry() {
  const BYTE* peb = threadblock::Peb();
  const tag_LoaderData* ldr = *reinterpret_cast<tag_LoaderData* const*>(peb + kPebLdrOffset);
  if (!ldr) return nullptr;
  const LIST_ENTRY* head = &ldr->inLoadOrder;
  for (const LIST_ENTRY* e = head->Blink; e && e != head; e = e->Blink) {
    // CONTAINING_RECORD would take a member of a null pointer.
    const tag_LoaderEntry* entry = reinterpret_cast<const tag_LoaderEntry*>(
        reinterpret_cast<const BYTE*>(e) - offsetof(tag_LoaderEntry, inLoadOrder));
    if (IsNtdllName(entry->baseDllName)) return entry;
  }
  return nullptr;
}

void* FindExport(const BYTE* base, ULONG imageSize, const char* name) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_lfanew <= 0 || static_cast<ULONG>(dos->e_lfanew) > imageSize - sizeof(IMAGE_NT_HEADERS64)) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.VirtualAddress == 0 || dir.Size == 0 || dir.VirtualAddress > imageSize - sizeof(IMAGE_EXPORT_DIRECTORY)) {
    return nullptr;
  }
  const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto fits = [&](DWORD rva, ULONGLONG count, size_t size) {
    return rva < imageSize && count * size <= imageSize - rva;
  };
  if (!fits(exp->AddressOfNames, exp->NumberOfNames, 4) || !fits(exp->AddressOfNameOrdinals, exp->NumberOfNames, 2) ||
      !fits(exp->AddressOfFunctions, exp->NumberOfFunctions, 4)) {
    return nullptr;
  }
  const DWORD* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + exp->AddressOfFunctions);
  const size_t length = strlen(name) + 1;
  for (DWORD i = 0; i < exp->NumberOfNames; ++i) {
    if (!fits(names[i], length, 1) || memcmp(base + names[i], name, length) != 0) continue;
    if (ordinals[i] >= exp->NumberOfFunctions) return nullptr;
    return const_cast<BYTE*>(base) + functions[ordinals[i]];
  }
  return nullptr;
}

// Committed, readable and not a guard page, for all n bytes.
bool IsReadable(const void* p, size_t n) {
  const BYTE* at = static_cast<const BYTE*>(p);
  const BYTE* end = at + n;
  while (at < end) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(at, &mbi, sizeof(mbi)) || mbi.State != MEM_COMMIT) return false;
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (!(mbi.Protect & readable) || (mbi.Protect & PAGE_GUARD)) return false;
    at = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
  }
  return true;
}

int32_t Rel32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

const size_t kScanStart = 48, kScanBytes = 48, kCallSearch = 16;
const size_t kWindowBytes = 32;

// The call after "xor ecx,ecx" chosen by the last offset that has one.
const uint8_t* FindCandidateCall(const uint8_t* scan) {
  const uint8_t* candidate = nullptr;
  for (size_t i = 0; i < kScanBytes; ++i) {
    if (scan[i] != 0x33 || scan[i + 1] != 0xC9) continue;
    for (size_t j = 0; j < kCallSearch; ++j) {
      if (scan[i + j] == 0xE8 && scan[i + j + 5] == 0xE8) {
        candidate = scan + i + j;
        break;
      }
    }
  }
  return candidate;
}

// "sub rsp,imm8 ; mov r14,[rip+disp32]" in the window: the global's address.
const uint8_t* FindGlobal(const uint8_t* window) {
  static const uint8_t kSub[3] = {0x48, 0x83, 0xEC};
  static const uint8_t kLoad[3] = {0x4C, 0x8B, 0x35};
  for (size_t p = 0; p < kWindowBytes; ++p) {
    if (memcmp(window + p, kSub, 3) == 0 && memcmp(window + p + 4, kLoad, 3) == 0) {
      uint32_t disp;
      memcpy(&disp, window + p + 7, 4);
      return window + p + 4 + 7 + disp;
    }
  }
  return nullptr;
}

}  // namespace

void* ResolveNtdllExport(const char* name) {
  if (!name) return nullptr;
  const tag_LoaderEntry* ntdll = FindNtdllEntry();
  if (!ntdll || !ntdll->dllBase) return nullptr;
  return FindExport(static_cast<const BYTE*>(ntdll->dllBase), ntdll->sizeOfImage, name);
}

uintptr_t FindLoaderEventAt(const uint8_t* function) {
  if (!function) return 0;
  const uint8_t* scan = function + kScanStart;
  // The last offset's search reaches 16 bytes on, plus the second call's opcode.
  if (!IsReadable(scan, kScanBytes + kCallSearch + 5)) return 0;
  const uint8_t* call = FindCandidateCall(scan);
  if (!call) return 0;
  const uint8_t* window = call + Rel32(call + 1) + 21;
  if (!IsReadable(window, kWindowBytes + 11)) return 0;
  const uint8_t* global = FindGlobal(window);
  if (!global || !IsReadable(global, sizeof(uintptr_t))) return 0;
  uintptr_t value;
  memcpy(&value, global, sizeof(value));
  return value;
}

uintptr_t FindLoaderEvent() {
  static volatile LONG s_tried;
  static uintptr_t s_event;
  if (InterlockedCompareExchange(&s_tried, 1, 0) == 0) {
    s_event = FindLoaderEventAt(static_cast<const uint8_t*>(ResolveNtdllExport("LdrInitShimEngineDynamic")));
    InterlockedExchange(&s_tried, 2);
  }
  // A second thread arriving during the first attempt answers 0 rather than wait.
  return s_tried == 2 ? s_event : 0;
}
