// The detours through which the data-loss-prevention side watches file
// dialogs, drag and drop and the clipboard, chosen per client, and the
// method-table patch the detours use.
#pragma once
#include <windows.h>

#include <cstdint>

#include "hook/framework/hook_entry.h"
#include "hook/framework/install_status.h"

constexpr uint32_t kDlpAnyOs = 0;
constexpr uint32_t kDlpVistaAndLater = 1;

struct tag_DlpClientRow;

// One row of g_DlpHooks: the hooked function; which clients get it is said
// by their rows of g_DlpClients (dlp_clients.cpp).
struct tag_DlpHookEntry : tag_HookEntry {
  uint32_t MinOs;  // kDlpAnyOs or kDlpVistaAndLater
};

// The rows, in the order they are installed.
enum DlpHook : size_t {
  kDlpRegisterDragDrop,
  kDlpDragQueryFile,
  kDlpOleGetClipboard,
  kDlpGetClipboardData,
  kDlpGetOpenFileName,
  kDlpFileDialogAdvise,
  kDlpBrowseForFolder,
  kDlpShowWindow,
  kDlpFileOpenDialogGetResults,
  kDlpCreateWindow,
  kDlpGetOpenFileNameA,
  kDlpFileDialogGetResult,
  kDlpHookCount
};
extern tag_DlpHookEntry g_DlpHooks[kDlpHookCount];

// The detours that guard their own work per thread.
enum DlpGuard : size_t {
  kGuardRegisterDragDrop,
  kGuardDragQueryFile,
  kGuardOleGetClipboard,
  kGuardGetClipboardData,
  kGuardBrowseForFolder,
  kGuardShowWindow,
  kGuardCreateWindow,
  kGuardDialogResults,  // the results of a common item dialog, read by the module itself or checked
  kDlpGuardCount
};
// The guard's thread-local slot, TLS_OUT_OF_INDEXES until allocated.
DWORD DlpGuardSlot(DlpGuard guard);

// True when a row's MinOs holds for these version flags.
bool DlpMinOsMet(uint32_t minOs, uint32_t osVersionFlags);
// True when the client gets row `hook` of g_DlpHooks on this system (the
// rows it gets only on Windows XP: g_OsVersionFlags bit 0x2).
bool DlpRowWanted(size_t hook, const tag_DlpClientRow& client, uint32_t osVersionFlags);

// Installs the set of the running client (g_DlpHostCode): what each wanted row's target lies in
// (its module, loaded from the system folder when needed, or a COM method
// table), slots, then the rows in one hook set (one commit; one transaction
// per row only when that one fails). Called once, by StartDlp: the set's
// commit, NotThisHost when no row is wanted here.
tag_InstallResult InstallDlpHooks();

// What the detour of the first row with that module (compared without
// regard to case) and that detour calls: the call-through pointer, or the
// target itself when attaching it failed; null when there is neither.
void* FindDlpHookReal(const wchar_t* module, void* detour);

// Replaces entry index of the object's method table (shared by every object
// of its class) and returns what was there. When the entry cannot be made
// writable, nothing changes and its current content is returned; null when
// the object or its table cannot be read.
void* PatchMethodSlot(void* object, size_t index, void* function);

// Reads a COM object's method table and its entry `index` without ever
// faulting: false when the object, its table, the entry or the first byte
// of the code it names cannot be read (or the entry is null).
bool ReadMethodSlot(const void* object, size_t index, void** table, void** entry);

// The method table of a COM row's interface, taken from an instance of the
// file-open dialog class created through its in-process server, which must
// lie in the system folder (and stays loaded); null on any failure or when
// the row's client choice says no.
void* const* GetComMethodTable(const tag_DlpHookEntry& row);
