// What leaves the module in the file-activity tests: monitor callback
// records and download reports sent to the suite's window.
#pragma once
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "files/file_tracker.h"
#include "host/property_list.h"
#include "host/suite_sender.h"
#include "host/suite_window.h"

namespace testutil {

// Waits until no report worker of the file tracker runs: every report a
// worker makes has been made by then.
inline bool WaitForNoWorkers(DWORD timeoutMs = 5000) {
  for (DWORD waited = 0; waited < timeoutMs && FileWorkersRunning() != 0; waited += 5) Sleep(5);
  return FileWorkersRunning() == 0;
}

struct CapturedEvent {
  uint32_t EventCode;
  std::wstring Source;
  std::wstring DownloadUrl;
  std::wstring ReferrerUrl;
  std::wstring FilePath;
  DWORD ThreadId;  // the thread the callback ran on
};

// A registered, started monitor that keeps every record it receives.
class MonitorCapture {
 public:
  MonitorCapture() {
    handle_ = RegisterMonitor(0x2 | 0x4, reinterpret_cast<ULONG_PTR>(this), &MonitorCapture::Callback);
    StartMonitor(handle_);
  }
  ~MonitorCapture() { DeRegisterMonitor(handle_); }

  std::vector<CapturedEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Waits (pumping nothing) until at least `count` records arrived.
  bool WaitFor(size_t count, DWORD timeoutMs = 5000) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 10) {
      if (Events().size() >= count) return true;
      Sleep(10);
    }
    return Events().size() >= count;
  }

 private:
  static void Callback(tag_MonitorEvent* ev, ULONG_PTR context) {
    MonitorCapture* self = reinterpret_cast<MonitorCapture*>(context);
    CapturedEvent captured{ev->EventCode, ev->SourceTag, ev->DownloadUrl, ev->ReferrerUrl, ev->FilePath,
                           GetCurrentThreadId()};
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(captured);
  }

  tag_MonitorItem* handle_ = nullptr;
  std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

struct SuiteReport {
  std::wstring FilePath;
  std::wstring DownloadUrl;
  std::wstring ReferrerUrl;
  uint32_t ToolId = 0;
};

// A top-level window of the suite monitor's class on the test thread; the
// download report reaches it synchronously from the same thread. Tests that
// use it take the RESOURCE_LOCK "suite_windows".
class SuiteWindowCapture {
 public:
  SuiteWindowCapture() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &SuiteWindowCapture::WndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kSuiteWindowClass;
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, kSuiteWindowClass, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                            wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // This process's window stands in for the suite's.
    SetSuiteProcessTest([](DWORD processId) { return processId == GetCurrentProcessId(); });
  }
  ~SuiteWindowCapture() {
    SetSuiteProcessTest(nullptr);
    DestroyWindow(hwnd_);
    UnregisterClassW(kSuiteWindowClass, GetModuleHandleW(nullptr));
  }
  bool ok() const { return hwnd_ != nullptr; }

  // What arrived once the module's sender has sent all it holds (this
  // thread's messages are pumped meanwhile).
  std::vector<SuiteReport> Reports() {
    for (DWORD waited = 0; waited < 5000 && QueuedSuiteMessages() != 0; waited += 5) {
      Pump();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    Pump();
    return Arrived();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
  }
  // Pumps this thread's messages until `count` reports arrived.
  bool PumpFor(size_t count, DWORD timeoutMs = 5000) {
    for (DWORD waited = 0; waited < timeoutMs; waited += 10) {
      Pump();
      if (Arrived().size() >= count) return true;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return Arrived().size() >= count;
  }

 private:
  static void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  std::vector<SuiteReport> Arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  static std::wstring Text(const tag_PropertyList& list, const char* key) {
    const tag_PropertyItem* item = FindPropertyItem(list, key, PT_WSTR);
    if (!item) return L"";
    std::wstring s(item->Value.size() / sizeof(wchar_t), L'\0');
    memcpy(&s[0], item->Value.data(), s.size() * sizeof(wchar_t));
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
  }

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
    auto* self = reinterpret_cast<SuiteWindowCapture*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const COPYDATASTRUCT* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
    if (!self || !cds || cds->cbData < 4) return TRUE;
    tag_PropertyList list;
    if (!ParsePropertyList(list, static_cast<const char*>(cds->lpData) + 4, cds->cbData - 4)) return TRUE;
    SuiteReport report;
    report.FilePath = Text(list, "filepath");
    report.DownloadUrl = Text(list, "downloadurl");
    report.ReferrerUrl = Text(list, "parenturl");
    FindItem(list, "toolid", PT_UINT32, &report.ToolId, sizeof(report.ToolId));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->reports_.push_back(report);
    return TRUE;
  }

  HWND hwnd_ = nullptr;
  std::mutex mutex_;
  std::vector<SuiteReport> reports_;
};

// Makes the process profile that of a host at hostPath.
inline void UseHost(const wchar_t* hostPath, const wchar_t* commandLine = L"host.exe", uint32_t enterprise = 0) {
  CGlobalInfo::Get().Reset();
  tag_HostIdentity id{hostPath, L"C:\\m\\Tolmar64.dll", commandLine};
  CGlobalInfo::Get().InitFrom(id, enterprise);
}

}  // namespace testutil
