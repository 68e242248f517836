// A messenger's user interface for the outbound-file tests: real file
// dialogs, dialog boxes, drag and drop onto a registered window and the
// clipboard, driven by the program itself (a second thread finds the
// dialog, sets the selection and presses OK). Copied under a client's file
// name and started through the injector, or run plain for the side-by-side
// runs; every operation prints one line with the results and the last-error
// value as the calls left them.
//
//   dlp_ui.exe OP ARGS... [, OP ARGS...]
//
//   open DIR NAMES         GetOpenFileNameW (explorer style, multi-selection)
//                          in DIR; NAMES ("a|b") typed into the name box
//   opena DIR NAMES        the same through GetOpenFileNameA (the names in
//                          the ANSI code page)
//   pick OPTIONS PATH      the common item dialog (IFileOpenDialog::Show),
//                          PATH typed into its name box, then GetResults.
//                          OPTIONS, "," separated or "-": events (Advise an
//                          events object), qifail (its QueryInterface fails
//                          everything), site (it offers IObjectWithSite),
//                          title=T (SetTitle), owner=T (shown over a window
//                          titled T)
//   browse PATH            SHBrowseForFolderW with PATH selected
//   select PATHS           the events class patched through a real dialog's
//                          Advise, then its OnSelectionChange called with a
//                          dialog whose view has PATHS selected
//   box CLASS TITLE        a dialog box (CLASS "#32770") or a plain window
//                          titled TITLE, shown with ShowWindow; then its OK
//                          button pressed and the window destroyed
//   mainframe DLL DEPTH    later dialogs run DEPTH calls deep inside DLL
//   window TITLE           a window titled TITLE shown and destroyed
//   foreground TITLE       a window titled TITLE made the foreground window
//                          (it stays; GetResults is asked with it in front)
//   pointat TITLE          a topmost window titled TITLE under the cursor
//   feishu COLOUR          Feishu's main window in front, the bar below its
//                          first child painted COLOUR (hex 0xBBGGRR)
//   chrome COLOUR          aDrive's main window (class Chrome_WidgetWin_1)
//                          painted COLOUR (hex 0xBBGGRR), its "Chrome Legacy
//                          Window" child created, a click released over it
//   drop OPTIONS FILES     a drop of FILES onto a registered window
//                          (DoDragDrop); OPTIONS: text (a data object without
//                          a file list), late (the target reads the names
//                          3.1 s after the drop), switch (the first read of
//                          the file list gives the first of FILES, later
//                          reads the others), lie=header or lie=noend (a
//                          list that lies, see cliplie), fmt=KINDS (the
//                          file formats it offers, see clipfmt; vfs: virtual
//                          files read from the files as streams), keep (the
//                          target reads DragEnter's object in Drop), qi (the
//                          object offers IDataObjectAsyncCapability and the
//                          target reads the object it leads back to), or "-"
//   dragquery FILES        DragQueryFileW on a drop list of FILES
//   clip FILES             FILES ("-": none) and a text on the clipboard
//   cliplie KIND FILES     the same with a file list that lies: "header" (its
//                          names start inside its header, in the wide flag),
//                          "noend" (no final empty name inside its memory)
//   clipfmt KINDS FILES    FILES in the formats KINDS ("hdrop+fnw+fn+idl+vfd")
//                          and a text on the clipboard
//   oleset OPTIONS FILES   a sender's data object (OPTIONS as for drop)
//                          on the OLE clipboard
//   readclip               GetClipboardData of the text and the file list
//                          (and of the other file formats: "readclipfmt")
//   oleclip                OleGetClipboard, then the names it holds (and
//                          what its other file formats give: "oleclipfmt")
//   badtargets             RegisterDragDrop with targets whose method tables
//                          cannot be read
//   sleep MS
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <shlwapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "common/global_memory.h"
#include "common/operations.h"

using testsupport::GlobalDropList;
using testsupport::GlobalText;

namespace {

constexpr DWORD kSentinel = 0xBEEF;
constexpr UINT kNameBoxId = 0x47C;  // the explorer-style open dialog's name box

std::vector<std::wstring> Split(const std::wstring& list, wchar_t separator = L'|') {
  std::vector<std::wstring> out;
  if (list.empty() || list == L"-") return out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(separator, start);
    out.push_back(list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return out;
    start = end + 1;
  }
}

std::string Narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
  return out;
}

std::string Joined(const std::vector<std::wstring>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "|" : "") + Narrow(names[i]);
  return out;
}

