// File-dialog detours of the outbound-file hook set, and the patches they
// add: the events class of the common item dialog (OnFileOk,
// OnSelectionChange), the watched dialog boxes (their OK button) and
// aDrive's main window procedure (the colour under the last click). A
// blocked selection is refused the way each dialog allows: failure or an
// empty selection, a swallowed OK click, or a dialog that stays open.
#include <map>
#include <vector>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_dialog_rules.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "dlp/dlp_titles.h"
#include "dlp/first_item_path.h"
#include "base/com_ref.h"
#include "hook/framework/caller_module.h"
#include "hook/framework/detour_shape.h"
#include "hook/framework/hook_transaction.h"
#include "base/os_version.h"
#include "runtime/host_memory.h"

namespace {

constexpr size_t kEventsOnFileOk = 3, kEventsOnSelectionChange = 6;
constexpr int kTitleChars = 259, kForegroundTitleChars = 63, kClassChars = 127;
constexpr int kFeishuBarY = 60;
constexpr char kDialogClass[] = "#32770";
constexpr wchar_t kChromeMainClass[] = L"Chrome_WidgetWin_1";
constexpr wchar_t kMainFrameModule[] = L"MainFrame.dll";
const SIGDN kDesktopAbsoluteParsing = SIGDN(0x80028000);

typedef HRESULT(STDMETHODCALLTYPE* Advise_t)(IFileDialog*, IFileDialogEvents*, DWORD*);
typedef HRESULT(STDMETHODCALLTYPE* GetResults_t)(IFileOpenDialog*, IShellItemArray**);
typedef HRESULT(STDMETHODCALLTYPE* GetResult_t)(IFileDialog*, IShellItem**);
typedef HRESULT(STDMETHODCALLTYPE* EventsMethod_t)(IFileDialogEvents*, IFileDialog*);

const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidObjectWithSite = {0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
const IID kIidMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID kIidServiceProvider = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
const IID kIidShellBrowser = {0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID kSidTopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};
const IID kIidFolderView = {0xCDE725B0, 0xCCC9, 0x4519, {0x91, 0x7E, 0x32, 0x5D, 0x72, 0xFA, 0xB4, 0xCE}};
const IID kIidShellItemArray = {0xB63EA76D, 0x1F85, 0x456F, {0xA1, 0x9C, 0x48, 0x15, 0x9E, 0xFA, 0x85, 0x8B}};

template <typename Detour>
void* RealOf(const wchar_t* module, Detour detour) {
  return FindDlpHookReal(module, reinterpret_cast<void*>(detour));
}

template <typename F>
void* Code(F function) {
  return reinterpret_cast<void*>(function);
}

// The dialog-side state of the process. The maps and the list are written
// and read by the hosts' user-interface threads; one lock keeps them whole
// and is never held while a host's code runs.
struct tag_DialogState {
  SRWLOCK Lock = SRWLOCK_INIT;
  std::map<void*, void*> SavedFileOk;           // events method table -> OnFileOk before the patch
  std::map<void*, void*> SavedSelectionChange;  // the same for OnSelectionChange
  std::map<HWND, WNDPROC> SubclassedDialogs;    // dialog box -> its procedure before
  std::vector<std::wstring> SelectionList;      // QQ and eCloud: the last selection of a COM dialog
  // Dialogs whose OnFileOk let their selection go unchecked (a save dialog,
  // QQ's settings), with that selection: their results are not checked
  // again once the window that told is gone. By the dialog object's
  // identity; the latest few.
  std::vector<std::pair<void*, std::vector<std::wstring>>> PassedUnchecked;
};
constexpr size_t kPassedUncheckedKept = 8;

// Built on first use and never destroyed: a hook may run while the process ends.
tag_DialogState& State() {
  static tag_DialogState* state = new tag_DialogState();
  return *state;
}

class CStateLock {
 public:
  CStateLock() { AcquireSRWLockExclusive(&State().Lock); }
  ~CStateLock() { ReleaseSRWLockExclusive(&State().Lock); }
  CStateLock(const CStateLock&) = delete;
  CStateLock& operator=(const CStateLock&) = delete;
};

std::atomic<uint32_t> g_DialogKind{kDialogNone};
std::atomic<COLORREF> g_LastClickColour{0};
std::atomic<uint32_t> g_ClickBusy{0};
// aDrive's main window procedure: the call-through pointer once its detour
// is attached (written by the attach while every other thread is stopped);
// non-null once the one attempt was made.
void* g_MainWndProcReal = nullptr;

template <typename Key>
void* SavedEntry(std::map<Key, void*>& map, Key key) {
  CStateLock lock;
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

void* MethodTable(const void* object) {
  void* table = nullptr;
  return ReadMethodSlot(object, 0, &table, nullptr) ? table : nullptr;
}

void WindowTitle(HWND window, wchar_t (&title)[kTitleChars + 1]) { ReadWindowTitle(window, title, kTitleChars); }

bool ForegroundTitleIs(DlpTitle name) {
  wchar_t title[kForegroundTitleChars + 1];
  ReadWindowTitle(GetForegroundWindow(), title, kForegroundTitleChars);
  return IsTitle(title, name);
}

bool ParentTitleHasSettings(HWND window) {
  wchar_t title[kTitleChars + 1];
  WindowTitle(GetParent(window), title);
  return HasTitle(title, kTitleSettings);
}

DWORD BuildNumber() { return GetOsVersionInfo().dwBuildNumber; }

// The screen colour at a point; false without the screen's device context.
bool ScreenColour(POINT point, COLORREF* colour) {
  HDC screen = GetDC(nullptr);
  if (!screen) return false;
  *colour = GetPixel(screen, point.x, point.y);
  ReleaseDC(nullptr, screen);
  return true;
}

// As if the user had cancelled: an empty buffer and no file offset.
template <typename OpenFileName>
void RefuseOpenFileName(OpenFileName* ofn) {
  ofn->lpstrFile[0] = 0;
  if (ofn->nMaxFile > 1) ofn->lpstrFile[1] = 0;
  ofn->nFileOffset = 0;
}

// --- the common item dialog's events -------------------------------------

// True when the events object is left unpatched: it cannot be read, it is
// a site object (outside QQ), or a marshalled one on a newer system.
bool EventsLeftAlone(IFileDialogEvents* events) {
  if (!ReadMethodSlot(events, 0, nullptr, nullptr)) return true;
  if (!DlpClientHas(kDlpSiteEvents)) {
    CComRef<IUnknown> site;
    if (QueryInto(events, kIidObjectWithSite, site)) return true;
  }
  const DWORD build = BuildNumber();
  if (build != 0 && build > kMarshalledEventsBuild) {
    CComRef<IUnknown> marshal;
    if (QueryInto(events, kIidMarshal, marshal)) return true;
  }
  return false;
}

// Puts `replacement` into the events class's entry `index` and records what
// was there, unless the class was recorded before. The record exists before
// the table changes, so a call that arrives meanwhile finds its way on.
bool PatchEventsSlot(std::map<void*, void*>& saved, void* table, IFileDialogEvents* events, size_t index,
                     void* replacement) {
  if (!ReadMethodSlot(events, index, nullptr, nullptr)) return false;
  auto inserted = saved.emplace(table, nullptr);
  if (!inserted.second) return false;
  void* previous = PatchMethodSlot(events, index, replacement);
  if (!previous || previous == replacement) {
    saved.erase(inserted.first);
    return false;
  }
  inserted.first->second = previous;
  return true;
}

void PatchEvents(IFileDialogEvents* events) {
  void* table = MethodTable(events);
  if (!table) return;
  tag_DialogState& state = State();
  CStateLock lock;
  if (!PatchEventsSlot(state.SavedFileOk, table, events, kEventsOnFileOk, Code(&MyOnFileOk))) return;
  if (DlpClientHas(kDlpSelectionEvents))
    PatchEventsSlot(state.SavedSelectionChange, table, events, kEventsOnSelectionChange, Code(&MyOnSelectionChange));
}

// Appends the names of an item array's items, each by `form`, leaving out
// items whose name cannot be had; false when the count cannot be had.
bool AppendItemNames(IShellItemArray* items, SIGDN form, std::vector<std::wstring>& names) {
  DWORD count = 0;
  if (FAILED(items->GetCount(&count))) return false;
  for (DWORD i = 0; i < count; ++i) {
    CComRef<IShellItem> item;
    std::wstring name;
    if (SUCCEEDED(items->GetItemAt(i, item.Out())) && item && ShellItemName(item.get(), form, name))
      names.push_back(name);
  }
  return true;
}

// The paths a dialog returns: its one result, or else every item of its
// results; false when they cannot be had.
bool DialogSelection(IFileDialog* dialog, std::vector<std::wstring>& paths) {
  CComRef<IShellItem> item;
  if (SUCCEEDED(dialog->GetResult(item.Out())) && item) {
    std::wstring name;
    if (!ShellItemName(item.get(), SIGDN_FILESYSPATH, name)) return false;
    if (!name.empty()) paths.push_back(name);
    return true;
  }
  CComRef<IFileOpenDialog> open;
  if (!QueryInto(dialog, kIidFileOpenDialog, open)) return false;
  CComRef<IShellItemArray> items;
  if (FAILED(open->GetResults(items.Out())) || !items) return false;
  return AppendItemNames(items.get(), SIGDN_FILESYSPATH, paths);
}

// A save dialog, or one opened from the settings window of a client whose
// settings dialogs are not checked (QQ).
bool IsUncheckedFileDialog(IFileDialog* dialog) {
  CComRef<IOleWindow> oleWindow;
  if (!QueryInto(dialog, kIidOleWindow, oleWindow)) return false;
  HWND window = nullptr;
  if (oleWindow->GetWindow(&window) != S_OK) return false;
  wchar_t title[kTitleChars + 1];
  WindowTitle(window, title);
  AsciiLower(title);
  if (IsSaveDialogTitle(title)) return true;
  return DlpClientHas(kDlpSettingsDialogs) && ParentTitleHasSettings(window);
}

// The object's identity (its IUnknown): the same for each of its
// interfaces; null when it gives none.
void* ComIdentity(IUnknown* object) {
  CComRef<IUnknown> unknown;
  return QueryInto(object, kIidUnknown, unknown) ? static_cast<void*>(unknown.get()) : nullptr;
}

void NotePassedUnchecked(IFileDialog* dialog, std::vector<std::wstring> paths) {
  void* identity = ComIdentity(dialog);
  if (!identity) return;
  CStateLock lock;
  auto& passed = State().PassedUnchecked;
  for (auto it = passed.begin(); it != passed.end(); ++it)
    if (it->first == identity) {
      passed.erase(it);
      break;
    }
  if (passed.size() >= kPassedUncheckedKept) passed.erase(passed.begin());
  passed.emplace_back(identity, std::move(paths));
}

bool WasPassedUnchecked(IFileDialog* dialog, const std::vector<std::wstring>& paths) {
  void* identity = ComIdentity(dialog);
  CStateLock lock;
  for (const auto& passed : State().PassedUnchecked)
    if (identity && passed.first == identity && passed.second == paths) return true;
  return false;
}

bool FileOkRefused(IFileDialog* dialog) {
  if (!ReadMethodSlot(dialog, 0, nullptr, nullptr)) return false;
  // The module's own reads of the results pass their detours.
  CTlsReentryGuard guard(DlpGuardSlot(kGuardDialogResults));
  std::vector<std::wstring> paths;
  if (!DialogSelection(dialog, paths)) return false;
  if (IsUncheckedFileDialog(dialog)) {
    NotePassedUnchecked(dialog, std::move(paths));
    return false;
  }
  return !DlpAllAllowedAnsi(paths);
}

// The items selected in the dialog's view, by their desktop parsing names;
// empty at the first step that fails.
std::vector<std::wstring> ViewSelection(IFileDialog* dialog) {
  std::vector<std::wstring> names;
  CComRef<IServiceProvider> provider;
  if (!ReadMethodSlot(dialog, 0, nullptr, nullptr) || !QueryInto(dialog, kIidServiceProvider, provider))
    return names;
  CComRef<IShellBrowser> browser;
  if (FAILED(provider->QueryService(kSidTopLevelBrowser, kIidShellBrowser, browser.OutVoid())) || !browser)
    return names;
  CComRef<IShellView> view;
  if (FAILED(browser->QueryActiveShellView(view.Out())) || !view) return names;
  CComRef<IFolderView> folder;
  if (!QueryInto(view.get(), kIidFolderView, folder)) return names;
  CComRef<IShellItemArray> items;
  if (FAILED(folder->Items(SVGIO_SELECTION, kIidShellItemArray, items.OutVoid())) || !items) return names;
  AppendItemNames(items.get(), kDesktopAbsoluteParsing, names);
  return names;
}

// --- the watched dialog boxes --------------------------------------------

void Subclass(HWND window) {
  WNDPROC current = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC));
  if (!current || current == &DialogWndProc) return;
  tag_DialogState& state = State();
  bool inserted = false;
  {
    CStateLock lock;
    inserted = state.SubclassedDialogs.emplace(window, current).second;
  }
  SetLastError(0);
  LONG_PTR previous = SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DialogWndProc));
  if (previous || GetLastError() == 0) {
    if (inserted && previous && reinterpret_cast<WNDPROC>(previous) != current) {
      CStateLock lock;
      state.SubclassedDialogs[window] = reinterpret_cast<WNDPROC>(previous);
    }
    return;
  }
  if (inserted) {
    CStateLock lock;
    state.SubclassedDialogs.erase(window);
  }
}

