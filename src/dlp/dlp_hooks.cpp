#include "dlp/dlp_hooks.h"

#include <shlwapi.h>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_engine.h"
#include "hook/framework/hook_set.h"
#include "base/os_version.h"
#include "runtime/host_memory.h"
#include "runtime/safe_load.h"

namespace {

// The common file-open dialog class and the two interfaces whose methods
// are hooked.
const CLSID kClsidFileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const IID kIidFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
const IID kIidFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr char kFileDialogServerKey[] = "CLSID\\{DC1C5A9C-E88A-4dde-A5A1-60F82A20AEF7}\\InProcServer32";

// Modules a row may load from the system folder when the host has not.
const wchar_t* const kSystemModules[] = {L"Comdlg32.dll", L"ole32.dll", L"shell32.dll", L"user32.dll"};

template <typename Detour>
void* Fn(Detour detour) {
  return reinterpret_cast<void*>(detour);
}

// The guards' slots, TLS_OUT_OF_INDEXES until allocated; given back when
// the process ends.
struct tag_GuardSlots {
  DWORD Slot[kDlpGuardCount];
  constexpr tag_GuardSlots() : Slot() {
    for (DWORD& slot : Slot) slot = TLS_OUT_OF_INDEXES;
  }
  ~tag_GuardSlots() {
    for (DWORD& slot : Slot) {
      if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
      slot = TLS_OUT_OF_INDEXES;
    }
  }
} g_GuardSlots;

// LoadLibraryA or LoadLibraryW as kernel32.dll exports it.
template <typename Char>
HMODULE LoadByName(const Char* path) {
  typedef HMODULE(WINAPI * Load_t)(const Char*);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const char* name = sizeof(Char) == 1 ? "LoadLibraryA" : "LoadLibraryW";
  auto load = reinterpret_cast<Load_t>(reinterpret_cast<void*>(kernel32 ? GetProcAddress(kernel32, name) : nullptr));
  return load ? load(path) : nullptr;
}

bool IsSystemModuleName(const wchar_t* name) {
  for (const wchar_t* system : kSystemModules)
    if (lstrcmpiW(system, name) == 0) return true;
  return false;
}

HMODULE LoadFromSystemFolder(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  UINT n = GetSystemDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || !PathAppendW(path, name)) return nullptr;
  return LoadByName(path);
}

// Whether the row goes in for this client and system; for a COM row also
// the method table its target lies in, for an export row its module is
// loaded (the export is looked up when the row is attached).
bool PrepareRow(const tag_DlpHookEntry& row, void* const** methodTable) {
  *methodTable = nullptr;
  if (!DlpMinOsMet(row.MinOs, g_OsVersionFlags)) return false;
  if (row.Interface) return (*methodTable = GetComMethodTable(row)) != nullptr;
  if (!DlpRowWanted(size_t(&row - g_DlpHooks), CurrentDlpClient(), g_OsVersionFlags)) return false;
  if (GetModuleHandleW(row.Module)) return true;
  return IsSystemModuleName(row.Module) && LoadFromSystemFolder(row.Module);
}

// The expanded path of the file-open dialog's registered server, or empty.
void FileDialogServer(char (&expanded)[260]) {
  expanded[0] = 0;
  // A registry string may be stored without its terminator. At most 260 bytes are read into 261,
  // so there is room for the zero in any case.
  char raw[261] = {};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kFileDialogServerKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD size = 260, type = 0;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(raw), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      raw[0] = 0;
    RegCloseKey(key);
  }
  raw[260] = 0;
  DWORD n = ExpandEnvironmentStringsA(raw, expanded, sizeof expanded);
  // The count includes the terminator, so n equal to the buffer size still fits; a larger n is the
  // size that would have been needed.
  if (n == 0 || n > sizeof expanded) expanded[0] = 0;
}

typedef HRESULT(STDAPICALLTYPE* DllGetClassObject_t)(REFCLSID, REFIID, void**);

}  // namespace

// Each row: the hooked function (export, or COM method with its interface
// and its entry in the method table); MinOs. The clients that get each row
// are in g_DlpClients.
tag_DlpHookEntry g_DlpHooks[kDlpHookCount] = {
    {{.Module = L"ole32.dll", .Function = "RegisterDragDrop", .Detour = Fn(&RegisterDragDropDetour)},
     kDlpAnyOs},
    {{.Module = L"shell32.dll", .Function = "DragQueryFileW", .Detour = Fn(&DragQueryFileWDetour)},
     kDlpAnyOs},
    {{.Module = L"ole32.dll", .Function = "OleGetClipboard", .Detour = Fn(&OleGetClipboardDetour)},
     kDlpAnyOs},
    {{.Module = L"user32.dll", .Function = "GetClipboardData", .Detour = Fn(&GetClipboardDataDetour)},
     kDlpAnyOs},
    {{.Module = L"Comdlg32.dll", .Function = "GetOpenFileNameW", .Detour = Fn(&GetOpenFileNameWDetour)},
     kDlpAnyOs},
    {{.Module = L"IFileDialog", .Function = "Advise", .Detour = Fn(&FileDialogAdviseDetour),
      .Interface = &kIidFileDialog, .MethodIndex = 7},
     kDlpVistaAndLater},
    {{.Module = L"shell32.dll", .Function = "SHBrowseForFolderW", .Detour = Fn(&SHBrowseForFolderWDetour)},
     kDlpAnyOs},
    {{.Module = L"User32.dll", .Function = "ShowWindow", .Detour = Fn(&ShowWindowDetour)},
     kDlpAnyOs},
    {{.Module = L"IFileOpenDialog", .Function = "GetResults", .Detour = Fn(&FileOpenDialogGetResultsDetour),
      .Interface = &kIidFileOpenDialog, .MethodIndex = 27},
     kDlpVistaAndLater},
    {{.Module = L"User32.dll", .Function = "CreateWindowExW", .Detour = Fn(&CreateWindowExWDetour)},
     kDlpAnyOs},
    // The 8-bit open dialog: its implementation need not go through the
    // UTF-16 one's export.
    {{.Module = L"Comdlg32.dll", .Function = "GetOpenFileNameA", .Detour = Fn(&GetOpenFileNameADetour)},
     kDlpAnyOs},
    // The one result of a common item dialog: a dialog used without an
    // events object is checked where the client takes what was picked.
    {{.Module = L"IFileDialog", .Function = "GetResult", .Detour = Fn(&FileDialogGetResultDetour),
      .Interface = &kIidFileDialog, .MethodIndex = 20},
     kDlpVistaAndLater},
};

