/*
 * Turns a fixed table of rows into detours suited to the client the module runs in. Installation
 * first resolves each row to an address, either a DLL export or a method read from a live COM
 * object, then allocates the per-thread guard slots, then attaches what was found as one set. The
 * field Real carries the state between these steps: null means the row is skipped, and detours
 * later fetch it by module and detour. DlpHostCode and OsVersionFlags steer the row choice, so
 * both must be set beforehand. Separate helpers read and patch COM method tables at run time.
 */
#include "dlp/dlp_hooks.h"

#include <shlwapi.h>

#include "dlp/dlp_detours.h"
#include "dlp/dlp_engine.h"
#include "hook/hook_set.h"
#include "host/os_version.h"
#include "runtime/host_memory.h"
#include "runtime/safe_load.h"

namespace {

// A client's code is its bit number: kWeixin, code 13, becomes 0x2000. Codes must stay below 32.
constexpr uint32_t Client(uint32_t code) { return 1u << code; }
constexpr uint32_t kQQ = Client(1), kWeChat = Client(2), kTIM = Client(3), kWXWork = Client(4),
                   kDingTalk = Client(6), kFeishu = Client(7), kWeiyunApp = Client(8), kECloud = Client(9),
                   kADrive = Client(10), kWeixin = Client(13);
constexpr uint32_t kAllClients =
    kQQ | kWeChat | kTIM | kWXWork | kDingTalk | kFeishu | kWeiyunApp | kECloud | kADrive | kWeixin;

// The common file-open dialog class and the two interfaces whose methods
// are hooked.
const CLSID kClsidFileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const IID kIidFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
const IID kIidFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr char kFileDialogServerKey[] = "CLSID\\{DC1C5A9C-E88A-4dde-A5A1-60F82A20AEF7}\\InProcServer32";

// Modules a row may load from the system folder when the host has not.
const char* const kSystemModules[] = {"Comdlg32.dll", "ole32.dll", "shell32.dll", "user32.dll"};

template <typename Detour>
void* Fn(Detour detour) {
  return reinterpret_cast<void*>(detour);
}

// 0 is a valid TLS index, so TLS_OUT_OF_INDEXES has to mark a slot that is not allocated.
DWORD g_GuardSlots[kDlpGuardCount] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES,
                                      TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES,
                                      TLS_OUT_OF_INDEXES};

// Gives the slots back when the process ends.
struct SlotRelease {
  ~SlotRelease() {
    for (DWORD& slot : g_GuardSlots) {
      if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
      // A freed index may be handed to other code, so DlpGuardSlot must not report it any longer.
      slot = TLS_OUT_OF_INDEXES;
    }
  }
} g_SlotRelease;

typedef HMODULE(WINAPI* LoadLibraryA_t)(LPCSTR);

// LoadLibraryA as kernel32.dll exports it.
HMODULE LoadByName(const char* path) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  auto load = reinterpret_cast<LoadLibraryA_t>(
      reinterpret_cast<void*>(kernel32 ? GetProcAddress(kernel32, "LoadLibraryA") : nullptr));
  return load ? load(path) : nullptr;
}

// Letter case is ignored, so the rows' "User32.dll" matches "user32.dll" here.
bool IsSystemModuleName(const char* name) {
  for (const char* system : kSystemModules)
    if (lstrcmpiA(system, name) == 0) return true;
  return false;
}

HMODULE LoadFromSystemFolder(const char* name) {
  char path[MAX_PATH];
  UINT n = GetSystemDirectoryA(path, sizeof path);
  // A result of sizeof path or more is the size needed, not a length written, so path would not
  // hold the folder. The full path keeps the DLL search order from finding a file of the same name
  // elsewhere.
  if (n == 0 || n >= sizeof path || !PathAppendA(path, name)) return nullptr;
  return LoadByName(path);
}

// Leaves row.Real null when the row does not apply or its target is not found. COM rows have their
// client choice tested inside GetComMethodAddress, the others here.
void ResolveRow(tag_DlpHookEntry& row) {
  if (!DlpMinOsMet(row.MinOs, OsVersionFlags)) return;
  if (row.IsComMethod) {
    row.Real = GetComMethodAddress(row);
    return;
  }
  if (!DlpRowWanted(row, DlpHostCode, OsVersionFlags)) return;
  row.ModuleHandle = GetModuleHandleA(row.Module);
  if (!row.ModuleHandle && IsSystemModuleName(row.Module)) row.ModuleHandle = LoadFromSystemFolder(row.Module);
  if (!row.ModuleHandle) return;
  row.Real = reinterpret_cast<void*>(GetProcAddress(row.ModuleHandle, row.Function));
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

void MarkAttached(void* row, LONG error) {
  if (error == NO_ERROR) static_cast<tag_DlpHookEntry*>(row)->Attached = 1;
}

}  // namespace

