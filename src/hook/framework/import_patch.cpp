#include "hook/framework/import_patch.h"

#include <imagehlp.h>

#include <cstddef>
#include <cstring>

#include "base/module.h"

namespace {

struct tag_ImageBounds {
  const BYTE* base;
  DWORD headers;  // SizeOfHeaders
  DWORD size;     // SizeOfImage
  bool Holds(ULONGLONG rva, size_t n) const { return rva < size && n <= size - rva; }
};

bool ReadBounds(HMODULE module, tag_ImageBounds* out) {
  const BYTE* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 || dos->e_lfanew > 0x10000) return false;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
  *out = {base, nt->OptionalHeader.SizeOfHeaders, nt->OptionalHeader.SizeOfImage};
  return true;
}

// The import's name matches exactly; the name may not run past the image.
bool NameMatches(const tag_ImageBounds& image, ULONGLONG thunk, const char* name) {
  if (thunk & IMAGE_ORDINAL_FLAG64) return false;
  const ULONGLONG nameRva = thunk + offsetof(IMAGE_IMPORT_BY_NAME, Name);
  const size_t length = strlen(name) + 1;
  if (!image.Holds(nameRva, length)) return false;
  return memcmp(image.base + nameRva, name, length) == 0;
}

// Address of the matching import's slot, or null.
ULONGLONG* FindSlot(const tag_ImageBounds& image, const IMAGE_IMPORT_DESCRIPTOR* d, const char* name) {
  const DWORD iat = d->FirstThunk;
  const DWORD lookup = d->OriginalFirstThunk;
  const DWORD names = (lookup >= image.headers && lookup < image.size) ? lookup : iat;
  for (DWORD i = 0;; ++i) {
    const ULONGLONG offset = static_cast<ULONGLONG>(i) * sizeof(ULONGLONG);
    if (!image.Holds(names + offset, sizeof(ULONGLONG)) || !image.Holds(iat + offset, sizeof(ULONGLONG))) {
      return nullptr;
    }
    const ULONGLONG thunk = ReadImportSlot(image.base + names + offset);
    if (thunk == 0) return nullptr;
    if (NameMatches(image, thunk, name)) {
      return reinterpret_cast<ULONGLONG*>(const_cast<BYTE*>(image.base) + iat + offset);
    }
  }
}

}  // namespace

BOOL PatchImportEntry(HMODULE module, const IMAGE_IMPORT_DESCRIPTOR* descriptor, const char* name,
                      void* newAddress, void** oldAddress, void*** slotAddress) {
  if (!module || !descriptor || !name || descriptor->FirstThunk == 0) return FALSE;
  tag_ImageBounds image;
  if (!ReadBounds(module, &image)) return FALSE;
  ULONGLONG* slot = FindSlot(image, descriptor, name);
  if (!slot) return FALSE;
  void* current = reinterpret_cast<void*>(ReadImportSlot(slot));
  if (current == newAddress) return FALSE;
  if (oldAddress) *oldAddress = current;
  if (slotAddress) *slotAddress = reinterpret_cast<void**>(slot);
  DWORD old;
  if (!VirtualProtect(slot, sizeof(*slot), PAGE_EXECUTE_READWRITE, &old)) return FALSE;
  PinModule();  // the entry is about to lead into the module
  // A locked store: whole even where the table is only 4-byte aligned.
  __atomic_store_n(slot, reinterpret_cast<ULONGLONG>(newAddress), __ATOMIC_SEQ_CST);
  FlushInstructionCache(GetCurrentProcess(), slot, sizeof(*slot));
  VirtualProtect(slot, sizeof(*slot), old, &old);
  return TRUE;
}

const IMAGE_IMPORT_DESCRIPTOR* FindImportDescriptor(HMODULE module, const char* dll) {
  tag_ImageBounds image;
  if (!module || !dll || !ReadBounds(module, &image)) return nullptr;
  ULONG size = 0;
  const auto* d = static_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
      ImageDirectoryEntryToDataEx(module, TRUE, IMAGE_DIRECTORY_ENTRY_IMPORT, &size, nullptr));
  if (!d) return nullptr;
  const size_t length = strlen(dll) + 1;
  for (; image.Holds(reinterpret_cast<const BYTE*>(d) - image.base, sizeof(*d)) && d->Name; ++d) {
    if (!image.Holds(d->Name, length)) return nullptr;
    if (_strnicmp(reinterpret_cast<const char*>(image.base + d->Name), dll, length) == 0) return d;
  }
  return nullptr;
}