void WatchShownWindow(HWND window) {
  if (DlpClientHas(kDlpDialogKindByTitle)) {
    wchar_t title[kTitleChars + 1];
    WindowTitle(window, title);
    g_DialogKind.store(DialogKindAfter(CurrentDlpClient().Client, title, g_DialogKind.load()));
  }
  char title[260];
  int n = GetWindowTextA(window, title, sizeof title);
  title[n > 0 && n < int(sizeof title) ? n : 0] = 0;
  if (!IsWatchedDialogTitle(title)) return;
  char className[sizeof kDialogClass + 1];
  if (GetClassNameA(window, className, sizeof className) <= 0 || lstrcmpA(className, kDialogClass) != 0) return;
  Subclass(window);
}

bool OkRefused(HWND window) {
  if (DlpClientHas(kDlpSettingsDialogs) && ParentTitleHasSettings(window)) return false;
  std::vector<std::wstring> selection;
  {
    CStateLock lock;
    selection = State().SelectionList;
  }
  return DlpAnyBlocked(selection) != 0;
}

// --- the upload-dialog tests of GetResults ---------------------------------

bool DingTalkNotUpload() {
  void* frames[kDingTalkFrames] = {};
  const ULONG count = CaptureCallerFrames(frames, kDingTalkFrames);
  if (count == 0) return true;
  const HMODULE mainFrame = GetModuleHandleW(kMainFrameModule);
  unsigned inMainFrame = 0;
  for (ULONG i = 0; i < count && mainFrame; ++i) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(frames[i]), &module) &&
        module == mainFrame)
      ++inMainFrame;
  }
  return inMainFrame < kDingTalkMainFrameFrames;
}

