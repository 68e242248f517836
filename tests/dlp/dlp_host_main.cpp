// A messenger or file-sharing client for the outbound-file tests. Copied
// under a client's file name (QQ.exe, aDrive.exe, WeiyunApp.exe ...) and
// started through the injector, or loading the module itself with "init".
// It imports no shell, OLE, dialog or window module: every function it
// calls is looked up at run time, so the module's own loads of those
// modules are what is seen.
//
//   dlp_host.exe OP ARGS... [, OP ARGS...]
//
//   init DLL            LoadLibraryW(DLL) and its InitMonitor (for runs
//                       without the injector)
//   break MODULE FUNC   writes a "ret" over the export's entry, so that no
//                       detour can be attached to it (before init)
//   hooks               "row N MODULE!FUNCTION=1" for each of the twelve hooked
//                       functions whose entry now jumps elsewhere (0 when
//                       not); the three COM methods are taken from an instance
//                       of the file-open dialog made through comdlg32.dll
//   calls               calls each of the ten functions in ways that fail (or
//                       succeed) without showing anything; prints
//                       "NAME result=R error=E" with the last-error value
//                       exactly as the call left it
//   dialogs             opens GetOpenFileNameW and SHBrowseForFolderW and
//                       cancels each from a second thread
//   events MS           "events update=U stop=S": whether the two named DLP
//                       events of this process exist (waits up to MS for both)
//   engine              "engine loaded=L": whether drelkmon64.dll is loaded
//   spawn               starts this program again as its child, with the
//                       command-line arguments of DLP_CHILD_ARGS and the
//                       operations DLP_CHILD_OPS (as DLP_HOST_OPS, below),
//                       its output into this one's; waits for it and prints
//                       "spawn exit=N"
//   sleep MS
//
// Arguments that begin with "--" are skipped (a child process's switches).
// When the environment variable DLP_HOST_OPS is set, the operations come
// from it instead, their words separated by "|", and the command line is
// left entirely to the client's own switches (WeiyunApp's shell-menu list
// must end the command line).
#include <windows.h>
#include <commdlg.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "common/operations.h"

