// Static hook descriptors: one hooked function as a table row, for the
// hooks that are a fixed list (a host group's table, the DLP rows) and for
// those that find their own target (the loader hook, the built-in
// browser's navigation hook: a small function fills the row).
//
// The target is an export of a loaded module, or an entry of a COM
// interface's method table (Interface set). A descriptor's detour checks its
// call-through pointer first: when it is null (never attached, or attaching
// failed) it calls nothing and returns its function's failure value,
// kNativeHookFailure for native (Nt*) functions and 0 / FALSE for the
// others. PassThrough (detour_shape.h) does exactly that when given
// entry.Real and the failure value:
//
//   extern tag_HookEntry g_Hooks[];
//   NTSTATUS NTAPI NtCloseDetour(HANDLE h) {
//     return PassThrough<NtCloseFn>(g_Hooks[0].Real, kNativeHookFailure,
//         TLS_OUT_OF_INDEXES, [&](NTSTATUS status) { /* own work */ }, h);
//   }
//   tag_HookEntry g_Hooks[] = {
//       {.Module = L"ntdll.dll", .Function = "NtClose", .Detour = reinterpret_cast<void*>(&NtCloseDetour)},
//   };
//   ...
//   AttachHookEntry(&g_Hooks[0]);
#pragma once
#include <windows.h>

#include <cstdint>

#include "hook/framework/install_status.h"

const LONG kNativeHookFailure = static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL

struct tag_HookEntry {
  const wchar_t* Module;  // the exporting DLL; for a COM method the interface's name
  const char* Function;   // the export's or the method's name
  void* Detour;
  const IID* Interface;  // COM method: the interface whose table holds it; null for an export
  uint32_t MethodIndex;  // COM method: its entry in that table (the three IUnknown methods included)
  void* Found;           // the target as found, null when there is none
  void* Real;            // call-through pointer: the trampoline once attached, null when attaching failed
  uint32_t Attached;     // 1 once the detour went in
  uint32_t Waiting;      // 1 while a queued attach that failed for a passing reason waits for the set's retry
  volatile LONG Busy;    // taken atomically while InstallHookEntryOnce runs for this row
};

// Finds the target — the export Function of the already loaded module
// Module (never loaded here), or for a COM method entry MethodIndex of
// methodTable, a table of that interface the caller took from an object —
// stores it as Found and as call-through pointer and attaches the detour in
// its own transaction, or with the hook set open on this thread
// (hook_set.h; TRUE then means queued). A failure clears the call-through
// pointer and returns FALSE (for a queued attach: clears it when the set
// closes); a success sets Attached.
BOOL AttachHookEntry(tag_HookEntry* entry, void* const* methodTable = nullptr);
// The same for an export entry whose function lies in module on this
// system instead of Module.
BOOL AttachHookEntryIn(tag_HookEntry* entry, const wchar_t* module);

// The same for an entry whose target the caller found itself (a place
// inside a module, not an export): stores target as Found and attaches at
// once, in a transaction of its own, never queued in a hook set. TRUE when
// it committed (Attached set); otherwise the call-through pointer is null.
BOOL AttachHookEntryAt(tag_HookEntry* entry, void* target);

// For a row that finds its own target and goes in at most once (the loader
// hook, the built-in browser's navigation hook): runs attach, which fills
// the row and attaches it through AttachHookEntry*, unless another thread is
// inside this call for the same row (then NotRun at once, without waiting)
// or the row is in already (attached, queued in an open set, or waiting for
// the set's retry: then Installed). Any other answer of attach lets the next
// call run it again, and so does a queued attach that failed for a lasting
// reason.
InstallStatus InstallHookEntryOnce(tag_HookEntry* entry, InstallStatus (*attach)(tag_HookEntry*));
// Whether the row is in, as InstallHookEntryOnce counts it.
bool IsHookEntryIn(const tag_HookEntry& entry);

// Attaches count entries (COM method entries take their targets from
// methodTable) all or none, in one transaction of their own, never queued
// in a hook set: for hooks whose caller needs the outcome at once. TRUE when
// the commit succeeded (each entry Attached); otherwise no detour went in
// and every call-through pointer is null.
BOOL AttachHookEntries(tag_HookEntry* entries, size_t count, void* const* methodTable);