bool ADriveNotUpload() { return IsADriveSaveClickColour(g_LastClickColour.load()); }

bool WeiyunAppNotUpload() {
  return ForegroundTitleIs(kTitleSettings) || g_DialogKind.load() == kDialogDownloadFolder;
}

bool WeixinNotUpload() { return ForegroundTitleIs(kTitleSelectFolder) || g_DialogKind.load() == kDialogSelectFolder; }

bool FeishuNotUpload() {
  HWND foreground = GetForegroundWindow();
  HWND child = foreground ? GetWindow(foreground, GW_CHILD) : nullptr;
  HWND bar = child ? GetWindow(child, GW_HWNDNEXT) : nullptr;
  if (!bar) {
    const DWORD build = BuildNumber();
    return build == 0 || build < kFeishuMinUploadBuild;
  }
  RECT rect;
  if (!GetWindowRect(bar, &rect)) return false;
  POINT point = {(rect.right - rect.left) / 2, kFeishuBarY};
  COLORREF colour = 0;
  return ClientToScreen(bar, &point) && ScreenColour(point, &colour) && IsFeishuNonUploadColour(colour);
}

struct tag_UploadTestRow {
  DlpUploadTest Test;
  bool (*NotUpload)();
};
const tag_UploadTestRow kUploadTests[] = {
    {DlpUploadTest::DingTalk, DingTalkNotUpload}, {DlpUploadTest::ADrive, ADriveNotUpload},
    {DlpUploadTest::WeiyunApp, WeiyunAppNotUpload}, {DlpUploadTest::Weixin, WeixinNotUpload},
    {DlpUploadTest::Feishu, FeishuNotUpload},
};