namespace {

template <typename T>
T Lookup(const wchar_t* module, const char* name) {
  HMODULE m = LoadLibraryW(module);
  return m ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

void Print(const char* name, unsigned long long result, DWORD error) {
  printf("%s result=%llu error=%lu\n", name, result, error);
  fflush(stdout);
}

const CLSID kClsidFileOpenDialog = {0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
const IID kIidFileDialog = {0x42F85136, 0xDB7E, 0x439C, {0x85, 0xF1, 0xE4, 0x07, 0x5D, 0x13, 0x5F, 0xC8}};
const IID kIidFileOpenDialog = {0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
const IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidFileDialogEvents = {0x973510DB, 0x7D7F, 0x452B, {0x89, 0x75, 0x74, 0xA8, 0x58, 0x28, 0xD3, 0x54}};

// An instance of the file-open dialog class through comdlg32.dll's class
// object (independent of what the registry names as its server).
IUnknown* NewFileDialog(const IID& iid) {
  typedef HRESULT(STDAPICALLTYPE * GetClassObject_t)(REFCLSID, REFIID, void**);
  auto get = Lookup<GetClassObject_t>(L"comdlg32.dll", "DllGetClassObject");
  IClassFactory* factory = nullptr;
  if (!get || FAILED(get(kClsidFileOpenDialog, kIidClassFactory, reinterpret_cast<void**>(&factory)))) return nullptr;
  IUnknown* instance = nullptr;
  factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&instance));
  factory->Release();
  return instance;
}

void* Method(IUnknown* object, size_t index) { return object ? (*reinterpret_cast<void***>(object))[index] : nullptr; }

bool Jumps(const void* code) { return code && *static_cast<const unsigned char*>(code) == 0xE9; }

int OpInit(wchar_t** a) {
  HMODULE dll = LoadLibraryW(a[0]);
  typedef uint32_t (*InitMonitor_t)();
  auto init = dll ? reinterpret_cast<InitMonitor_t>(reinterpret_cast<void*>(GetProcAddress(dll, "InitMonitor")))
                  : nullptr;
  printf("init=%u\n", init ? init() : 0u);
  fflush(stdout);
  return 1;
}

int OpBreak(wchar_t** a) {
  char name[128];
  WideCharToMultiByte(CP_ACP, 0, a[1], -1, name, sizeof name, nullptr, nullptr);
  auto code = Lookup<unsigned char*>(a[0], name);
  DWORD old = 0;
  bool ok = code && VirtualProtect(code, 1, PAGE_EXECUTE_READWRITE, &old);
  if (ok) {
    *code = 0xC3;
    VirtualProtect(code, 1, old, &old);
    FlushInstructionCache(GetCurrentProcess(), code, 1);
  }
  printf("break=%d\n", ok ? 1 : 0);
  fflush(stdout);
  return 2;
}

int OpHooks(wchar_t**) {
  static const struct {
    const wchar_t* module;
    const char* function;
  } rows[] = {
      {L"ole32.dll", "RegisterDragDrop"}, {L"shell32.dll", "DragQueryFileW"}, {L"ole32.dll", "OleGetClipboard"},
      {L"user32.dll", "GetClipboardData"}, {L"comdlg32.dll", "GetOpenFileNameW"}, {nullptr, "IFileDialog::Advise"},
      {L"shell32.dll", "SHBrowseForFolderW"}, {L"user32.dll", "ShowWindow"},
      {nullptr, "IFileOpenDialog::GetResults"}, {L"user32.dll", "CreateWindowExW"},
      {L"comdlg32.dll", "GetOpenFileNameA"}, {nullptr, "IFileDialog::GetResult"},
  };
  IUnknown* dialog = NewFileDialog(kIidFileDialog);
  IUnknown* openDialog = NewFileDialog(kIidFileOpenDialog);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const void* code = nullptr;
    if (i == 5) code = Method(dialog, 7);
    else if (i == 8) code = Method(openDialog, 27);
    else if (i == 11) code = Method(dialog, 20);
    else {
      HMODULE m = GetModuleHandleW(rows[i].module);
      code = m ? reinterpret_cast<const void*>(GetProcAddress(m, rows[i].function)) : nullptr;
    }
    printf("row %zu %ls%s%s=%d\n", i, rows[i].module ? rows[i].module : L"", rows[i].module ? "!" : "",
           rows[i].function, Jumps(code) ? 1 : 0);
  }
  if (dialog) dialog->Release();
  if (openDialog) openDialog->Release();
  fflush(stdout);
  return 0;
}

// A minimal events object for Advise.
struct Events : IFileDialogEvents {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, kIidUnknown) || IsEqualIID(iid, kIidFileDialogEvents)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE OnFileOk(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFolderChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSelectionChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnTypeChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override {
    return S_OK;
  }
};

LRESULT CALLBACK PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

int OpCalls(wchar_t**) {
  constexpr DWORD kSentinel = 0xBEEF;
  auto registerDragDrop = Lookup<decltype(&RegisterDragDrop)>(L"ole32.dll", "RegisterDragDrop");
  auto dragQueryFile = Lookup<decltype(&DragQueryFileW)>(L"shell32.dll", "DragQueryFileW");
  auto oleGetClipboard = Lookup<decltype(&OleGetClipboard)>(L"ole32.dll", "OleGetClipboard");
  auto getClipboardData = Lookup<decltype(&GetClipboardData)>(L"user32.dll", "GetClipboardData");
  auto getOpenFileName = Lookup<decltype(&GetOpenFileNameW)>(L"comdlg32.dll", "GetOpenFileNameW");
  auto showWindow = Lookup<decltype(&ShowWindow)>(L"user32.dll", "ShowWindow");
  auto createWindow = Lookup<decltype(&CreateWindowExW)>(L"user32.dll", "CreateWindowExW");
  auto registerClass = Lookup<decltype(&RegisterClassW)>(L"user32.dll", "RegisterClassW");
  auto destroyWindow = Lookup<decltype(&DestroyWindow)>(L"user32.dll", "DestroyWindow");

  SetLastError(kSentinel);
  HRESULT hr = registerDragDrop(reinterpret_cast<HWND>(0x1234), nullptr);
  Print("RegisterDragDrop", ULONG(hr), GetLastError());
  SetLastError(kSentinel);
  UINT count = dragQueryFile(nullptr, 0xFFFFFFFF, nullptr, 0);
  Print("DragQueryFileW", count, GetLastError());
  SetLastError(kSentinel);
  hr = oleGetClipboard(nullptr);
  Print("OleGetClipboard(null)", ULONG(hr), GetLastError());
  IDataObject* data = nullptr;
  SetLastError(kSentinel);
  hr = oleGetClipboard(&data);
  Print("OleGetClipboard", ULONG(hr), GetLastError());
  if (data) data->Release();
  SetLastError(kSentinel);
  HANDLE clip = getClipboardData(CF_HDROP);
  Print("GetClipboardData", clip ? 1 : 0, GetLastError());
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = 3;
  SetLastError(kSentinel);
  BOOL ok = getOpenFileName(&ofn);
  Print("GetOpenFileNameW(bad size)", ok, GetLastError());

  IFileDialog* dialog = reinterpret_cast<IFileDialog*>(NewFileDialog(kIidFileDialog));
  if (dialog) {
    Events events;
    DWORD cookie = 0;
    SetLastError(kSentinel);
    hr = dialog->Advise(nullptr, &cookie);
    Print("Advise(null)", ULONG(hr), GetLastError());
    SetLastError(kSentinel);
    hr = dialog->Advise(&events, &cookie);
    Print("Advise", ULONG(hr) | (ULONGLONG(cookie) << 32), GetLastError());
    dialog->Unadvise(cookie);
    dialog->Release();
  }
  IFileOpenDialog* openDialog = reinterpret_cast<IFileOpenDialog*>(NewFileDialog(kIidFileOpenDialog));
  if (openDialog) {
    IShellItemArray* results = reinterpret_cast<IShellItemArray*>(1);
    SetLastError(kSentinel);
    hr = openDialog->GetResults(&results);
    Print("GetResults", ULONG(hr) | (results ? 1ull << 32 : 0), GetLastError());
    if (SUCCEEDED(hr) && results) results->Release();
    openDialog->Release();
  }

  SetLastError(kSentinel);
  ok = showWindow(reinterpret_cast<HWND>(0x1234), SW_SHOW);
  Print("ShowWindow(bad window)", ok, GetLastError());
  SetLastError(kSentinel);
  HWND none = createWindow(0, L"NoSuchClass_dlp_host", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  Print("CreateWindowExW(no class)", none ? 1 : 0, GetLastError());
  WNDCLASSW wc = {};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"dlp_host_plain";
  registerClass(&wc);
  SetLastError(kSentinel);
  HWND window = createWindow(0, wc.lpszClassName, L"Chrome Legacy Window", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
  Print("CreateWindowExW", window ? 1 : 0, GetLastError());
  if (window) {
    SetLastError(kSentinel);
    ok = showWindow(window, SW_HIDE);
    Print("ShowWindow", ok, GetLastError());
    destroyWindow(window);
  }
  return 0;
}

// Cancels the dialogs that the main thread opens, one after the other, for
// as long as it opens them: a first dialog in a new prefix on a busy machine
// can take far longer than usual to appear.
volatile LONG g_dialogsDone;
DWORD WINAPI Canceller(LPVOID mainThread) {
  auto enumWindows = Lookup<decltype(&EnumThreadWindows)>(L"user32.dll", "EnumThreadWindows");
  auto postMessage = Lookup<decltype(&PostMessageW)>(L"user32.dll", "PostMessageW");
  auto isVisible = Lookup<decltype(&IsWindowVisible)>(L"user32.dll", "IsWindowVisible");
  struct Ctx {
    decltype(isVisible) visible;
    decltype(postMessage) post;
  } ctx{isVisible, postMessage};
  while (!g_dialogsDone) {
    Sleep(50);
    enumWindows(
        static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainThread)),
        [](HWND w, LPARAM lp) -> BOOL {
          Ctx* c = reinterpret_cast<Ctx*>(lp);
          if (c->visible(w)) c->post(w, WM_COMMAND, IDCANCEL, 0);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&ctx));
  }
  return 0;
}

int OpDialogs(wchar_t**) {
  auto getOpenFileName = Lookup<decltype(&GetOpenFileNameW)>(L"comdlg32.dll", "GetOpenFileNameW");
  auto browse = Lookup<decltype(&SHBrowseForFolderW)>(L"shell32.dll", "SHBrowseForFolderW");
  auto extendedError = Lookup<decltype(&CommDlgExtendedError)>(L"comdlg32.dll", "CommDlgExtendedError");
  HANDLE canceller = CreateThread(nullptr, 0, Canceller, reinterpret_cast<LPVOID>(uintptr_t(GetCurrentThreadId())),
                                  0, nullptr);
  wchar_t file[MAX_PATH] = {};
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
  SetLastError(0xBEEF);
  BOOL ok = getOpenFileName(&ofn);
  DWORD error = GetLastError();
  Print("GetOpenFileNameW", ok | (ULONGLONG(extendedError()) << 32), error);
  BROWSEINFOW info = {};
  info.lpszTitle = L"dlp_host";
  info.ulFlags = BIF_RETURNONLYFSDIRS;
  SetLastError(0xBEEF);
  PIDLIST_ABSOLUTE chosen = browse(&info);
  Print("SHBrowseForFolderW", chosen ? 1 : 0, GetLastError());
  InterlockedExchange(&g_dialogsDone, 1);
  WaitForSingleObject(canceller, INFINITE);
  CloseHandle(canceller);
  return 0;
}

std::wstring OwnName() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = wcsrchr(path, L'\\') + 1;
  for (wchar_t& c : name)
    if (c >= L'a' && c <= L'z') c = wchar_t(c - 32);
  return name;
}

