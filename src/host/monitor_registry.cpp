#include "host/monitor_registry.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "host/download_report.h"
#include "hook/framework/no_throw.h"
#include "host/global_info.h"

namespace {

using FilterEntry = std::array<wchar_t, 260>;

}  // namespace

struct tag_MonitorItem {
  uint32_t Active = 0;
  uint32_t TypeMask = 0;
  ULONG_PTR Context = 0;
  uint32_t HasFilter1 = 0;
  std::vector<FilterEntry> FilterList1;
  uint32_t HasFilter2 = 0;
  std::vector<FilterEntry> FilterList2;
  MonitorCallback Callback = nullptr;
};

namespace {

// Critical-section wrapper; initialised with the module's globals.
class CMyCriticalSection {
 public:
  CMyCriticalSection() { InitializeCriticalSection(&m_cs); }
  ~CMyCriticalSection() { DeleteCriticalSection(&m_cs); }
  void Lock() { EnterCriticalSection(&m_cs); }
  void Unlock() { LeaveCriticalSection(&m_cs); }

 private:
  CRITICAL_SECTION m_cs;
};

class CScopedLock {
 public:
  explicit CScopedLock(CMyCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
  ~CScopedLock() { m_cs.Unlock(); }

 private:
  CMyCriticalSection& m_cs;
};

CMyCriticalSection g_MonitorLock;
std::vector<tag_MonitorItem*> g_Monitors;

constexpr uint32_t kFileEventTypes = 0x2 | 0x4 | 0x8;

tag_MonitorItem* FindMonitorLocked(tag_MonitorItem* handle) {
  auto it = std::find(g_Monitors.begin(), g_Monitors.end(), handle);
  return it == g_Monitors.end() ? nullptr : *it;
}

void SetActive(tag_MonitorItem* handle, uint32_t active) {
  CScopedLock lock(g_MonitorLock);
  if (tag_MonitorItem* item = FindMonitorLocked(handle)) item->Active = active;
}

}  // namespace

void CopyToField(wchar_t* field, size_t capacity, const wchar_t* src) {
  size_t n = 0;
  if (src)
    while (n + 1 < capacity && src[n]) ++n;
  for (size_t i = 0; i < n; ++i) field[i] = src[i];
  for (size_t i = n; i < capacity; ++i) field[i] = 0;
}

void BuildMonitorEvent(tag_MonitorEvent& ev, const wchar_t* filePath, const wchar_t* source, uint32_t eventCode,
                       const wchar_t* downloadUrl, const wchar_t* referrerUrl) {
  ev.cbSize = kMonitorEventSize;
  ev.EventCode = eventCode;
  // A source that names nothing (null or empty) is the host itself.
  CopyToField(ev.SourceTag, 260, source && source[0] ? source : CGlobalInfo::Get().HostImagePath);
  ev.Reserved0 = 0;
  CopyToField(ev.DownloadUrl, 2048, downloadUrl);
  CopyToField(ev.ReferrerUrl, 2048, referrerUrl);
  ev.Marker = 1;
  CopyToField(ev.FilePath, 260, filePath);
}

void NotifyMonitors(const wchar_t* filePath, const wchar_t* source, uint32_t eventCode, const wchar_t* downloadUrl,
                    const wchar_t* referrerUrl, uint32_t toolId) {
  {
    CScopedLock lock(g_MonitorLock);
    if (!g_Monitors.empty()) {
      for (tag_MonitorItem* item : g_Monitors) {
        if (!item->Active || !(item->TypeMask & kFileEventTypes)) continue;
        tag_MonitorEvent ev;  // rebuilt for every monitor, on this thread's stack
        BuildMonitorEvent(ev, filePath, source, eventCode, downloadUrl, referrerUrl);
        item->Callback(&ev, item->Context);
      }
      return;
    }
  }
  SendDownloadReport(filePath, downloadUrl, referrerUrl, toolId);
}

void FreeAllMonitors() {
  CScopedLock lock(g_MonitorLock);
  for (tag_MonitorItem* item : g_Monitors) delete item;
  g_Monitors.clear();
}

size_t MonitorCount() {
  CScopedLock lock(g_MonitorLock);
  return g_Monitors.size();
}

// The exports: their work runs through NoThrow, so running out of memory
// answers as a failed call does (no monitor; a filter that was not added).

extern "C" tag_MonitorItem* RegisterMonitor(uint32_t type, ULONG_PTR context, MonitorCallback callback) {
  return NoThrow<tag_MonitorItem*>(nullptr, [&]() -> tag_MonitorItem* {
    if (type == 0 || !callback) return nullptr;
    std::unique_ptr<tag_MonitorItem> item(new tag_MonitorItem);
    item->TypeMask = type;
    item->Context = context;
    item->Callback = callback;
    CScopedLock lock(g_MonitorLock);
    g_Monitors.push_back(item.get());
    return item.release();
  });
}

extern "C" void DeRegisterMonitor(tag_MonitorItem* handle) {
  NoThrow([&] {
    if (!handle) return;
    tag_MonitorItem* removed = nullptr;
    {
      CScopedLock lock(g_MonitorLock);
      auto it = std::find(g_Monitors.begin(), g_Monitors.end(), handle);
      if (it != g_Monitors.end()) {
        removed = *it;
        g_Monitors.erase(it);
      }
    }
    delete removed;
  });
}

extern "C" BOOL SetMonitorFilter(tag_MonitorItem* handle, int32_t kind, const wchar_t* path) {
  if (kind != 1 && kind != 2) return FALSE;
  return NoThrow<BOOL>(TRUE, [&] {
    CScopedLock lock(g_MonitorLock);
    tag_MonitorItem* item = FindMonitorLocked(handle);
    // A null path adds nothing: there is no path to filter by.
    if (!item || !path) return TRUE;
    FilterEntry entry{};
    wcsncpy(entry.data(), path, entry.size());
    if (kind == 1) {
      item->FilterList1.push_back(entry);
      item->HasFilter1 = 1;
    } else {
      item->FilterList2.push_back(entry);
      item->HasFilter2 = 1;
    }
    return TRUE;
  });
}

extern "C" BOOL StartMonitor(tag_MonitorItem* handle) {
  NoThrow([&] { SetActive(handle, 1); });
  return TRUE;
}

extern "C" BOOL StopMonitor(tag_MonitorItem* handle) {
  NoThrow([&] { SetActive(handle, 0); });
  return TRUE;
}