bool IsNotUploadDialog() {
  const DlpUploadTest test = CurrentDlpClient().UploadTest;
  for (const tag_UploadTestRow& row : kUploadTests)
    if (row.Test == test) return row.NotUpload();
  return false;
}

// A save dialog's results (its object is no open dialog) are not checked.
bool IsOpenDialog(IFileDialog* dialog) {
  CComRef<IFileOpenDialog> open;
  return QueryInto(dialog, kIidFileOpenDialog, open);
}

// The check of what a dialog returns to the client: not for save dialogs,
// nor for those its OnFileOk passed, nor those the client's upload tests
// take for no upload.
bool ResultPathsBlocked(IFileDialog* dialog, const std::vector<std::wstring>& paths) {
  if (!IsOpenDialog(dialog) || WasPassedUnchecked(dialog, paths) || IsNotUploadDialog()) return false;
  return !DlpAllAllowedAnsi(paths);
}

bool ResultsHaveBlockedItem(IFileOpenDialog* dialog, IShellItemArray* items) {
  std::vector<std::wstring> paths;
  if (!ReadMethodSlot(dialog, 0, nullptr, nullptr) || !ReadMethodSlot(items, 0, nullptr, nullptr) ||
      !AppendItemNames(items, SIGDN_FILESYSPATH, paths))
    return false;
  return ResultPathsBlocked(dialog, paths);
}

