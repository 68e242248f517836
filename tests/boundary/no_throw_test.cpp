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
#include "files/download_report.h"
#include "hook/file_api_mons.h"
#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "host/startup.h"
#include "host/tray_ui.h"
#include "url/im_url.h"

namespace {

using testalloc::Sweep;

void Ignore(tag_MonitorEvent*, ULONG_PTR) {}

void UseHost(const wchar_t* exe) {
  CGlobalInfo::Get().Reset();
  HostIdentity id{exe, L"C:\\S\\Tolmar64.dll", exe};
  CGlobalInfo::Get().InitFrom(id, 0);
}

// Failures armed for one statement, disarmed however it ends.
class Armed {
 public:
  explicit Armed(long allowed) { testalloc::FailAfter(allowed); }
  ~Armed() { testalloc::Disarm(); }
};

TEST(NoThrowBoundaries, AddressExtractionFindsNothingInsteadOfThrowing) {
  // Token splitting, unquoting, the scheme and the decoding all allocate.
  const wchar_t* argument = L"\"C:\\Program Files\\QQ\\browser.exe\" --new \"www.a.example/p?q=%2541\"";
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
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(request));
  PropertyList answer;
  AddPropertyU32(answer, "result", 2);
  AddPropertyU64(answer, kTrayItemObject, reinterpret_cast<uintptr_t>(request));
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
  ASSERT_TRUE(GetPrivateProfileStringWMon::Get()->Attach(L"kernel32.dll"));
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
  const Outcome real = read(GetPrivateProfileStringWMon::Get()->m_real);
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
// fails on the way, the host's call fails as the real one does.
TEST(NoThrowBoundaries, LaunchCheckDetourLeavesTheCallAsTheRealOneMadeIt) {
  ASSERT_TRUE(CreateProcessWMon::Get()->Attach(L"kernel32.dll"));
  UseHost(L"C:\\x\\DingTalk.exe");
  auto spawn = [](void* fn) {
    wchar_t command[] = L"\"C:\\tolmar_missing\\browser.exe\" \"www.a.example/p?q=%2541&token=1#top\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    SetLastError(0xBEEF);
    BOOL r = reinterpret_cast<decltype(&CreateProcessW)>(fn)(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr,
                                                             nullptr, &si, &pi);
    return Outcome(r, GetLastError(), command);
  };
  const Outcome real = spawn(CreateProcessWMon::Get()->m_real);
  ASSERT_EQ(0, real.Result);
  Outcome got;
  long failedRuns = 0;
  EXPECT_NO_THROW(failedRuns = Sweep([&] { got = spawn(reinterpret_cast<void*>(&CreateProcessW)); },
                                     [&](long n) { EXPECT_EQ(real, got) << "failing after " << n; }));
  EXPECT_GT(failedRuns, 0);
  EXPECT_EQ(real, got);
  CGlobalInfo::Get().Reset();
}

// The first Initialize, with no memory at all: nothing leaves the export, and
// the monitors registered before it are freed, not only forgotten.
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
