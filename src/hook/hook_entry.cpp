#include "hook/hook_entry.h"

#include "hook/hook_transaction.h"

BOOL AttachHookEntry(tag_HookEntry* entry) {
  if (!entry || !entry->detour) return FALSE;
  HMODULE module = entry->moduleName ? GetModuleHandleW(entry->moduleName) : nullptr;
  void* address = module && entry->funcName ? reinterpret_cast<void*>(GetProcAddress(module, entry->funcName)) : nullptr;
  entry->found = address;
  entry->real = address;
  if (address && AttachDetour(&entry->real, entry->detour)) return TRUE;
  entry->real = nullptr;
  return FALSE;
}