bool ResultHasBlockedItem(IFileDialog* dialog, IShellItem* item) {
  std::vector<std::wstring> paths;
  std::wstring name;
  if (!ReadMethodSlot(dialog, 0, nullptr, nullptr) || !ReadMethodSlot(item, 0, nullptr, nullptr) ||
      !ShellItemName(item, SIGDN_FILESYSPATH, name) || name.empty())
    return false;
  paths.push_back(name);
  return ResultPathsBlocked(dialog, paths);
}

// --- aDrive's main window ----------------------------------------------------

void HookMainChromeWindow() {
  HWND main = nullptr;
  EnumWindows(&FindMainChromeWindow, reinterpret_cast<LPARAM>(&main));
  if (!main) return;
  void* procedure = reinterpret_cast<void*>(GetWindowLongPtrW(main, GWLP_WNDPROC));
  if (!procedure) return;
  g_MainWndProcReal = procedure;
  // A procedure that is not readable code (a handle standing for one) is
  // not patched; the attempt counts as made.
  unsigned char code[16];
  if (ReadHostMemory(procedure, code, sizeof code)) AttachDetour(&g_MainWndProcReal, Code(&AdriveWndProc));
}

}  // namespace

BOOL WINAPI GetOpenFileNameWDetour(OPENFILENAMEW* ofn) {
  void* real = RealOf(L"Comdlg32.dll", &GetOpenFileNameWDetour);
  if (!real) return FALSE;
  const BOOL result = CallReal<decltype(&GetOpenFileNameW)>(real, ofn);
  CSavedLastError saved;
  if (!result || !ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return result;
  const bool blocked = NoThrow(false, [&] {
    return !DlpAllAllowedAnsi(OpenFileNameSelection(ofn->lpstrFile, ofn->nMaxFile, ofn->Flags, ofn->nFileOffset));
  });
  if (!blocked) return result;
  RefuseOpenFileName(ofn);
  return FALSE;
}

BOOL WINAPI GetOpenFileNameADetour(OPENFILENAMEA* ofn) {
  void* real = RealOf(L"Comdlg32.dll", &GetOpenFileNameADetour);
  if (!real) return FALSE;
  const BOOL result = CallReal<decltype(&GetOpenFileNameA)>(real, ofn);
  CSavedLastError saved;
  if (!result || !ofn || !ofn->lpstrFile || ofn->nMaxFile == 0) return result;
  // Read in the one code page of every 8-bit check and checked as the
  // UTF-16 dialog's paths are; no memory to read it counts as blocked.
  const bool blocked = NoThrow(true, [&] {
    return !DlpAllAllowedAnsi(
        OpenFileNameSelectionA(ofn->lpstrFile, ofn->nMaxFile, ofn->Flags, ofn->nFileOffset, kDlpAnsiCodePage));
  });
  if (!blocked) return result;
  RefuseOpenFileName(ofn);
  return FALSE;
}

HRESULT STDMETHODCALLTYPE FileDialogAdviseDetour(IFileDialog* dialog, IFileDialogEvents* events, DWORD* cookie) {
  void* real = RealOf(L"IFileDialog", &FileDialogAdviseDetour);
  if (!real) return HRESULT(1);
  bool leftAlone = true;
  {
    CSavedLastError saved;
    leftAlone = EventsLeftAlone(events);
  }
  const HRESULT result = CallReal<Advise_t>(real, dialog, events, cookie);
  if (leftAlone) return result;
  CSavedLastError saved;
  NoThrow([&] { PatchEvents(events); });
  return result;
}

HRESULT STDMETHODCALLTYPE MyOnFileOk(IFileDialogEvents* events, IFileDialog* dialog) {
  void* saved = NoThrow(static_cast<void*>(nullptr), [&] { return SavedEntry(State().SavedFileOk, MethodTable(events)); });
  if (!saved) return S_FALSE;
  const HRESULT result = reinterpret_cast<EventsMethod_t>(saved)(events, dialog);
  CSavedLastError lastError;
  return NoThrow(result, [&] { return FileOkRefused(dialog) ? S_FALSE : result; });
}

HRESULT STDMETHODCALLTYPE MyOnSelectionChange(IFileDialogEvents* events, IFileDialog* dialog) {
  void* saved = NoThrow(static_cast<void*>(nullptr),
                        [&] { return SavedEntry(State().SavedSelectionChange, MethodTable(events)); });
  if (!saved) return S_FALSE;
  const HRESULT result = reinterpret_cast<EventsMethod_t>(saved)(events, dialog);
  CSavedLastError lastError;
  {
    CStateLock lock;
    State().SelectionList.clear();
  }
  NoThrow([&] {
    std::vector<std::wstring> selection = ViewSelection(dialog);
    CStateLock lock;
    State().SelectionList.swap(selection);
  });
  return result;
}

PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderWDetour(BROWSEINFOW* info) {
  void* real = RealOf(L"shell32.dll", &SHBrowseForFolderWDetour);
  if (!real) return nullptr;
  PIDLIST_ABSOLUTE result = CallReal<decltype(&SHBrowseForFolderW)>(real, info);
  CSavedLastError saved;
  if (!result || !DlpClientHas(kDlpPickedFolders)) return result;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardBrowseForFolder));
  if (guard.IsNested()) return result;
  const bool blocked = NoThrow(false, [&] {
    wchar_t path[MAX_PATH] = {};
    if (!SHGetPathFromIDListW(result, path)) path[0] = 0;
    path[MAX_PATH - 1] = 0;
    if (wcslen(path) <= 3) return false;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    return DlpAnyBlocked({path}) != 0;
  });
  if (!blocked) return result;
  CoTaskMemFree(result);
  return nullptr;
}