int OpEvents(wchar_t** a) {
  bool exists[2] = {};
  const wchar_t* kinds[2] = {L"UPDATE", L"STOP"};
  DWORD deadline = GetTickCount() + DWORD(_wtoi(a[0]));
  do {
    for (int i = 0; i < 2; ++i) {
      wchar_t name[400];
      swprintf(name, 400, L"Global\\QVornDLP%ls_%x_%ls", kinds[i], unsigned(GetCurrentProcessId()),
               OwnName().c_str());
      HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
      exists[i] = h != nullptr;
      if (h) CloseHandle(h);
    }
    if (exists[0] && exists[1]) break;
    Sleep(20);
  } while (int(deadline - GetTickCount()) > 0);
  printf("events update=%d stop=%d\n", exists[0], exists[1]);
  fflush(stdout);
  return 1;
}

int OpEngine(wchar_t**) {
  printf("engine loaded=%d\n", GetModuleHandleW(L"drelkmon64.dll") ? 1 : 0);
  fflush(stdout);
  return 0;
}

std::wstring Environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(name, &value[0], DWORD(value.size()));
  value.resize(n < value.size() ? n : 0);
  return value;
}

int OpSpawn(wchar_t**) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring ops = Environment(L"DLP_CHILD_OPS");
  SetEnvironmentVariableW(L"DLP_HOST_OPS", ops.empty() ? nullptr : ops.c_str());
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + Environment(L"DLP_CHILD_ARGS");
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  fflush(stdout);
  PROCESS_INFORMATION child = {};
  DWORD code = 0xFFFFFFFF;
  if (CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    if (WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(child.hProcess, &code);
    else TerminateProcess(child.hProcess, 1);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  printf("spawn exit=%ld\n", long(code));
  fflush(stdout);
  return 0;
}

int OpSleep(wchar_t** a) {
  Sleep(DWORD(_wtoi(a[0])));
  return 1;
}

using testsupport::Operation;
const Operation kOperations[] = {
    {L"init", 1, OpInit},     {L"break", 2, OpBreak},   {L"hooks", 0, OpHooks},         {L"calls", 0, OpCalls},
    {L"dialogs", 0, OpDialogs}, {L"events", 1, OpEvents}, {L"engine", 0, OpEngine},
    {L"sleep", 1, OpSleep},   {L"spawn", 0, OpSpawn},
};

// The words of DLP_HOST_OPS, as an argument vector (index 0 unused).
std::vector<wchar_t*> OpsFromEnvironment(std::wstring& storage) {
  std::vector<wchar_t*> words{nullptr};
  wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(L"DLP_HOST_OPS", value, 32768);
  if (n == 0 || n >= 32768) return words;
  storage.assign(value, n);
  storage.push_back(L'|');
  size_t start = 0;
  for (size_t i = 0; i < storage.size(); ++i) {
    if (storage[i] != L'|') continue;
    storage[i] = 0;
    words.push_back(&storage[start]);
    start = i + 1;
  }
  return words;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring storage;
  std::vector<wchar_t*> fromEnvironment = OpsFromEnvironment(storage);
  if (fromEnvironment.size() > 1) {
    argc = int(fromEnvironment.size());
    argv = fromEnvironment.data();
  }
  return testsupport::RunOperations(kOperations, argc, argv, "dlp_host");
}