void Say(const std::string& line) {
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string Hex(unsigned long value) {
  char text[16];
  snprintf(text, sizeof text, "%lx", value);
  return text;
}

void PumpOnce() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// How long a step waits for the state it needs (a window shown, a selection
// arrived, a colour drawn) before it gives up and says so; on a slow machine
// each state only comes later, so the limit is far beyond any normal run.
constexpr DWORD kStateLimitMs = 60000;

// Pumps the thread's messages until ready() holds; false when it did not
// within the limit.
template <typename Ready>
bool PumpUntil(Ready ready) {
  for (DWORD start = GetTickCount(); !ready();) {
    if (GetTickCount() - start > kStateLimitMs) return false;
    PumpOnce();
    Sleep(5);
  }
  return true;
}

// Every pixel of a grid over the window's client area shows its colour on
// the screen (it is drawn, and nothing lies over it).
bool DrawnIn(HWND window, COLORREF colour) {
  RECT r;
  if (!GetClientRect(window, &r)) return false;
  HDC screen = GetDC(nullptr);
  bool drawn = screen != nullptr;
  for (int i = 1; drawn && i <= 3; ++i) {
    for (int j = 1; drawn && j <= 3; ++j) {
      POINT p = {r.right * i / 4, r.bottom * j / 4};
      drawn = ClientToScreen(window, &p) && GetPixel(screen, p.x, p.y) == colour;
    }
  }
  if (screen) ReleaseDC(nullptr, screen);
  return drawn;
}

// The window the point lies over is window.
bool Over(POINT p, HWND window) { return WindowFromPoint(p) == window; }

// --- the dialog driver -------------------------------------------------------

// What the driver does with the first visible dialog of the main thread.
struct DriveJob {
  DWORD thread = 0;
  std::wstring text;  // typed into the name box (empty: none)
  UINT nameBox = 0;   // its control id; 0: the first edit control
  volatile LONG* ready = nullptr;  // when given, OK waits until it is set
  std::wstring folder;  // a folder picker's selection, asked again while not ready
  volatile LONG done = 0;  // the call that shows the dialog has returned
  bool stayed = false;  // the dialog was still open after OK
  const char* failed = nullptr;  // the state the driver waited for in vain
  // " driver=<what>" when the driver gave up (nothing when all went well, so
  // that a run prints the same lines with and without the module).
  std::string Failure() const { return failed ? std::string(" driver=") + failed : std::string(); }
};

// The thread's visible dialog box (every file dialog is one).
HWND VisibleDialogOf(DWORD thread) {
  HWND found = nullptr;
  EnumThreadWindows(
      thread,
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t name[16];
        if (!IsWindowVisible(w) || !GetClassNameW(w, name, 16) || wcscmp(name, L"#32770") != 0) return TRUE;
        *reinterpret_cast<HWND*>(out) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND FirstEdit(HWND dialog) {
  HWND found = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND w, LPARAM out) -> BOOL {
        wchar_t name[32];
        GetClassNameW(w, name, 32);
        if (_wcsicmp(name, L"Edit") != 0) return TRUE;
        *reinterpret_cast<HWND*>(out) = w;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// Polls until ready() holds; false when it did not within the limit.
template <typename Ready>
bool WaitUntil(Ready ready) {
  for (DWORD start = GetTickCount(); !ready(); Sleep(10))
    if (GetTickCount() - start > kStateLimitMs) return false;
  return true;
}

// A message the dialog's thread handles before this call returns; false when
// it did not within the limit.
bool SendToDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(dialog, message, wParam, lParam, SMTO_NORMAL, kStateLimitMs, &result) != 0;
}

// Each step waits for the state it needs, never for a time: the dialog
// shown; its start-up done (it takes a message sent to it); the folder
// picker's selection arrived; the name typed. OK is sent, not posted: once
// the send returns the dialog has done all that its OK does, and it is still
// visible only when it refused to close (closing hides it at once).
DWORD WINAPI Drive(LPVOID argument) {
  DriveJob* job = static_cast<DriveJob*>(argument);
  HWND dialog = nullptr;
  if (!WaitUntil([&] { return (dialog = VisibleDialogOf(job->thread)) != nullptr || job->done; }) || !dialog) {
    job->failed = "no-dialog";
    return 1;
  }
  if (!SendToDialog(dialog, WM_NULL, 0, 0)) job->failed = "dialog-busy";
  // Wine's folder picker may ignore a selection made before its tree is
  // filled: asked again until it has arrived (the selection notice comes
  // inside the call that makes it).
  if (job->ready && !WaitUntil([&] {
        if (*job->ready) return true;
        SendToDialog(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(job->folder.c_str()));
        return *job->ready != 0;
      })) {
    job->failed = "no-selection";
  }
  if (!job->text.empty()) {
    HWND box = job->nameBox ? GetDlgItem(dialog, int(job->nameBox)) : FirstEdit(dialog);
    if (!box || !SendToDialog(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(job->text.c_str()))) job->failed = "no-name-box";
  }
  if (job->failed) {
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    return 1;
  }
  if (!SendToDialog(dialog, WM_COMMAND, IDOK, 0)) job->failed = "ok-unanswered";
  if (IsWindow(dialog) && IsWindowVisible(dialog)) {
    job->stayed = true;
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  }
  return 0;
}

// Runs show() with the driver working on the dialog it opens.
template <typename Show>
void WithDriver(DriveJob& job, Show show) {
  job.thread = GetCurrentThreadId();
  HANDLE driver = CreateThread(nullptr, 0, Drive, &job, 0, nullptr);
  show();
  InterlockedExchange(&job.done, 1);
  // Each of the driver's waits has its limit.
  WaitForSingleObject(driver, 6 * kStateLimitMs);
  CloseHandle(driver);
}

// Later dialogs run this many calls deep inside a module (DingTalk's
// MainFrame.dll): its export MainFrameNest(depth, fn, arg).
typedef void(__cdecl* Nest_t)(int, void (*)(void*), void*);
Nest_t g_Nest = nullptr;
int g_NestDepth = 0;

template <typename Fn>
void Nested(Fn fn) {
  if (!g_Nest) return fn();
  g_Nest(g_NestDepth, [](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
}

HWND g_Foreground = nullptr;
// Feishu's bar in the window in front, and its colour (no bar: null).
HWND g_Bar = nullptr;
COLORREF g_BarColour = 0;

// Brings the window to the front, asking again while another program's
// window (of a test running beside this one) keeps it; true when it is.
bool BringToFront(HWND window) {
  DWORD asked = GetTickCount() - 50;
  return PumpUntil([&] {
    if (GetForegroundWindow() == window) return true;
    if (GetTickCount() - asked >= 50) {
      SetForegroundWindow(window);
      asked = GetTickCount();
    }
    return false;
  });
}

HWND NewWindow(const wchar_t* title, DWORD exStyle, int x, int y, int w, int h);

// --- the common item dialog's events -----------------------------------------

struct Events : IFileDialogEvents {
  int fileOk = 0, selectionChange = 0;
  bool failQueries = false, site = false;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (failQueries) return E_NOINTERFACE;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IFileDialogEvents) ||
        (site && IsEqualIID(iid, IID_IObjectWithSite))) {
      *out = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnFileOk(IFileDialog*) override {
    ++fileOk;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFolderChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSelectionChange(IFileDialog*) override {
    ++selectionChange;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnTypeChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override {
    return S_OK;
  }
};

// Each events class is patched once, so each kind of events object is a
// class of its own.
struct SiteEvents : Events {};
struct QuietEvents : Events {};

Events& EventsFor(const std::vector<std::wstring>& options) {
  static Events plain;
  static SiteEvents site;
  static QuietEvents quiet;
  for (const std::wstring& o : options) {
    if (o == L"qifail") {
      quiet.failQueries = true;
      return quiet;
    }
    if (o == L"site") {
      site.site = true;
      return site;
    }
  }
  return plain;
}

std::wstring OptionValue(const std::vector<std::wstring>& options, const wchar_t* key) {
  std::wstring prefix = std::wstring(key) + L"=";
  for (const std::wstring& o : options)
    if (o.compare(0, prefix.size(), prefix) == 0) return o.substr(prefix.size());
  return L"";
}

bool HasOption(const std::vector<std::wstring>& options, const wchar_t* key) {
  for (const std::wstring& o : options)
    if (o == key) return true;
  return false;
}

std::string ItemNames(IShellItemArray* items) {
  std::vector<std::wstring> names;
  DWORD count = 0;
  if (items && SUCCEEDED(items->GetCount(&count))) {
    for (DWORD i = 0; i < count; ++i) {
      IShellItem* item = nullptr;
      wchar_t* name = nullptr;
      if (SUCCEEDED(items->GetItemAt(i, &item)) && SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
        names.push_back(name);
        CoTaskMemFree(name);
      }
      if (item) item->Release();
    }
  }
  return Joined(names);
}

int OpPick(wchar_t** a) {
  std::vector<std::wstring> options = Split(a[0], L',');
  Events& events = EventsFor(options);
  int fileOkBefore = events.fileOk;
  IFileOpenDialog* dialog = nullptr;
  CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                   reinterpret_cast<void**>(&dialog));
  if (!dialog) {
    Say("pick no dialog");
    return 2;
  }
  std::wstring title = OptionValue(options, L"title");
  if (!title.empty()) dialog->SetTitle(title.c_str());
  DWORD cookie = 0;
  HRESULT advised = S_FALSE;
  if (HasOption(options, L"events") || HasOption(options, L"qifail") || HasOption(options, L"site"))
    advised = dialog->Advise(&events, &cookie);
  std::wstring ownerTitle = OptionValue(options, L"owner");
  HWND owner = nullptr;
  if (!ownerTitle.empty()) {
    owner = NewWindow(ownerTitle.c_str(), 0, 30, 30, 300, 200);
    ShowWindow(owner, SW_SHOWNOACTIVATE);
  }
  DriveJob job;
  job.text = a[1];
  HRESULT shown = E_FAIL, results = E_FAIL;
  bool front = false, drawn = true;
  IShellItemArray* items = reinterpret_cast<IShellItemArray*>(1);
  DWORD error = 0;
  Nested([&] {
    WithDriver(job, [&] { shown = dialog->Show(owner); });
    // The window in front again and drawn where the dialog was.
    if (g_Foreground) {
      front = BringToFront(g_Foreground);
      if (g_Bar) drawn = PumpUntil([] { return DrawnIn(g_Bar, g_BarColour); });
    }
    SetLastError(kSentinel);
    results = dialog->GetResults(&items);
    error = GetLastError();
  });
  std::string names = SUCCEEDED(results) ? ItemNames(items) : "";
  Say("pick advise=" + Hex(ULONG(advised)) + " show=" + Hex(ULONG(shown)) + " stayed=" + (job.stayed ? "1" : "0") +
      " fileok=" + std::to_string(events.fileOk - fileOkBefore) + " results=" + Hex(ULONG(results)) +
      " array=" + (items ? "1" : "0") + " error=" + std::to_string(error) +
      (g_Foreground ? std::string(" front=") + (front ? "1" : "0") : "") + (drawn ? "" : " drawn=0") +
      job.Failure() + " names=" + names);
  if (SUCCEEDED(results) && items) items->Release();
  if (advised == S_OK) dialog->Unadvise(cookie);
  dialog->Release();
  if (owner) DestroyWindow(owner);
  return 2;
}

int OpOpen(wchar_t** a) {
  std::wstring folder = a[0];
  std::vector<std::wstring> names = Split(a[1]);
  DriveJob job;
  job.nameBox = kNameBoxId;
  for (const std::wstring& n : names) job.text += (names.size() > 1 ? L"\"" + n + L"\" " : n);
  wchar_t buffer[2048];
  wmemset(buffer, L'#', 2048);
  buffer[0] = 0;
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = 2048;
  ofn.lpstrInitialDir = folder.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST;
  BOOL ok = FALSE;
  DWORD error = 0;
  Nested([&] {
    WithDriver(job, [&] {
      SetLastError(kSentinel);
      ok = GetOpenFileNameW(&ofn);
      error = GetLastError();
    });
  });
  std::vector<std::wstring> strings;
  for (const wchar_t* p = buffer; *p && p < buffer + 2048; p += wcslen(p) + 1) strings.push_back(p);
  Say("open result=" + std::to_string(ok) + " error=" + std::to_string(error) + " ext=" + Hex(CommDlgExtendedError()) +
      " offset=" + std::to_string(ofn.nFileOffset) + " second=" + (buffer[1] ? "set" : "0") + job.Failure() +
      " names=" + Joined(strings));
  return 2;
}

int OpOpenA(wchar_t** a) {
  char folder[MAX_PATH];
  WideCharToMultiByte(CP_ACP, 0, a[0], -1, folder, sizeof folder, nullptr, nullptr);
  std::vector<std::wstring> names = Split(a[1]);
  DriveJob job;
  job.nameBox = kNameBoxId;
  for (const std::wstring& n : names) job.text += (names.size() > 1 ? L"\"" + n + L"\" " : n);
  char buffer[2048];
  memset(buffer, '#', sizeof buffer);
  buffer[0] = 0;
  OPENFILENAMEA ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = sizeof buffer;
  ofn.lpstrInitialDir = folder;
  ofn.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST;
  BOOL ok = FALSE;
  DWORD error = 0;
  WithDriver(job, [&] {
    SetLastError(kSentinel);
    ok = GetOpenFileNameA(&ofn);
    error = GetLastError();
  });
  std::vector<std::wstring> strings;
  for (const char* p = buffer; *p && p < buffer + sizeof buffer; p += strlen(p) + 1) {
    wchar_t wide[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, p, -1, wide, MAX_PATH);
    strings.push_back(wide);
  }
  Say("opena result=" + std::to_string(ok) + " error=" + std::to_string(error) + " ext=" +
      Hex(CommDlgExtendedError()) + " offset=" + std::to_string(ofn.nFileOffset) + " second=" + (buffer[1] ? "set" : "0") +
      job.Failure() + " names=" + Joined(strings));
  return 2;
}

// The folder picker selects its folder itself once it is ready, and the
// driver presses OK when the selection has arrived.
struct BrowseState {
  std::wstring folder;
  volatile LONG selected = 0;
};

int CALLBACK BrowseCallback(HWND dialog, UINT message, LPARAM lParam, LPARAM data) {
  BrowseState* state = reinterpret_cast<BrowseState*>(data);
  if (message == BFFM_INITIALIZED) {
    SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(state->folder.c_str()));
  } else if (message == BFFM_SELCHANGED) {
    // Every change counts: OK is pressed only while the folder is selected.
    wchar_t path[MAX_PATH] = {};
    bool folder = SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), path) &&
                  _wcsicmp(path, state->folder.c_str()) == 0;
    InterlockedExchange(&state->selected, folder ? 1 : 0);
  }
  return 0;
}

int OpBrowse(wchar_t** a) {
  BrowseState state;
  state.folder = a[0];
  DriveJob job;
  job.ready = &state.selected;
  job.folder = state.folder;
  BROWSEINFOW info = {};
  info.lpszTitle = L"dlp_ui";
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  info.lpfn = BrowseCallback;
  info.lParam = reinterpret_cast<LPARAM>(&state);
  PIDLIST_ABSOLUTE chosen = nullptr;
  DWORD error = 0;
  WithDriver(job, [&] {
    SetLastError(kSentinel);
    chosen = SHBrowseForFolderW(&info);
    error = GetLastError();
  });
  wchar_t path[MAX_PATH] = {};
  if (chosen) SHGetPathFromIDListW(chosen, path);
  Say(std::string("browse result=") + (chosen ? "1" : "0") + " error=" + std::to_string(error) + job.Failure() +
      " path=" + Narrow(path));
  if (chosen) CoTaskMemFree(chosen);
  return 1;
}

// --- a dialog whose view has a selection (what MyOnSelectionChange walks) ---

// Objects reached only through their method tables: IUnknown, then the one
// method each step needs, every other entry "not implemented".
struct RawObject {
  void** vtable;
  const IID* iid;
  RawObject* next;  // what the object's one method gives
  const std::vector<std::wstring>* paths;
};
HRESULT STDMETHODCALLTYPE RawQuery(RawObject* self, REFIID iid, void** out) {
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *self->iid)) *out = self;
  // The view answers for its folder view.
  else if (self->next && IsEqualIID(iid, *self->next->iid)) *out = self->next;
  return *out ? S_OK : E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE RawRef(RawObject*) { return 1; }
HRESULT STDMETHODCALLTYPE RawNotImplemented() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ProviderQueryService(RawObject* self, REFGUID service, REFIID, void** out) {
  *out = IsEqualGUID(service, SID_STopLevelBrowser) ? self->next : nullptr;
  return *out ? S_OK : E_NOINTERFACE;
}
HRESULT STDMETHODCALLTYPE BrowserActiveView(RawObject* self, IShellView** out) {
  *out = reinterpret_cast<IShellView*>(self->next);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE FolderViewItems(RawObject* self, UINT flags, REFIID iid, void** out) {
  *out = nullptr;
  if (flags != SVGIO_SELECTION || !IsEqualIID(iid, IID_IShellItemArray)) return E_INVALIDARG;
  std::vector<PIDLIST_ABSOLUTE> lists;
  for (const std::wstring& p : *self->paths) lists.push_back(ILCreateFromPathW(p.c_str()));
  HRESULT hr = SHCreateShellItemArrayFromIDLists(UINT(lists.size()), const_cast<PCIDLIST_ABSOLUTE_ARRAY>(lists.data()),
                                                 reinterpret_cast<IShellItemArray**>(out));
  for (PIDLIST_ABSOLUTE l : lists) ILFree(l);
  return hr;
}

struct RawTable {
  void* entries[20];
  RawTable(size_t method, void* function) {
    entries[0] = reinterpret_cast<void*>(&RawQuery);
    entries[1] = entries[2] = reinterpret_cast<void*>(&RawRef);
    for (size_t i = 3; i < 20; ++i) entries[i] = reinterpret_cast<void*>(&RawNotImplemented);
    entries[method] = function;
  }
};

int OpSelect(wchar_t** a) {
  std::vector<std::wstring> paths = Split(a[0]);
  static RawTable providerTable(3, reinterpret_cast<void*>(&ProviderQueryService));
  static RawTable browserTable(15, reinterpret_cast<void*>(&BrowserActiveView));
  static RawTable viewTable(3, reinterpret_cast<void*>(&RawNotImplemented));
  static RawTable folderTable(8, reinterpret_cast<void*>(&FolderViewItems));
  RawObject folder{folderTable.entries, &IID_IFolderView, nullptr, &paths};
  RawObject view{viewTable.entries, &IID_IShellView, &folder, nullptr};
  RawObject browser{browserTable.entries, &IID_IShellBrowser, &view, nullptr};
  RawObject provider{providerTable.entries, &IID_IServiceProvider, &browser, nullptr};
  Events& events = EventsFor({});
  IFileDialog* dialog = nullptr;
  CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                   reinterpret_cast<void**>(&dialog));
  DWORD cookie = 0;
  if (dialog && SUCCEEDED(dialog->Advise(&events, &cookie))) dialog->Unadvise(cookie);
  if (dialog) dialog->Release();
  int before = events.selectionChange;
  // Through the events object's method table, as a dialog calls it.
  typedef HRESULT(STDMETHODCALLTYPE * OnSelectionChange_t)(IFileDialogEvents*, IFileDialog*);
  IFileDialogEvents* sink = &events;
  auto onSelectionChange = reinterpret_cast<OnSelectionChange_t>((*reinterpret_cast<void***>(sink))[6]);
  HRESULT hr = onSelectionChange(sink, reinterpret_cast<IFileDialog*>(&provider));
  Say("select result=" + Hex(ULONG(hr)) + " calls=" + std::to_string(events.selectionChange - before));
  return 1;
}

// --- dialog boxes and plain windows -------------------------------------------

struct BoxLog {
  int ok = 0, ncdestroy = 0;
};
BoxLog g_Box;

INT_PTR CALLBACK BoxDialogProc(HWND, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && LOWORD(wParam) == IDOK) ++g_Box.ok;
  if (message == WM_NCDESTROY) ++g_Box.ncdestroy;
  return message == WM_INITDIALOG;
}

