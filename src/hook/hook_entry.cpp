#include "hook/hook_entry.h"

#include "hook/hook_set.h"

BOOL AttachHookEntry(tag_HookEntry* entry) {
  if (!entry || !entry->detour) return FALSE;
  HMODULE module = entry->moduleName ? GetModuleHandleW(entry->moduleName) : nullptr;
  void* address = module && entry->funcName ? reinterpret_cast<void*>(GetProcAddress(module, entry->funcName)) : nullptr;
  entry->found = address;
  entry->real = address;
  if (!address) return FALSE;
  return AttachInSet(&entry->real, entry->detour, ClearRealOnFailure, &entry->real);
}
