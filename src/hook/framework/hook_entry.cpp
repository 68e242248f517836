#include "hook/framework/hook_entry.h"

#include "hook/framework/hook_set.h"
#include "hook/framework/hook_transaction.h"

namespace {

void* FindExport(const wchar_t* moduleName, const char* function) {
  HMODULE module = moduleName ? GetModuleHandleW(moduleName) : nullptr;
  return module && function ? reinterpret_cast<void*>(GetProcAddress(module, function)) : nullptr;
}

void* FindTarget(const tag_HookEntry& entry, void* const* methodTable) {
  if (entry.Interface) return methodTable ? methodTable[entry.MethodIndex] : nullptr;
  return FindExport(entry.Module, entry.Function);
}

void RecordOutcome(void* context, LONG error) {
  tag_HookEntry* entry = static_cast<tag_HookEntry*>(context);
  entry->Waiting = error != NO_ERROR && IsPassingHookError(error);
  if (error == NO_ERROR)
    entry->Attached = 1;
  else
    entry->Real = nullptr;
}

BOOL AttachFound(tag_HookEntry* entry, void* target) {
  entry->Found = target;
  entry->Real = target;
  if (!target) return FALSE;
  return AttachInSet(&entry->Real, entry->Detour, RecordOutcome, entry);
}

}  // namespace

BOOL AttachHookEntry(tag_HookEntry* entry, void* const* methodTable) {
  if (!entry || !entry->Detour) return FALSE;
  return AttachFound(entry, FindTarget(*entry, methodTable));
}

BOOL AttachHookEntryIn(tag_HookEntry* entry, const wchar_t* module) {
  if (!entry || !entry->Detour || entry->Interface) return FALSE;
  return AttachFound(entry, FindExport(module, entry->Function));
}

BOOL AttachHookEntryAt(tag_HookEntry* entry, void* target) {
  if (!entry || !entry->Detour) return FALSE;
  entry->Found = target;
  entry->Real = target;
  if (!target || !AttachDetour(&entry->Real, entry->Detour)) {
    entry->Real = nullptr;
    return FALSE;
  }
  entry->Attached = 1;
  return TRUE;
}

bool IsHookEntryIn(const tag_HookEntry& entry) { return entry.Attached || entry.Real || entry.Waiting; }

InstallStatus InstallHookEntryOnce(tag_HookEntry* entry, InstallStatus (*attach)(tag_HookEntry*)) {
  if (InterlockedCompareExchange(&entry->Busy, 1, 0) != 0) return InstallStatus::NotRun;
  const InstallStatus result = IsHookEntryIn(*entry) ? InstallStatus::Installed : attach(entry);
  InterlockedExchange(&entry->Busy, 0);
  return result;
}

BOOL AttachHookEntries(tag_HookEntry* entries, size_t count, void* const* methodTable) {
  if (!entries || count == 0) return FALSE;
  bool found = true;
  for (size_t i = 0; i < count; ++i) {
    entries[i].Found = entries[i].Real = entries[i].Detour ? FindTarget(entries[i], methodTable) : nullptr;
    found = found && entries[i].Real;
  }
  const BOOL committed = found && InHookTransaction([&] {
    for (size_t i = 0; i < count; ++i)
      if (DetourAttach(&entries[i].Real, entries[i].Detour) != NO_ERROR) return FALSE;
    return TRUE;
  });
  for (size_t i = 0; i < count; ++i) {
    if (committed)
      entries[i].Attached = 1;
    else
      entries[i].Real = nullptr;
  }
  return committed;
}
