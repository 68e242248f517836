// Patching one entry of a module's import address table, where only the
// calls made by that module are to be seen.
#pragma once
#include <windows.h>

#include <cstring>

// One 64-bit entry of an import table. The tables are 4-byte aligned in
// some images (lld links them so), so an entry is read as bytes.
inline ULONGLONG ReadImportSlot(const void* slot) {
  ULONGLONG value;
  memcpy(&value, slot, sizeof(value));
  return value;
}

// module: base of a loaded image; descriptor: one of its import descriptors
// (the caller finds it by DLL name). Finds the import named `name` (exact,
// case-sensitive; imports by ordinal never match) and writes newAddress into
// its slot, reporting the slot's previous value and address through oldAddress
// and slotAddress when given. FALSE when the descriptor has no address table,
// the name is not found, the slot already holds newAddress, the tables point
// outside the image, or the slot's protection cannot be changed (the slot is
// then unchanged).
BOOL PatchImportEntry(HMODULE module, const IMAGE_IMPORT_DESCRIPTOR* descriptor, const char* name,
                      void* newAddress, void** oldAddress, void*** slotAddress);

// The import descriptor of `dll` (compared ignoring case) in a loaded
// image's import directory, or null. Descriptors are walked until one has no
// name; a name outside the image ends the walk.
const IMAGE_IMPORT_DESCRIPTOR* FindImportDescriptor(HMODULE module, const char* dll);
