// No exception leaves the module. This program replaces operator new with
// one that fails on demand, and drives each kind of boundary — exports,
// window and thread procedures, detours — with the allocations of its work
// failing at each point in turn: the boundary must answer as it does when
// its work fails, and a detour must leave the host's call exactly as the
// real function made it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/failing_allocator.h"
#include "common/test_support.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "host/download_report.h"
#include "hook/file_api_mons.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "dll/startup.h"
#include "host/tray_ui.h"
#include "url/im_url.h"
#include "url/url_query.h"

namespace {

using testalloc::Sweep;

void Ignore(tag_MonitorEvent*, ULONG_PTR) {}

void UseHost(const wchar_t* exe) {
  CGlobalInfo::Get().Reset();
  tag_HostIdentity id{exe, L"C:\\S\\Tolmar64.dll", exe};
  CGlobalInfo::Get().InitFrom(id, 0);
}

// Failures armed for one statement, disarmed however it ends.
class Armed {
 public:
  explicit Armed(long allowed) { testalloc::FailAfter(allowed); }
  ~Armed() { testalloc::Disarm(); }
};

TEST(NoThrowBoundaries, AddressExtractionFindsNothingInsteadOfThrowing) {
  // A short argument allocates nothing; one longer than the stack's room
  // has its 8-bit form on the heap.
  const std::wstring padded = L"\"C:\\Program Files\\QQ\\browser.exe\" --new \"www.a.example/p?q=%2541\"" +
                              std::wstring(1100, L' ');
  const wchar_t* argument = padded.c_str();
  const char* address = "http://www.a.example/p?q=A";
  char out[kImUrlBufferSize];
  BOOL found = FALSE;
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep([&] { found = ExtractImUrl(argument, out); },
                                     [&](long n) {
                                       // Never a part of the address.
                                       EXPECT_STREQ(found ? address : "", out) << n;
                                     }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_TRUE(found);
  EXPECT_STREQ(address, out);
}

TEST(NoThrowBoundaries, RegistryExportsAnswerAsFailedCalls) {
  FreeAllMonitors();
  tag_MonitorItem* monitor = nullptr;
  EXPECT_NO_THROW(Sweep([&] { monitor = RegisterMonitor(2, 7, Ignore); },
                        [&](long n) {
                          EXPECT_EQ(nullptr, monitor) << n;
                          EXPECT_EQ(0u, MonitorCount()) << n;
                        }));
  ASSERT_NE(nullptr, monitor);
  EXPECT_EQ(1u, MonitorCount());
  BOOL added = FALSE;
  EXPECT_NO_THROW(Sweep([&] { added = SetMonitorFilter(monitor, 1, L"C:\\dl"); },
                        [&](long n) { EXPECT_EQ(TRUE, added) << n; }));
  EXPECT_NO_THROW(Sweep(
      [&] {
        StartMonitor(monitor);
        StopMonitor(monitor);
        DeRegisterMonitor(monitor);
      },
      [](long) {}));
  EXPECT_EQ(0u, MonitorCount());
}

// The tray's answer window and the request's sender thread.
TEST(NoThrowBoundaries, TrayProceduresDropWhatTheyCannotHold) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = AnswerWndProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TolmarNoThrowAnswerWindow";
  ASSERT_NE(0, RegisterClassW(&wc));
  HWND window = CreateWindowExW(0, wc.lpszClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                nullptr);
  ASSERT_NE(nullptr, window);
  CTrayUi* request = new CTrayUi;
  request->m_token = 0x5EED5EED12345678ull;
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(request));
  tag_PropertyList answer;
  AddPropertyU32(answer, "result", 2);
  AddPropertyU64(answer, kTrayItemObject, request->m_token);
  std::string payload;
  SerializePropertyList(answer, payload);
  COPYDATASTRUCT data = {kTrayAnswerData, static_cast<DWORD>(payload.size()), &payload[0]};
  EXPECT_NO_THROW(Sweep([&] { SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)); },
                        [&](long n) { EXPECT_EQ(kTrayNoAnswer, request->m_answered) << n; }));
  EXPECT_EQ(kTrayAnswerStored, request->m_answered);
  DestroyWindow(window);
  request->Release();

  // The sender thread gives its reference back whatever happened to the send
  // (no suite window here: the request goes nowhere).
  CTrayUi* sent = new CTrayUi;
  sent->m_mode = 3;
  AddPropertyAStr(sent->m_message, "_type_", "imurl");
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep(
                      [&] {
                        sent->AddRef();
                        TraySenderThread(sent);
                      },
                      [&](long n) { EXPECT_EQ(1, sent->m_refs) << n; }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(1, sent->m_refs);
  sent->Release();
}