BOOL WINAPI ShowWindowDetour(HWND window, int command) {
  void* real = RealOf(L"User32.dll", &ShowWindowDetour);
  if (!real) return FALSE;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardShowWindow));
  if (!guard.IsNested()) {
    CSavedLastError saved;
    NoThrow([&] { WatchShownWindow(window); });
  }
  return CallReal<decltype(&ShowWindow)>(real, window, command);
}

LRESULT CALLBACK DialogWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  tag_DialogState& state = State();
  WNDPROC previous = nullptr;
  {
    CStateLock lock;
    auto it = state.SubclassedDialogs.find(window);
    if (it != state.SubclassedDialogs.end()) previous = it->second;
    // The last message the window gets: its entry goes (the handle may be
    // reused), and the message still reaches the dialog's own procedure.
    if (previous && message == WM_NCDESTROY) state.SubclassedDialogs.erase(it);
  }
  if (!previous) return 0;
  if (message == WM_COMMAND && LOWORD(wParam) == IDOK && HIWORD(wParam) == 0) {
    CSavedLastError saved;
    if (NoThrow(false, [&] { return OkRefused(window); })) return 0;
  }
  return CallWindowProcW(previous, window, message, wParam, lParam);
}

HRESULT STDMETHODCALLTYPE FileOpenDialogGetResultsDetour(IFileOpenDialog* dialog, IShellItemArray** results) {
  void* real = RealOf(L"IFileOpenDialog", &FileOpenDialogGetResultsDetour);
  if (!real) return HRESULT(1);
  const HRESULT result = CallReal<GetResults_t>(real, dialog, results);
  CSavedLastError saved;
  if (FAILED(result) || !results || !*results) return result;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardDialogResults));
  if (guard.IsNested()) return result;
  IShellItemArray* items = *results;
  // A check that cannot finish refuses the results.
  if (!NoThrow(true, [&] { return ResultsHaveBlockedItem(dialog, items); })) return result;
  items->Release();
  *results = nullptr;
  return E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE FileDialogGetResultDetour(IFileDialog* dialog, IShellItem** item) {
  void* real = RealOf(L"IFileDialog", &FileDialogGetResultDetour);
  if (!real) return HRESULT(1);
  const HRESULT result = CallReal<GetResult_t>(real, dialog, item);
  CSavedLastError saved;
  if (FAILED(result) || !item || !*item) return result;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardDialogResults));
  if (guard.IsNested()) return result;
  IShellItem* picked = *item;
  if (!NoThrow(true, [&] { return ResultHasBlockedItem(dialog, picked); })) return result;
  picked->Release();
  *item = nullptr;
  return E_UNEXPECTED;
}