// The open dialogs of QQ and TIM are watched by GetOpenFileNameW on Windows XP only and by
// IFileDialog's Advise from Vista on, so the two rows do not overlap for them. MethodIndex must
// fit the interface beside it: Advise is 7 because the three IUnknown methods, Show, SetFileTypes,
// SetFileTypeIndex and GetFileTypeIndex come before it.
tag_DlpHookEntry g_DlpHooks[kDlpHookCount] = {
    {"ole32.dll", nullptr, "RegisterDragDrop", nullptr, Fn(&RegisterDragDropDetour), kDlpAnyOs, 0, 0,
     kAllClients & ~kTIM, 0, nullptr, 0},
    {"shell32.dll", nullptr, "DragQueryFileW", nullptr, Fn(&DragQueryFileWDetour), kDlpAnyOs, 0, 0,
     kQQ | kTIM | kFeishu | kWeiyunApp | kECloud | kADrive, 0, nullptr, 0},
    {"ole32.dll", nullptr, "OleGetClipboard", nullptr, Fn(&OleGetClipboardDetour), kDlpAnyOs, 0, 0,
     kQQ | kTIM | kFeishu | kWeiyunApp | kECloud | kADrive, 0, nullptr, 0},
    {"user32.dll", nullptr, "GetClipboardData", nullptr, Fn(&GetClipboardDataDetour), kDlpAnyOs, 0, 0,
     kWeChat | kWXWork | kDingTalk | kFeishu | kECloud | kADrive | kWeixin, 0, nullptr, 0},
    {"Comdlg32.dll", nullptr, "GetOpenFileNameW", nullptr, Fn(&GetOpenFileNameWDetour), kDlpAnyOs, 0, 0,
     kAllClients, kQQ | kTIM, nullptr, 0},
    {"IFileDialog", nullptr, "Advise", nullptr, Fn(&FileDialogAdviseDetour), kDlpVistaAndLater, 1, 0,
     kQQ | kTIM | kWXWork | kDingTalk | kECloud, 0, &kIidFileDialog, 7},
    {"shell32.dll", nullptr, "SHBrowseForFolderW", nullptr, Fn(&SHBrowseForFolderWDetour), kDlpAnyOs, 0, 0,
     kAllClients, 0, nullptr, 0},
    {"User32.dll", nullptr, "ShowWindow", nullptr, Fn(&ShowWindowDetour), kDlpAnyOs, 0, 0, kAllClients, 0, nullptr,
     0},
    {"IFileOpenDialog", nullptr, "GetResults", nullptr, Fn(&FileOpenDialogGetResultsDetour), kDlpVistaAndLater, 1, 0,
     kDingTalk | kFeishu | kWeiyunApp | kADrive | kWeixin, 0, &kIidFileOpenDialog, 27},
    {"User32.dll", nullptr, "CreateWindowExW", nullptr, Fn(&CreateWindowExWDetour), kDlpAnyOs, 0, 0, kADrive, 0,
     nullptr, 0},
};

DWORD DlpGuardSlot(DlpGuard guard) { return guard < kDlpGuardCount ? g_GuardSlots[guard] : TLS_OUT_OF_INDEXES; }

bool DlpMinOsMet(uint32_t minOs, uint32_t osVersionFlags) {
  // The version bits read as a number: 0x4 (Vista, 7) and above.
  return minOs != kDlpVistaAndLater || (osVersionFlags & 0x1F) >= kOs6061;
}

// DlpHostCode 0, its value until set, gives bit 0x1, which no row carries, so an unrecognised host
// gets no hooks. For QQ (code 1, bit 0x2) the GetOpenFileNameW row has the bit in XpOnlyClients
// too, and the answer then rests on the XP flag.
bool DlpRowWanted(const tag_DlpHookEntry& row, uint32_t hostCode, uint32_t osVersionFlags) {
  // Shifting a 32-bit value by 32 or more is undefined, so this test must come before the shift.
  if (hostCode >= 32) return false;
  uint32_t bit = 1u << hostCode;
  if (!(row.Clients & bit)) return false;
  return !(row.XpOnlyClients & bit) || (osVersionFlags & kOs5x);
}

void InstallDlpHooks() {
  for (tag_DlpHookEntry& row : g_DlpHooks) ResolveRow(row);
  // The slots come before the attaching because a detour can run on another thread as soon as it
  // is in place. A failed TlsAlloc returns the same unallocated mark, and the rows are attached
  // all the same.
  for (DWORD& slot : g_GuardSlots)
    if (slot == TLS_OUT_OF_INDEXES) slot = TlsAlloc();
  // One commit for the rows; one that cannot go in keeps no other out.
  CHookSet set;
  for (tag_DlpHookEntry& row : g_DlpHooks) {
    if (row.Real && row.Detour) AttachInSet(&row.Real, row.Detour, MarkAttached, &row);
  }
}

// Attached is not consulted: a row that was resolved but could not be attached yields the plain
// target address, which can be called just as well.
void* FindDlpHookReal(const char* module, void* detour) {
  if (!module) return nullptr;
  for (const tag_DlpHookEntry& row : g_DlpHooks)
    if (row.Detour == detour && lstrcmpiA(row.Module, module) == 0) return row.Real;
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

void* GetComMethodAddress(const tag_DlpHookEntry& row) {
  if (!row.IsComMethod || !row.Interface || !DlpRowWanted(row, DlpHostCode, OsVersionFlags)) return nullptr;
  char server[260];
  FileDialogServer(server);
  // HKEY_CLASSES_ROOT includes the user's own registrations, so the server may be registered
  // outside the system folder. The test must precede the load, which already runs the DLL's code.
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
  // CreateInstance was asked for row.Interface, so this table is the one MethodIndex counts in. It
  // is read before Release, which may destroy the object; the library is not freed here, so the
  // address stays mapped.
  void* method = (*reinterpret_cast<void***>(instance))[row.MethodIndex];
  instance->Release();
  return method;
}
