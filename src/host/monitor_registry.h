// File monitors registered by the suite, and NotifyMonitors, the one road by
// which file events leave the module.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

constexpr uint32_t MONITOR_EVENT_FILE_WRITTEN = 2;
constexpr uint32_t MONITOR_EVENT_DOWNLOAD_DONE = 4;
constexpr uint32_t kMonitorEventSize = 9248;

#pragma pack(push, 1)
// Crosses the module boundary: the layout is fixed byte for byte.
struct tag_MonitorEvent {
  uint32_t cbSize;
  uint32_t EventCode;
  wchar_t SourceTag[260];
  uint32_t Reserved0;
  wchar_t DownloadUrl[2048];
  wchar_t ReferrerUrl[2048];
  uint32_t Marker;
  wchar_t FilePath[260];
};
#pragma pack(pop)
static_assert(sizeof(tag_MonitorEvent) == kMonitorEventSize, "tag_MonitorEvent layout");
static_assert(offsetof(tag_MonitorEvent, FilePath) == 8728, "tag_MonitorEvent layout");

typedef void (*MonitorCallback)(tag_MonitorEvent* event, ULONG_PTR context);

struct tag_MonitorItem;

// The one entry for file events. source, downloadUrl and referrerUrl may be
// null; toolId 0 means the host's own.
void NotifyMonitors(const wchar_t* filePath, const wchar_t* source, uint32_t eventCode,
                    const wchar_t* downloadUrl, const wchar_t* referrerUrl, uint32_t toolId);

// Fills a record as NotifyMonitors hands it to a callback.
void BuildMonitorEvent(tag_MonitorEvent& ev, const wchar_t* filePath, const wchar_t* source, uint32_t eventCode,
                       const wchar_t* downloadUrl, const wchar_t* referrerUrl);

// Copies src into a field of `capacity` characters: cut to capacity - 1,
// always terminated, the rest zero-filled. A null src gives an empty field.
void CopyToField(wchar_t* field, size_t capacity, const wchar_t* src);

// Frees every monitor with its filter lists and empties the list: the first
// Initialize discards the monitors registered before it, and unload frees
// what is left.
void FreeAllMonitors();
size_t MonitorCount();

extern "C" {
tag_MonitorItem* RegisterMonitor(uint32_t type, ULONG_PTR context, MonitorCallback callback);
void DeRegisterMonitor(tag_MonitorItem* handle);
BOOL SetMonitorFilter(tag_MonitorItem* handle, int32_t kind, const wchar_t* path);
BOOL StartMonitor(tag_MonitorItem* handle);
BOOL StopMonitor(tag_MonitorItem* handle);
}