HWND WINAPI CreateWindowExWDetour(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  void* real = RealOf(L"User32.dll", &CreateWindowExWDetour);
  if (!real) return nullptr;
  HWND window = CallReal<decltype(&CreateWindowExW)>(real, exStyle, className, windowName, style, x, y, width, height,
                                                     parent, menu, instance, param);
  CSavedLastError saved;
  if (g_MainWndProcReal || (exStyle & WS_EX_TOPMOST) || !windowName || IS_INTRESOURCE(windowName) ||
      !IsTitle(windowName, kTitleChromeLegacyWindow))
    return window;
  CTlsReentryGuard guard(DlpGuardSlot(kGuardCreateWindow));
  if (!guard.IsNested()) NoThrow([] { HookMainChromeWindow(); });
  return window;
}

BOOL CALLBACK FindMainChromeWindow(HWND window, LPARAM found) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId()) return TRUE;
  wchar_t className[kClassChars + 1];
  const int n = GetClassNameW(window, className, kClassChars + 1);
  if (n <= 0 || wcscmp(className, kChromeMainClass) != 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

LRESULT CALLBACK AdriveWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  uint32_t idle = 0;
  if (message == WM_LBUTTONUP && g_ClickBusy.compare_exchange_strong(idle, 1)) {
    CSavedLastError saved;
    POINT cursor;
    COLORREF colour = 0;
    if (GetCursorPos(&cursor) && ScreenColour(cursor, &colour)) g_LastClickColour.store(colour);
    g_ClickBusy.store(0);
  }
  WNDPROC procedure = reinterpret_cast<WNDPROC>(g_MainWndProcReal);
  return procedure ? procedure(window, message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}
