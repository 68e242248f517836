#include "hook/framework/hook_entry.h"

#include "hook/framework/hook_set.h"

namespace {

void* FindTarget(const tag_HookEntry& entry, void* const* methodTable) {
  if (entry.Interface) return methodTable ? methodTable[entry.MethodIndex] : nullptr;
  HMODULE module = entry.Module ? GetModuleHandleW(entry.Module) : nullptr;
  return module && entry.Function ? reinterpret_cast<void*>(GetProcAddress(module, entry.Function)) : nullptr;
}

void RecordOutcome(void* context, LONG error) {
  tag_HookEntry* entry = static_cast<tag_HookEntry*>(context);
  if (error == NO_ERROR)
    entry->Attached = 1;
  else
    entry->Real = nullptr;
}

}  // namespace

BOOL AttachHookEntry(tag_HookEntry* entry, void* const* methodTable) {
  if (!entry || !entry->Detour) return FALSE;
  void* target = FindTarget(*entry, methodTable);
  entry->Found = target;
  entry->Real = target;
  if (!target) return FALSE;
  return AttachInSet(&entry->Real, entry->Detour, RecordOutcome, entry);
}