// What a call left: its result, the last-error value and the text it read
// (fixed storage: it is filled while allocations fail).
struct Outcome {
  long long Result = 0;
  DWORD Error = 0;
  wchar_t Text[96] = {};
  Outcome() = default;
  Outcome(long long result, DWORD error, const wchar_t* text) : Result(result), Error(error) {
    lstrcpynW(Text, text, 96);
  }
  bool operator==(const Outcome& o) const { return Result == o.Result && Error == o.Error && !wcscmp(Text, o.Text); }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "result " << o.Result << ", error " << o.Error << ", text of " << wcslen(o.Text);
}

// A detour attached in this process: QQ Browser's task-file read, whose work
// builds the download's record. Each failing allocation ends that work; the
// host's read is the real call's in every run.
TEST(NoThrowBoundaries, TaskFileDetourLeavesTheReadAsTheRealCallMadeIt) {
  tag_FileApiHookEntry& entry = g_FileApiHooks[kGetPrivateProfileStringW];
  ASSERT_TRUE(AttachFileApiHook(entry, L"kernel32.dll"));
  UseHost(L"C:\\x\\QQBrowser.exe");
  testsupport::TempDir dir(L"nothrow");
  const std::wstring ini = dir / L"task.ini";
  ASSERT_TRUE(testsupport::WriteFileBytes(
      ini, "[task]\r\nurl=https://e.example/a.zip\r\nreferer=https://e.example/\r\nsavePath=C:\\tolmar_dl\r\n"
           "fileName=a.zip\r\n"));
  auto read = [&](void* fn) {
    wchar_t value[64] = {};
    SetLastError(0xBEEF);
    DWORD n = reinterpret_cast<decltype(&GetPrivateProfileStringW)>(fn)(L"task", L"url", L"", value, 64, ini.c_str());
    return Outcome(n, GetLastError(), value);
  };
  const Outcome real = read(entry.Real);
  ASSERT_EQ(23, real.Result);
  Outcome got;
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep([&] { got = read(reinterpret_cast<void*>(&GetPrivateProfileStringW)); },
                                     [&](long n) { EXPECT_EQ(real, got) << "failing after " << n; }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(real, got);
  tag_DownloadTask task;
  EXPECT_TRUE(TakeDownloadTask(L"C:\\tolmar_dl\\a.zip", task));  // the run without failures did its work
  ClearDownloadTasks();
  CGlobalInfo::Get().Reset();
}

// DingTalk's CreateProcessW of a browser that is not there, with an address
// in its command line: the launch check takes the address apart, cleans it
// and asks for a verdict (none here, so the call runs); whatever allocation
// fails on the way, the host's call fails as the real one does. (A short
// command line is taken apart on the stack; this one is padded past the
// stack's room, so that the check allocates.)
TEST(NoThrowBoundaries, LaunchCheckDetourLeavesTheCallAsTheRealOneMadeIt) {
  tag_FileApiHookEntry& entry = g_FileApiHooks[kCreateProcessW];
  ASSERT_TRUE(AttachFileApiHook(entry, L"kernel32.dll"));
  UseHost(L"C:\\x\\DingTalk.exe");
  auto spawn = [](void* fn) {
    const wchar_t kLine[] = L"\"C:\\tolmar_missing\\browser.exe\" \"www.a.example/p?q=%2541&token=1#top\"";
    wchar_t command[1200];
    const size_t length = wcslen(kLine);
    wmemcpy(command, kLine, length);
    wmemset(command + length, L' ', 1100);
    command[length + 1100] = 0;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    SetLastError(0xBEEF);
    BOOL r = reinterpret_cast<decltype(&CreateProcessW)>(fn)(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr,
                                                             nullptr, &si, &pi);
    return Outcome(r, GetLastError(), command);
  };
  const Outcome real = spawn(entry.Real);
  ASSERT_EQ(0, real.Result);
  Outcome got;
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep([&] { got = spawn(reinterpret_cast<void*>(&CreateProcessW)); },
                                     [&](long n) { EXPECT_EQ(real, got) << "failing after " << n; }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(real, got);
  CGlobalInfo::Get().Reset();
}

// The outbound-file detours with call-through pointers to stand-ins of the
// real functions: the checks (no engine here, so every file is allowed)
// build paths and cache entries, and whatever allocation fails on the way,
// the host's call comes back as the real function made it and a drop is
// either forwarded or (a check that could not be done) refused.
const wchar_t kPicked[] = L"C:\\picked\0a.txt\0b.txt\0";
BOOL WINAPI FakeGetOpenFileName(OPENFILENAMEW* ofn) {
  memcpy(ofn->lpstrFile, kPicked, sizeof kPicked);
  SetLastError(0xBEEF);
  return TRUE;
}
UINT WINAPI FakeDragQueryFile(HDROP, UINT, LPWSTR buffer, UINT size) {
  lstrcpynW(buffer, L"C:\\picked\\a.txt", int(size));
  SetLastError(0xBEEF);
  return 15;
}
HRESULT WINAPI FakeRegisterDragDrop(HWND, IDropTarget*) { return S_OK; }

struct CountingTarget {
  void** vtable;
  int drops = 0, leaves = 0;
};
HRESULT STDMETHODCALLTYPE TargetDrop(CountingTarget* self, IDataObject*, DWORD, POINTL, DWORD*) {
  ++self->drops;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE TargetLeave(CountingTarget* self) {
  ++self->leaves;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE TargetOther() { return S_OK; }

// A data object whose only method is GetData of a one-file drop list.
struct ListData {
  void** vtable;
};
HRESULT STDMETHODCALLTYPE ListGetData(ListData*, FORMATETC* format, STGMEDIUM* medium) {
  if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
  const wchar_t name[] = L"C:\\picked\\a.txt\0";
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + sizeof name);
  DROPFILES* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  memcpy(header + 1, name, sizeof name);
  GlobalUnlock(memory);
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = memory;
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

TEST(NoThrowBoundaries, OutboundFileDetoursLeaveTheCallAsTheRealOneMadeIt) {
  tag_DlpHookEntry& open = g_DlpHooks[4];
  tag_DlpHookEntry& query = g_DlpHooks[1];
  tag_DlpHookEntry& registration = g_DlpHooks[0];
  open.Real = reinterpret_cast<void*>(&FakeGetOpenFileName);
  query.Real = reinterpret_cast<void*>(&FakeDragQueryFile);
  registration.Real = reinterpret_cast<void*>(&FakeRegisterDragDrop);
  g_DlpHostCode = 1;
  g_DlpEnabled.store(1);

  wchar_t buffer[64];
  OPENFILENAMEW ofn = {};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = 64;
  ofn.Flags = OFN_ALLOWMULTISELECT | OFN_EXPLORER;
  auto pick = [&] {
    wmemset(buffer, L'#', 64);
    SetLastError(1);
    BOOL r = GetOpenFileNameWDetour(&ofn);
    return Outcome(r, GetLastError(), buffer + 10);
  };
  auto read = [&] {
    wmemset(buffer, L'#', 64);
    SetLastError(1);
    UINT n = DragQueryFileWDetour(reinterpret_cast<HDROP>(1), 0, buffer, 64);
    return Outcome(n, GetLastError(), buffer);
  };
  const Outcome picked(TRUE, 0xBEEF, L"a.txt"), named(15, 0xBEEF, L"C:\\picked\\a.txt");
  Outcome got;
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep([&] { got = pick(); }, [&](long n) { EXPECT_EQ(picked, got) << n; }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(picked, got);
  g_DlpEnabled.store(1);
  EXPECT_NO_THROW(Sweep([&] { got = read(); }, [&](long n) { EXPECT_EQ(named, got) << n; }));
  EXPECT_EQ(named, got);

  // A drop target registered through the detour, then dropped on.
  static void* targetTable[7] = {};
  for (void*& entry : targetTable) entry = reinterpret_cast<void*>(&TargetOther);
  targetTable[5] = reinterpret_cast<void*>(&TargetLeave);
  targetTable[6] = reinterpret_cast<void*>(&TargetDrop);
  static void* dataTable[4] = {};
  for (void*& entry : dataTable) entry = reinterpret_cast<void*>(&TargetOther);
  dataTable[3] = reinterpret_cast<void*>(&ListGetData);
  CountingTarget target{targetTable};
  ListData data{dataTable};
  ASSERT_EQ(S_OK, RegisterDragDropDetour(nullptr, reinterpret_cast<IDropTarget*>(&target)));
  ASSERT_EQ(reinterpret_cast<void*>(&MyDrop), targetTable[6]);
  POINTL point = {};
  DWORD effect = 0;
  int drops = 0, leaves = 0;
  EXPECT_NO_THROW(Sweep(
      [&] {
        drops = target.drops;
        leaves = target.leaves;
        MyDrop(reinterpret_cast<IDropTarget*>(&target), reinterpret_cast<IDataObject*>(&data), 0, point, &effect);
      },
      [&](long n) { EXPECT_EQ(drops + leaves + 1, target.drops + target.leaves) << n; }));
  EXPECT_GT(target.drops, 0);
  EXPECT_EQ(drops + 1, target.drops);  // the last run, with nothing failing
  // The same drop checked at its DragEnter.
  ASSERT_EQ(reinterpret_cast<void*>(&MyDragEnter), targetTable[3]);
  EXPECT_NO_THROW(Sweep(
      [&] {
        drops = target.drops;
        leaves = target.leaves;
        MyDragEnter(reinterpret_cast<IDropTarget*>(&target), reinterpret_cast<IDataObject*>(&data), 0, point, &effect);
        MyDrop(reinterpret_cast<IDropTarget*>(&target), reinterpret_cast<IDataObject*>(&data), 0, point, &effect);
      },
      [&](long n) { EXPECT_EQ(drops + leaves + 1, target.drops + target.leaves) << n; }));
  EXPECT_EQ(drops + 1, target.drops);

  open.Real = query.Real = registration.Real = nullptr;
  g_DlpEnabled.store(0);
  g_DlpHostCode = 0;
}

// The first Initialize, with no memory at all: nothing leaves the export, and
// the monitors registered before it are freed, not only forgotten.
// A suite's window stands for a running tray (no monitor module is loaded
// beside this program): a question that cannot even be made without memory
// keeps the dangerous address closed, as one that gets no answer does.
TEST(NoThrowBoundaries, AQuestionWithoutMemoryKeepsTheAddressClosed) {
  ASSERT_EQ(nullptr, FindWindowW(kSuiteWindowClass, nullptr)) << "another suite window is open";
  WNDCLASSW wc = {};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kSuiteWindowClass;
  ASSERT_NE(0, RegisterClassW(&wc));
  HWND suite = CreateWindowExW(0, kSuiteWindowClass, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                               nullptr);
  ASSERT_NE(nullptr, suite);
  for (BOOL modal : {FALSE, TRUE}) {
    uint32_t answer = 0;
    EXPECT_NO_THROW({
      Armed armed(0);
      answer = AskUserAboutUrl("http://bad.example/", 4, modal, nullptr);
    });
    EXPECT_EQ(kAnswerDoNotOpen, answer) << "modal " << modal;
  }
  DestroyWindow(suite);
  UnregisterClassW(kSuiteWindowClass, wc.hInstance);
}

TEST(NoThrowBoundaries, FirstInitializeFreesEarlierMonitorsEvenWithoutMemory) {
  FreeAllMonitors();
  tag_MonitorItem* a = RegisterMonitor(2, 1, Ignore);
  tag_MonitorItem* b = RegisterMonitor(4, 2, Ignore);
  ASSERT_TRUE(a && b);
  SetMonitorFilter(a, 1, L"C:\\a");
  SetMonitorFilter(b, 2, L"C:\\b");
  testalloc::Unwatch();
  testalloc::Watch(a);
  testalloc::Watch(b);
  CGlobalInfo::Get().Reset();
  EXPECT_NO_THROW({
    Armed armed(0);
    Initialize();
  });
  EXPECT_TRUE(testalloc::WasFreed(a));
  EXPECT_TRUE(testalloc::WasFreed(b));
  EXPECT_EQ(0u, MonitorCount());
  EXPECT_EQ(1u, Initialize());
  testalloc::Unwatch();
}

}  // namespace