DWORD DlpGuardSlot(DlpGuard guard) { return guard < kDlpGuardCount ? g_GuardSlots.Slot[guard] : TLS_OUT_OF_INDEXES; }

bool DlpMinOsMet(uint32_t minOs, uint32_t osVersionFlags) {
  // The version bits read as a number: 0x4 (Vista, 7) and above.
  return minOs != kDlpVistaAndLater || (osVersionFlags & 0x1F) >= kOs6061;
}

bool DlpRowWanted(size_t hook, const tag_DlpClientRow& client, uint32_t osVersionFlags) {
  if (hook >= kDlpHookCount) return false;
  const uint32_t bit = DlpHookBit(hook);
  if (!(client.Hooks & bit)) return false;
  return !(client.XpOnlyHooks & bit) || (osVersionFlags & kOs5x);
}

tag_InstallResult InstallDlpHooks() {
  // Loading a module or a COM server happens before the set opens.
  bool wanted[kDlpHookCount];
  void* const* methodTables[kDlpHookCount];
  bool anyWanted = false;
  for (size_t i = 0; i < kDlpHookCount; ++i) anyWanted |= wanted[i] = PrepareRow(g_DlpHooks[i], &methodTables[i]);
  for (DWORD& slot : g_GuardSlots.Slot)
    if (slot == TLS_OUT_OF_INDEXES) slot = TlsAlloc();
  // One commit for the rows; one that cannot go in keeps no other out (its
  // call-through pointer stays null, its detour calls nothing).
  CHookSet set;
  if (!anyWanted) return {InstallStatus::NotThisHost, NO_ERROR};
  for (size_t i = 0; i < kDlpHookCount; ++i)
    if (wanted[i]) static_cast<void>(AttachHookEntry(&g_DlpHooks[i], methodTables[i]));
  return CloseHookSet(set);
}

void* FindDlpHookReal(const wchar_t* module, void* detour) {
  if (!module) return nullptr;
  for (const tag_DlpHookEntry& row : g_DlpHooks)
    if (row.Detour == detour && lstrcmpiW(row.Module, module) == 0) return row.Real ? row.Real : row.Found;
  return nullptr;
}

// Patching the same entry twice returns the caller's own function the second time; storing that as
// the call-through pointer would make the function call itself.
void* PatchMethodSlot(void* object, size_t index, void* function) {
  uintptr_t table = 0;
  void* previous = nullptr;
  if (!ReadHostValue(reinterpret_cast<uintptr_t>(object), &table) || !table) return nullptr;
  void** entry = reinterpret_cast<void**>(table) + index;
  if (!ReadHostValue(reinterpret_cast<uintptr_t>(entry), &previous)) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &old)) return previous;
  // Another thread may have changed the entry since it was read above. The exchange returns
  // exactly what it replaced, so the caller does not call through a stale pointer.
  previous = InterlockedExchangePointer(entry, function);
  VirtualProtect(entry, sizeof(void*), old, &old);
  return previous;
}

// Each value is tested before it serves as the next address. Both out pointers may be null and are
// written only on success.
bool ReadMethodSlot(const void* object, size_t index, void** table, void** entry) {
  uintptr_t vtable = 0;
  void* method = nullptr;
  unsigned char code = 0;
  if (!object || !ReadHostValue(reinterpret_cast<uintptr_t>(object), &vtable) || !vtable ||
      !ReadHostValue(vtable + index * sizeof(void*), &method) || !method || !ReadHostMemory(method, &code, 1))
    return false;
  if (table) *table = reinterpret_cast<void*>(vtable);
  if (entry) *entry = method;
  return true;
}

void* const* GetComMethodTable(const tag_DlpHookEntry& row) {
  if (!row.Interface || &row < g_DlpHooks || &row >= g_DlpHooks + kDlpHookCount ||
      !DlpRowWanted(size_t(&row - g_DlpHooks), CurrentDlpClient(), g_OsVersionFlags))
    return nullptr;
  char server[260];
  FileDialogServer(server);
  if (!IsSystemDirectoryFile(server)) return nullptr;
  HMODULE library = LoadByName(server);
  auto getClassObject = reinterpret_cast<DllGetClassObject_t>(
      reinterpret_cast<void*>(library ? GetProcAddress(library, "DllGetClassObject") : nullptr));
  IClassFactory* factory = nullptr;
  if (!getClassObject || FAILED(getClassObject(kClsidFileOpenDialog, kIidClassFactory,
                                               reinterpret_cast<void**>(&factory))) ||
      !factory)
    return nullptr;
  IUnknown* instance = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, *row.Interface, reinterpret_cast<void**>(&instance));
  factory->Release();
  if (FAILED(hr) || !instance) return nullptr;
  void* const* table = *reinterpret_cast<void* const**>(instance);
  instance->Release();
  return table;
}