LRESULT CALLBACK BoxWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  BoxDialogProc(window, message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

ATOM PlainClass(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = procedure;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  return RegisterClassW(&wc);
}

HWND NewDialogBox() {
  struct {
    DLGTEMPLATE t;
    WORD menu, cls, title;
  } tmpl = {};
  tmpl.t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME;
  tmpl.t.cx = 120;
  tmpl.t.cy = 60;
  return CreateDialogIndirectParamW(GetModuleHandleW(nullptr), &tmpl.t, nullptr, BoxDialogProc, 0);
}

int OpBox(wchar_t** a) {
  std::wstring cls = a[0];
  g_Box = BoxLog();
  HWND box = nullptr;
  if (cls == L"#32770") {
    box = NewDialogBox();
  } else {
    PlainClass(cls.c_str(), BoxWindowProc);
    box = CreateWindowExW(0, cls.c_str(), L"", WS_POPUP | WS_CAPTION, 10, 10, 200, 100, nullptr, nullptr,
                          GetModuleHandleW(nullptr), nullptr);
  }
  SetWindowTextW(box, a[1]);
  LONG_PTR before = GetWindowLongPtrW(box, GWLP_WNDPROC);
  SetLastError(kSentinel);
  BOOL shown = ShowWindow(box, SW_SHOW);
  DWORD error = GetLastError();
  bool subclassed = GetWindowLongPtrW(box, GWLP_WNDPROC) != before;
  // The OK button as the dialog's own button sends it.
  SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  DestroyWindow(box);
  Say("box shown=" + std::to_string(shown) + " error=" + std::to_string(error) + " subclassed=" +
      (subclassed ? "1" : "0") + " ok=" + std::to_string(g_Box.ok) + " ncdestroy=" + std::to_string(g_Box.ncdestroy));
  return 2;
}

HWND NewWindow(const wchar_t* title, DWORD exStyle, int x, int y, int w, int h) {
  static ATOM atom = PlainClass(L"dlp_ui_window", PlainProc);
  (void)atom;
  return CreateWindowExW(exStyle, L"dlp_ui_window", title, WS_POPUP, x, y, w, h, nullptr, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

int OpWindow(wchar_t** a) {
  HWND window = NewWindow(a[0], 0, 20, 20, 100, 100);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  DestroyWindow(window);
  return 1;
}

int OpForeground(wchar_t** a) {
  if (g_Foreground) DestroyWindow(g_Foreground);
  g_Bar = nullptr;
  g_Foreground = NewWindow(a[0], 0, 40, 40, 200, 150);
  ShowWindow(g_Foreground, SW_SHOW);
  Say(std::string("foreground set=") + (BringToFront(g_Foreground) ? "1" : "0"));
  return 1;
}

// Windows painted in the colour kept in their user data.
LRESULT CALLBACK PaintedProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    HBRUSH brush = CreateSolidBrush(COLORREF(GetWindowLongPtrW(window, GWLP_USERDATA)));
    FillRect(dc, &ps.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(window, &ps);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

HWND Painted(HWND parent, COLORREF colour, int x, int y, int w, int h) {
  static ATOM atom = PlainClass(L"dlp_ui_painted", PaintedProc);
  (void)atom;
  HWND window = CreateWindowExW(0, L"dlp_ui_painted", L"", WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(colour));
  return window;
}

// Feishu's main window in front: a bar painted COLOUR below a top strip.
int OpFeishu(wchar_t** a) {
  if (g_Foreground) DestroyWindow(g_Foreground);
  g_Foreground = NewWindow(L"Feishu", WS_EX_TOPMOST, 40, 40, 400, 300);
  // A child created later lies below the earlier ones: the strip is the
  // first child, the bar its next sibling.
  Painted(g_Foreground, 0xFFFFFF, 0, 0, 400, 50);
  g_BarColour = COLORREF(wcstoul(a[0], nullptr, 16));
  HWND bar = g_Bar = Painted(g_Foreground, g_BarColour, 0, 50, 400, 200);
  ShowWindow(g_Foreground, SW_SHOW);
  bool front = BringToFront(g_Foreground);
  UpdateWindow(g_Foreground);
  bool drawn = PumpUntil([&] { return DrawnIn(bar, g_BarColour); });
  HWND next = GetWindow(GetWindow(g_Foreground, GW_CHILD), GW_HWNDNEXT);
  Say(std::string("feishu bar=") + (next == bar ? "1" : "0") +
      " foreground=" + (front ? "1" : "0") + (drawn ? "" : " drawn=0"));
  return 1;
}

int OpPointAt(wchar_t** a) {
  HWND window = NewWindow(a[0], WS_EX_TOPMOST, 600, 400, 200, 200);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  PumpUntil([&] { return Over({700, 500}, window); });
  SetCursorPos(700, 500);
  POINT p;
  GetCursorPos(&p);
  Say(std::string("pointat over=") + (WindowFromPoint(p) == window ? "1" : "0"));
  return 1;
}

// --- aDrive's main window ------------------------------------------------------

COLORREF g_Paint = 0;

LRESULT CALLBACK ChromeMainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    HBRUSH brush = CreateSolidBrush(g_Paint);
    FillRect(dc, &ps.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(window, &ps);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

int OpChrome(wchar_t** a) {
  g_Paint = COLORREF(wcstoul(a[0], nullptr, 16));
  static HWND main = nullptr;
  if (!main) {
    PlainClass(L"Chrome_WidgetWin_1", ChromeMainProc);
    main = CreateWindowExW(WS_EX_TOPMOST, L"Chrome_WidgetWin_1", L"aDrive", WS_POPUP, 100, 100, 300, 200, nullptr,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(main, SW_SHOWNOACTIVATE);
  }
  InvalidateRect(main, nullptr, TRUE);
  UpdateWindow(main);
  PumpUntil([&] { return DrawnIn(main, g_Paint); });
  const BYTE* code = reinterpret_cast<const BYTE*>(&ChromeMainProc);
  bool before = *code == 0xE9;
  SetLastError(kSentinel);
  HWND legacy = CreateWindowExW(0, L"Static", L"Chrome Legacy Window", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, main,
                                nullptr, nullptr, nullptr);
  DWORD error = GetLastError();
  bool after = *code == 0xE9;
  SetCursorPos(250, 200);
  SendMessageW(main, WM_LBUTTONUP, 0, MAKELPARAM(150, 100));
  HDC screen = GetDC(nullptr);
  COLORREF seen = GetPixel(screen, 250, 200);
  ReleaseDC(nullptr, screen);
  Say(std::string("chrome created=") + (legacy ? "1" : "0") + " error=" + std::to_string(error) +
      " hooked=" + (!before && after ? "1" : before ? "before" : "0") + " pixel=" + Hex(seen));
  return 1;
}

// --- drag and drop ---------------------------------------------------------------

// The names of a drop list, read as a client reads them.
std::vector<std::wstring> ReadNames(HDROP drop) {
  std::vector<std::wstring> names;
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    wchar_t name[MAX_PATH] = {};
    DragQueryFileW(drop, i, name, MAX_PATH);
    names.push_back(name);
  }
  return names;
}

// A wide file list that lies about itself (see cliplie); an honest one for
// any other kind.
HGLOBAL LyingDropList(const std::wstring& kind, const std::vector<std::wstring>& files) {
  std::wstring names;
  for (const std::wstring& f : files) names += f + L'\0';
  DROPFILES header = {};
  header.pFiles = sizeof header;
  header.fWide = TRUE;
  if (kind == L"header" && names.size() > 2) {
    // The first two characters are the wide flag.
    header.pFiles = offsetof(DROPFILES, fWide);
    header.fWide = BOOL(DWORD(names[0]) | DWORD(names[1]) << 16);
    names.erase(0, 2);
  }
  if (kind != L"noend") names += L'\0';
  const size_t bytes = sizeof header + names.size() * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (!memory) return nullptr;
  BYTE* at = static_cast<BYTE*>(GlobalLock(memory));
  memcpy(at, &header, sizeof header);
  memcpy(at + sizeof header, names.data(), names.size() * sizeof(wchar_t));
  GlobalUnlock(memory);
  return memory;
}

// --- the formats that carry files besides the drop list ------------------------

CLIPFORMAT Format(const wchar_t* name) { return CLIPFORMAT(RegisterClipboardFormatW(name)); }

HGLOBAL GlobalBytes(const void* bytes, size_t size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size ? size : 1);
  if (memory && size) {
    memcpy(GlobalLock(memory), bytes, size);
    GlobalUnlock(memory);
  }
  return memory;
}

HGLOBAL GlobalAnsi(const std::wstring& text) {
  std::string bytes(text.size() * 2 + 1, '\0');
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &bytes[0], int(bytes.size()), nullptr, nullptr);
  return GlobalBytes(bytes.data(), n > 0 ? size_t(n) : 1);
}

// A CIDA of the files: the desktop as parent, each file's absolute list.
HGLOBAL GlobalIdList(const std::vector<std::wstring>& files) {
  std::vector<std::vector<BYTE>> lists;
  for (const std::wstring& f : files) {
    PIDLIST_ABSOLUTE pidl = nullptr;
    if (FAILED(SHParseDisplayName(f.c_str(), nullptr, &pidl, 0, nullptr)) || !pidl) continue;
    const BYTE* at = reinterpret_cast<const BYTE*>(pidl);
    lists.emplace_back(at, at + ILGetSize(pidl));
    CoTaskMemFree(pidl);
  }
  const UINT count = UINT(lists.size());
  std::vector<BYTE> out(sizeof(UINT) * (count + 2) + 2, 0);
  memcpy(out.data(), &count, sizeof count);
  UINT offset = UINT(out.size() - 2);  // the desktop: an empty list
  memcpy(out.data() + sizeof(UINT), &offset, sizeof offset);
  for (UINT i = 0; i < count; ++i) {
    offset = UINT(out.size());
    memcpy(out.data() + sizeof(UINT) * (i + 2), &offset, sizeof offset);
    out.insert(out.end(), lists[i].begin(), lists[i].end());
  }
  return GlobalBytes(out.data(), out.size());
}

std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The descriptor of the files; `renamed`: each named "stream-N.txt" (its
// content names the file it is read from).
HGLOBAL GlobalDescriptor(const std::vector<std::wstring>& files, bool renamed = false) {
  std::vector<BYTE> out(sizeof(UINT) + files.size() * sizeof(FILEDESCRIPTORW), 0);
  const UINT count = UINT(files.size());
  memcpy(out.data(), &count, sizeof count);
  for (UINT i = 0; i < count; ++i) {
    FILEDESCRIPTORW d = {};
    const std::wstring name = renamed ? L"stream-" + std::to_wstring(i) + L".txt" : BaseName(files[i]);
    wcsncpy(d.cFileName, name.c_str(), MAX_PATH - 1);
    memcpy(out.data() + sizeof(UINT) + i * sizeof d, &d, sizeof d);
  }
  return GlobalBytes(out.data(), out.size());
}

// The content the sender gives for a virtual file it holds in memory.
std::string MemoryContent(const std::wstring& file) { return "content-of-" + Narrow(BaseName(file)); }

// The formats a sender can put besides (or instead of) the drop list:
// hdrop, fnw (FileNameW), fn (FileName), idl (Shell IDList Array), vfd
// (virtual files, contents in memory), vfs (virtual files named
// "stream-N.txt", contents as streams on the files).
struct Kinds {
  bool hdrop = true, fnw = false, fn = false, idl = false, vfd = false, vfs = false;
  static Kinds Parse(const std::vector<std::wstring>& options) {
    Kinds k;
    for (const std::wstring& o : options) {
      if (o.compare(0, 4, L"fmt=") != 0) continue;
      k.hdrop = false;
      for (const std::wstring& f : Split(o.substr(4), L'+')) {
        k.hdrop |= f == L"hdrop";
        k.fnw |= f == L"fnw";
        k.fn |= f == L"fn";
        k.idl |= f == L"idl";
        k.vfd |= f == L"vfd";
        k.vfs |= f == L"vfs";
      }
    }
    return k;
  }
  bool Virtual() const { return vfd || vfs; }
};

// Forwards the asynchronous-extraction interface and answers the others
// with its owner, as a sender's own object does.
struct AsyncTearOff : IDataObjectAsyncCapability {
  IDataObject* owner = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IDataObjectAsyncCapability)) {
      *out = this;
      return S_OK;
    }
    return owner->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetAsyncMode(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetAsyncMode(BOOL* async) override {
    *async = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE StartOperation(IBindCtx*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE InOperation(BOOL* in) override {
    *in = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EndOperation(HRESULT, IBindCtx*, DWORD) override { return S_OK; }
};

struct DataObject : IDataObject {
  std::vector<std::wstring> files;
  bool hasFiles = true;
  bool switches = false;  // later reads of each file format give files[1..]
  bool async = false;     // it offers IDataObjectAsyncCapability
  Kinds kinds;
  std::wstring lie;       // a lying file list of this kind
  int reads[8] = {};
  AsyncTearOff tearOff;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) ? this : nullptr;
    if (async && IsEqualIID(iid, IID_IDataObjectAsyncCapability)) {
      tearOff.owner = this;
      *out = &tearOff;
    }
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // The files the read of format `kind` gives.
  std::vector<std::wstring> Files(int kind) {
    if (!switches || files.empty()) return files;
    if (reads[kind]++ == 0) return {files[0]};
    return std::vector<std::wstring>(files.begin() + 1, files.end());
  }
  std::vector<FORMATETC> Formats() const {
    std::vector<FORMATETC> out;
    auto add = [&](CLIPFORMAT cf, DWORD tymed) { out.push_back(FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, tymed}); };
    if (hasFiles && kinds.hdrop) add(CF_HDROP, TYMED_HGLOBAL);
    if (hasFiles && kinds.fnw) add(Format(CFSTR_FILENAMEW), TYMED_HGLOBAL);
    if (hasFiles && kinds.fn) add(Format(L"FileName"), TYMED_HGLOBAL);
    if (hasFiles && kinds.idl) add(Format(CFSTR_SHELLIDLIST), TYMED_HGLOBAL);
    if (hasFiles && kinds.Virtual()) {
      add(Format(CFSTR_FILEDESCRIPTORW), TYMED_HGLOBAL);
      add(Format(CFSTR_FILECONTENTS), kinds.vfs ? TYMED_ISTREAM : TYMED_HGLOBAL);
    }
    add(CF_UNICODETEXT, TYMED_HGLOBAL);
    return out;
  }
  HRESULT Contents(LONG index, DWORD tymed, STGMEDIUM* medium) {
    std::vector<std::wstring> now = Files(7);
    if (index < 0 || size_t(index) >= now.size()) return DV_E_LINDEX;
    if (kinds.vfs && (tymed & TYMED_ISTREAM)) {
      medium->tymed = TYMED_ISTREAM;
      return SHCreateStreamOnFileEx(now[index].c_str(), STGM_READ | STGM_SHARE_DENY_NONE, 0, FALSE, nullptr,
                                    &medium->pstm);
    }
    if (!(tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    std::string content = MemoryContent(now[index]);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = GlobalBytes(content.data(), content.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    medium->pUnkForRelease = nullptr;
    const CLIPFORMAT cf = format->cfFormat;
    if (hasFiles && kinds.Virtual() && cf == Format(CFSTR_FILECONTENTS)) return Contents(format->lindex, format->tymed, medium);
    if (!(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    medium->tymed = TYMED_HGLOBAL;
    if (cf == CF_UNICODETEXT) medium->hGlobal = GlobalText(L"dlp text");
    else if (!hasFiles) return DV_E_FORMATETC;
    else if (cf == CF_HDROP && kinds.hdrop) medium->hGlobal = FileList();
    else if (cf == Format(CFSTR_FILENAMEW) && kinds.fnw) medium->hGlobal = GlobalText(Files(1).at(0).c_str());
    else if (cf == Format(L"FileName") && kinds.fn) medium->hGlobal = GlobalAnsi(Files(2).at(0));
    else if (cf == Format(CFSTR_SHELLIDLIST) && kinds.idl) medium->hGlobal = GlobalIdList(Files(3));
    else if (cf == Format(CFSTR_FILEDESCRIPTORW) && kinds.Virtual()) medium->hGlobal = GlobalDescriptor(Files(4), kinds.vfs);
    else return DV_E_FORMATETC;
    return S_OK;
  }
  HGLOBAL FileList() {
    if (!lie.empty()) return LyingDropList(lie, files);
    return GlobalDropList(Files(0));
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    for (const FORMATETC& f : Formats())
      if (f.cfFormat == format->cfFormat) return S_OK;
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    *out = nullptr;
    if (direction != DATADIR_GET) return E_NOTIMPL;
    std::vector<FORMATETC> formats = Formats();
    return SHCreateStdEnumFmtEtc(UINT(formats.size()), formats.data(), out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
};

// The file-system paths of a CIDA's items, as a client resolves them.
void AddIdListPaths(const BYTE* p, std::vector<std::wstring>& out) {
  const CIDA* cida = reinterpret_cast<const CIDA*>(p);
  for (UINT i = 0; i < cida->cidl; ++i) {
    PIDLIST_ABSOLUTE joined = ILCombine(reinterpret_cast<PCIDLIST_ABSOLUTE>(p + cida->aoffset[0]),
                                        reinterpret_cast<PCUIDLIST_RELATIVE>(p + cida->aoffset[i + 1]));
    wchar_t path[MAX_PATH] = {};
    if (joined && SHGetPathFromIDListW(joined, path)) out.push_back(path);
    CoTaskMemFree(joined);
  }
}

// What a data object's other file formats hand a client, as a client reads
// them: the names of FileNameW, FileName and the identifier list, the
// descriptor's names and each virtual file's content.
std::vector<std::wstring> OtherFormats(IDataObject* data) {
  std::vector<std::wstring> out;
  auto read = [&](CLIPFORMAT cf, LONG index, DWORD tymed, auto use) {
    FORMATETC format = {cf, nullptr, DVASPECT_CONTENT, index, tymed};
    STGMEDIUM medium = {};
    if (!data || data->GetData(&format, &medium) != S_OK) return;
    if (medium.tymed == TYMED_ISTREAM) {
      char bytes[256] = {};
      ULONG got = 0;
      medium.pstm->Read(bytes, sizeof bytes - 1, &got);
      std::string text(bytes, got);
      out.push_back(std::wstring(text.begin(), text.end()));
    } else if (medium.tymed == TYMED_HGLOBAL) {
      if (const BYTE* p = static_cast<const BYTE*>(GlobalLock(medium.hGlobal))) {
        use(p, GlobalSize(medium.hGlobal));
        GlobalUnlock(medium.hGlobal);
      }
    }
    ReleaseStgMedium(&medium);
  };
  read(Format(CFSTR_FILENAMEW), -1, TYMED_HGLOBAL, [&](const BYTE* p, SIZE_T) { out.push_back(reinterpret_cast<const wchar_t*>(p)); });
  read(Format(L"FileName"), -1, TYMED_HGLOBAL, [&](const BYTE* p, SIZE_T) {
    std::string a(reinterpret_cast<const char*>(p));
    out.push_back(std::wstring(a.begin(), a.end()));
  });
  read(Format(CFSTR_SHELLIDLIST), -1, TYMED_HGLOBAL, [&](const BYTE* p, SIZE_T) { AddIdListPaths(p, out); });
  UINT files = 0;
  read(Format(CFSTR_FILEDESCRIPTORW), -1, TYMED_HGLOBAL, [&](const BYTE* p, SIZE_T) {
    const FILEGROUPDESCRIPTORW* group = reinterpret_cast<const FILEGROUPDESCRIPTORW*>(p);
    files = group->cItems;
    for (UINT i = 0; i < files; ++i) out.push_back(group->fgd[i].cFileName);
  });
  for (UINT i = 0; i < files; ++i) {
    read(Format(CFSTR_FILECONTENTS), LONG(i), TYMED_HGLOBAL | TYMED_ISTREAM, [&](const BYTE* p, SIZE_T size) {
      std::string text(reinterpret_cast<const char*>(p), size);
      out.push_back(std::wstring(text.begin(), text.end()));
    });
  }
  return out;
}

// The text a data object serves, empty when it serves none.
std::wstring TextOf(IDataObject* data) {
  std::wstring text;
  FORMATETC format = {CF_UNICODETEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium = {};
  if (data && data->GetData(&format, &medium) == S_OK) {
    if (const wchar_t* p = static_cast<const wchar_t*>(GlobalLock(medium.hGlobal))) {
      text = p;
      GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
  }
  return text;
}

struct DropTarget : IDropTarget {
  std::vector<std::string> calls;
  std::vector<std::wstring> names, others;
  IDataObject* dropped = nullptr;
  IDataObject* kept = nullptr;  // DragEnter's object
  std::wstring droppedText;
  bool late = false;
  bool keep = false;  // read the object DragEnter got, not Drop's
  bool qi = false;    // read it through its IDataObjectAsyncCapability and back
  std::string qiSeen = "-";
  void Note(const char* call) {
    if (calls.empty() || calls.back() != call) calls.push_back(call);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropTarget)) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    Note("DragEnter");
    if (keep && data) {
      data->AddRef();
      kept = data;
    }
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    Note("DragOver");
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    Note("DragLeave");
    return S_OK;
  }
  // The object the client reads: Drop's, DragEnter's, or the one reached
  // through the asynchronous-extraction interface (one reference).
  IDataObject* Source(IDataObject* data) {
    IDataObject* source = keep ? kept : data;
    if (source) source->AddRef();
    if (!qi || !source) return source;
    IDataObjectAsyncCapability* async = nullptr;
    IDataObject* back = nullptr;
    if (source->QueryInterface(IID_IDataObjectAsyncCapability, reinterpret_cast<void**>(&async)) != S_OK || !async) {
      qiSeen = "none";
      return source;
    }
    qiSeen = async->QueryInterface(IID_IDataObject, reinterpret_cast<void**>(&back)) == S_OK && back ? "back" : "dead";
    async->Release();
    if (!back) return source;
    source->Release();
    return back;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    Note("Drop");
    dropped = data;
    droppedText = TextOf(data);
    if (late) Sleep(3100);
    IDataObject* source = Source(data);
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (source && source->GetData(&format, &medium) == S_OK) {
      names = ReadNames(static_cast<HDROP>(medium.hGlobal));
      ReleaseStgMedium(&medium);
    }
    others = OtherFormats(source);
    if (source) source->Release();
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
};

struct DropSource : IDropSource {
  int polls = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDropSource)) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  // A few moves over the target, then the button goes up.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL, DWORD) override { return ++polls > 3 ? DRAGDROP_S_DROP : S_OK; }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

int OpDrop(wchar_t** a) {
  std::vector<std::wstring> options = Split(a[0], L',');
  static HWND window = nullptr;
  static DropTarget target;
  if (!window) {
    window = NewWindow(L"dlp_ui drop", WS_EX_TOPMOST, 600, 100, 200, 200);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    SetLastError(kSentinel);
    HRESULT hr = RegisterDragDrop(window, &target);
    Say("register result=" + Hex(ULONG(hr)) + " error=" + std::to_string(GetLastError()));
  }
  target.calls.clear();
  target.names.clear();
  target.others.clear();
  target.dropped = nullptr;
  target.kept = nullptr;
  target.qiSeen = "-";
  target.late = HasOption(options, L"late");
  target.keep = HasOption(options, L"keep");
  target.qi = HasOption(options, L"qi");
  DataObject data;
  data.files = Split(a[1]);
  data.hasFiles = !HasOption(options, L"text");
  data.switches = HasOption(options, L"switch");
  data.async = target.qi;
  data.kinds = Kinds::Parse(options);
  data.lie = OptionValue(options, L"lie");
  DropSource source;
  PumpUntil([&] { return Over({700, 200}, window); });
  SetCursorPos(700, 200);
  DWORD effect = 0;
  SetLastError(kSentinel);
  HRESULT hr = DoDragDrop(&data, &source, DROPEFFECT_COPY, &effect);
  DWORD error = GetLastError();
  std::string calls;
  for (const std::string& c : target.calls) calls += (calls.empty() ? "" : ",") + c;
  Say("drop result=" + Hex(ULONG(hr)) + " effect=" + std::to_string(effect) + " calls=" + calls + " same=" +
      // The object the client got serves what was dropped (it may stand in
      // for the dropped one).
      (!target.dropped ? "-" : target.droppedText == TextOf(&data) ? "1" : "0") + " error=" + std::to_string(error) +
      " names=" + Joined(target.names));
  // The other file formats, as the client read them (when any).
  if (!target.others.empty() || target.qiSeen != "-")
    Say("dropfmt qi=" + target.qiSeen + " names=" + Joined(target.others));
  if (target.kept) target.kept->Release();
  target.kept = nullptr;
  return 2;
}

int OpDragQuery(wchar_t** a) {
  HGLOBAL list = GlobalDropList(Split(a[0]));
  HDROP drop = static_cast<HDROP>(list);
  SetLastError(kSentinel);
  UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  std::string line = "dragquery count=" + std::to_string(count) + " error=" + std::to_string(GetLastError());
  std::string results, errors;
  std::vector<std::wstring> names;
  for (UINT i = 0; i < count; ++i) {
    wchar_t name[MAX_PATH];
    wmemset(name, L'#', MAX_PATH);
    SetLastError(kSentinel);
    UINT n = DragQueryFileW(drop, i, name, MAX_PATH);
    name[MAX_PATH - 1] = 0;
    results += (i ? "," : "") + std::to_string(n);
    errors += (i ? "," : "") + std::to_string(GetLastError());
    names.push_back(name);
  }
  Say(line + " results=" + results + " errors=" + errors + " names=" + Joined(names));
  GlobalFree(list);
  return 1;
}

// --- the clipboard ---------------------------------------------------------------

typedef std::vector<std::pair<UINT, HGLOBAL>> ClipFormats;

int PutOnClipboard(const ClipFormats& formats) {
  DWORD before = GetClipboardSequenceNumber();
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    ok = OpenClipboard(nullptr);
    if (!ok) Sleep(20);
  }
  if (ok) {
    EmptyClipboard();
    for (const auto& f : formats)
      if (f.second) SetClipboardData(f.first, f.second);
    SetClipboardData(CF_UNICODETEXT, GlobalText(L"dlp text"));
    CloseClipboard();
  } else {
    for (const auto& f : formats)
      if (f.second) GlobalFree(f.second);
  }
  Say(std::string("clip set=") + (ok ? "1" : "0") + " changed=" + (GetClipboardSequenceNumber() != before ? "1" : "0"));
  return 1;
}

int OpClip(wchar_t** a) {
  std::vector<std::wstring> files = Split(a[0]);
  if (files.empty()) return PutOnClipboard({});
  return PutOnClipboard({{CF_HDROP, GlobalDropList(files)}});
}

// The files in the formats KINDS ("hdrop+fnw+fn+idl+vfd"; the clipboard
// holds the content of the first virtual file only).
int OpClipFormats(wchar_t** a) {
  Kinds k = Kinds::Parse({L"fmt=" + std::wstring(a[0])});
  std::vector<std::wstring> files = Split(a[1]);
  ClipFormats formats;
  if (k.hdrop) formats.push_back({CF_HDROP, GlobalDropList(files)});
  if (k.fnw) formats.push_back({Format(CFSTR_FILENAMEW), GlobalText(files.at(0).c_str())});
  if (k.fn) formats.push_back({Format(L"FileName"), GlobalAnsi(files.at(0))});
  if (k.idl) formats.push_back({Format(CFSTR_SHELLIDLIST), GlobalIdList(files)});
  if (k.vfd) {
    std::string content = MemoryContent(files.at(0));
    formats.push_back({Format(CFSTR_FILEDESCRIPTORW), GlobalDescriptor(files)});
    formats.push_back({Format(CFSTR_FILECONTENTS), GlobalBytes(content.data(), content.size())});
  }
  PutOnClipboard(formats);
  return 2;
}

int OpClipLie(wchar_t** a) {
  PutOnClipboard({{CF_HDROP, LyingDropList(a[0], Split(a[1]))}});
  return 2;
}

// A sender's data object on the OLE clipboard (OPTIONS as for drop: fmt=,
// switch).
int OpOleSet(wchar_t** a) {
  static DataObject data;
  std::vector<std::wstring> options = Split(a[0], L',');
  data.files = Split(a[1]);
  data.switches = HasOption(options, L"switch");
  data.kinds = Kinds::Parse(options);
  memset(data.reads, 0, sizeof data.reads);
  HRESULT hr = OleSetClipboard(&data);
  Say("oleset result=" + Hex(ULONG(hr)));
  return 2;
}

// The other file formats as a client reads them from the open clipboard.
std::vector<std::wstring> ClipboardOthers() {
  std::vector<std::wstring> out;
  auto text = [&](const wchar_t* name, bool wide) {
    HANDLE h = GetClipboardData(Format(name));
    const void* p = h ? GlobalLock(h) : nullptr;
    if (!p) return;
    if (wide) out.push_back(static_cast<const wchar_t*>(p));
    else {
      std::string bytes(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), GlobalSize(h)));
      out.push_back(std::wstring(bytes.begin(), bytes.end()));
    }
    GlobalUnlock(h);
  };
  text(CFSTR_FILENAMEW, true);
  text(L"FileName", false);
  if (HANDLE h = GetClipboardData(Format(CFSTR_SHELLIDLIST))) {
    if (const BYTE* p = static_cast<const BYTE*>(GlobalLock(h))) {
      AddIdListPaths(p, out);
      GlobalUnlock(h);
    }
  }
  if (HANDLE h = GetClipboardData(Format(CFSTR_FILEDESCRIPTORW))) {
    if (const FILEGROUPDESCRIPTORW* g = static_cast<const FILEGROUPDESCRIPTORW*>(GlobalLock(h))) {
      for (UINT i = 0; i < g->cItems; ++i) out.push_back(g->fgd[i].cFileName);
      GlobalUnlock(h);
    }
  }
  if (HANDLE h = GetClipboardData(Format(CFSTR_FILECONTENTS))) {
    if (const char* p = static_cast<const char*>(GlobalLock(h))) {
      std::string bytes(p, GlobalSize(h));
      out.push_back(std::wstring(bytes.begin(), bytes.end()));
      GlobalUnlock(h);
    }
  }
  return out;
}

int OpReadClip(wchar_t**) {
  if (!OpenClipboard(nullptr)) {
    Say("readclip open=0");
    return 0;
  }
  SetLastError(kSentinel);
  HANDLE text = GetClipboardData(CF_UNICODETEXT);
  DWORD textError = GetLastError();
  SetLastError(kSentinel);
  HANDLE files = GetClipboardData(CF_HDROP);
  DWORD filesError = GetLastError();
  std::string names = files ? Joined(ReadNames(static_cast<HDROP>(files))) : "";
  std::vector<std::wstring> others = ClipboardOthers();
  CloseClipboard();
  Say(std::string("readclip text=") + (text ? "1" : "0") + " error=" + std::to_string(textError) +
      " files=" + (files ? "1" : "0") + " error=" + std::to_string(filesError) + " names=" + names);
  if (!others.empty()) Say("readclipfmt names=" + Joined(others));
  return 0;
}

int OpOleClip(wchar_t**) {
  IDataObject* data = reinterpret_cast<IDataObject*>(1);
  SetLastError(kSentinel);
  HRESULT hr = OleGetClipboard(&data);
  DWORD error = GetLastError();
  std::string names;
  std::vector<std::wstring> others;
  if (SUCCEEDED(hr) && data) {
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (data->GetData(&format, &medium) == S_OK) {
      names = Joined(ReadNames(static_cast<HDROP>(medium.hGlobal)));
      ReleaseStgMedium(&medium);
    }
    others = OtherFormats(data);
  }
  Say("oleclip result=" + Hex(ULONG(hr)) + " object=" + (data ? "1" : "0") + " error=" + std::to_string(error) +
      " names=" + names);
  if (!others.empty()) Say("oleclipfmt names=" + Joined(others));
  if (SUCCEEDED(hr) && data) data->Release();
  return 0;
}

// --- drop targets that cannot be read ---------------------------------------------

int OpBadTargets(wchar_t**) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  // A page that can be reserved but not read, and a table whose seventh
  // entry lies on it.
  BYTE* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE, PAGE_NOACCESS));
  VirtualAlloc(pages, si.dwPageSize, MEM_COMMIT, PAGE_READWRITE);
  void** shortTable = reinterpret_cast<void**>(pages + si.dwPageSize - 4 * sizeof(void*));
  for (int i = 0; i < 4; ++i) shortTable[i] = reinterpret_cast<void*>(&PlainProc);
  void* unreadable = pages + si.dwPageSize;
  void* objects[][1] = {{unreadable}, {reinterpret_cast<void*>(0x10)}, {shortTable}};
  std::string line = "badtargets";
  HWND none = reinterpret_cast<HWND>(0x1234);
  for (auto& object : objects) {
    SetLastError(kSentinel);
    HRESULT hr = RegisterDragDrop(none, reinterpret_cast<IDropTarget*>(object));
    line += " " + Hex(ULONG(hr)) + "/" + std::to_string(GetLastError());
  }
  SetLastError(kSentinel);
  HRESULT hr = RegisterDragDrop(none, reinterpret_cast<IDropTarget*>(unreadable));
  line += " direct=" + Hex(ULONG(hr)) + "/" + std::to_string(GetLastError());
  Say(line);
  return 0;
}

int OpMainFrame(wchar_t** a) {
  HMODULE module = LoadLibraryW(a[0]);
  g_Nest = module ? reinterpret_cast<Nest_t>(reinterpret_cast<void*>(GetProcAddress(module, "MainFrameNest"))) : nullptr;
  g_NestDepth = _wtoi(a[1]);
  Say(std::string("mainframe loaded=") + (g_Nest ? "1" : "0"));
  return 2;
}

int OpSleep(wchar_t** a) {
  Sleep(DWORD(_wtoi(a[0])));
  return 1;
}

using testsupport::Operation;
const Operation kOperations[] = {
    {L"open", 2, OpOpen}, {L"opena", 2, OpOpenA},         {L"pick", 2, OpPick},           {L"browse", 1, OpBrowse},
    {L"select", 1, OpSelect},     {L"box", 2, OpBox},             {L"mainframe", 2, OpMainFrame},
    {L"window", 1, OpWindow},     {L"foreground", 1, OpForeground}, {L"pointat", 1, OpPointAt},
    {L"feishu", 1, OpFeishu},
    {L"chrome", 1, OpChrome},     {L"drop", 2, OpDrop},           {L"dragquery", 1, OpDragQuery},
    {L"clip", 1, OpClip},         {L"cliplie", 2, OpClipLie},     {L"clipfmt", 2, OpClipFormats}, {L"oleset", 2, OpOleSet},         {L"readclip", 0, OpReadClip},   {L"oleclip", 0, OpOleClip},
    {L"badtargets", 0, OpBadTargets}, {L"sleep", 1, OpSleep},
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  OleInitialize(nullptr);
  return testsupport::RunOperations(kOperations, argc, argv, "dlp_ui");
}
