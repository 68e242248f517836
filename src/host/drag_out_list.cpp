#include "host/drag_out_list.h"

#include <shlwapi.h>

#include <cstring>

namespace {

HANDLE volatile g_SharedSectionEvent = nullptr;
volatile LONG g_WriterTried = 0;
tag_DragOutList* volatile g_WriterList = nullptr;
tag_DragOutList* volatile g_ReaderList = nullptr;

constexpr size_t kEntryChars = 260;  // characters compared and copied; the 261st is the terminator

wchar_t FoldAsciiCase(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

bool SameNameNoCase(const wchar_t* a, const volatile wchar_t* b) {
  for (size_t i = 0; i < kEntryChars; ++i) {
    wchar_t ca = FoldAsciiCase(a[i]), cb = FoldAsciiCase(b[i]);
    if (ca != cb) return false;
    if (!ca) return true;
  }
  return true;
}

void CopyEntry(volatile wchar_t* entry, const wchar_t* text) {
  size_t i = 0;
  for (; text && i < kEntryChars && text[i]; ++i) entry[i] = text[i];
  for (; i <= kEntryChars; ++i) entry[i] = 0;
}

void CopyOutEntry(wchar_t* out, const volatile wchar_t* entry) {
  size_t i = 0;
  for (; i < kEntryChars && entry[i]; ++i) out[i] = entry[i];
  out[i] = 0;
}

// The section as every side makes it: page-file backed, read-write, the
// writer's default security. A section of that name that exists already is
// opened instead.
HANDLE CreateSection() {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(tag_DragOutList),
                            kDragOutSectionName);
}

tag_DragOutList* MapSection(HANDLE mapping) {
  return static_cast<tag_DragOutList*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(tag_DragOutList)));
}

bool TooOld(DWORD stamp) {
  DWORD now = GetTickCount();
  return stamp != 0 && stamp < now && now - stamp > kDragOutMaxAgeMs;
}

void WriteNames(volatile tag_DragOutList* list, const wchar_t* const* names, uint32_t count) {
  list->Count = count;
  list->Stamp = GetTickCount();
  wchar_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  CopyEntry(list->SourceApp, self);
  for (uint32_t i = 0; i < count; ++i) CopyEntry(list->Names[i], names[i]);
}

}  // namespace

HANDLE CreateSharedSectionEvent() {
  if (g_SharedSectionEvent) return g_SharedSectionEvent;
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, kSharedSectionEventName);
  if (!event) return nullptr;
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_SharedSectionEvent), event, nullptr))
    CloseHandle(event);  // another thread was first
  return g_SharedSectionEvent;
}

HANDLE GetSharedSectionEvent() { return g_SharedSectionEvent; }

void CloseSharedSectionEvent() {
  HANDLE event = InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_SharedSectionEvent), nullptr);
  if (event) CloseHandle(event);
}

tag_DragOutList* CreateDragOutList() {
  if (InterlockedCompareExchange(&g_WriterTried, 1, 0) == 0) {
    HANDLE mapping = CreateSection();
    if (mapping) g_WriterList = MapSection(mapping);  // the mapping stays open for the process's life
  }
  return g_WriterList;
}

DragOutWriteResult WriteDragOutList(const wchar_t* const* names, uint32_t count) {
  HANDLE event = g_SharedSectionEvent;
  if (!event || WaitForSingleObject(event, kDragOutWriterWaitMs) != WAIT_OBJECT_0) return kDragOutEventBusy;
  if (count > kDragOutMaxNames) count = kDragOutMaxNames;
  if (!names) count = 0;
  tag_DragOutList* list = CreateDragOutList();
  if (list) WriteNames(list, names, count);
  SetEvent(event);
  return list ? kDragOutWritten : kDragOutNoSection;
}

tag_DragOutList* OpenDragOutList() {
  if (g_ReaderList) return g_ReaderList;
  // Made here when no writer has made it yet (all zero: no names), exactly as
  // a writer makes it, so a later writer opens this one and its names are
  // seen. Opening only would fail on every call until a writer comes, and
  // each failed open is a round trip to the object manager (tens of
  // microseconds) inside every create of explorer.
  HANDLE mapping = CreateSection();
  if (!mapping) return nullptr;
  tag_DragOutList* list = MapSection(mapping);
  if (!list) {
    CloseHandle(mapping);
    return nullptr;
  }
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_ReaderList), list, nullptr)) {
    UnmapViewOfFile(list);  // another thread was first
    CloseHandle(mapping);
  }
  return g_ReaderList;
}

namespace {

// The index of the first listed name that equals the file name of `path`,
// or -1. The section is written by other processes: every field is read
// once and bounded before use.
int FindListedName(volatile tag_DragOutList* list, const wchar_t* path, BOOL applyAgeLimit) {
  uint32_t count = list->Count;
  if (count < 1 || count > kDragOutMaxNames) return -1;
  if (applyAgeLimit && TooOld(list->Stamp)) return -1;
  const wchar_t* name = PathFindFileNameW(path);
  if (!name[0]) return -1;  // a consumed entry is empty and must not match a bare folder
  for (uint32_t i = 0; i < count; ++i)
    if (SameNameNoCase(name, list->Names[i])) return static_cast<int>(i);
  return -1;
}

}  // namespace

BOOL MatchDragOutList(const wchar_t* path, BOOL applyAgeLimit, wchar_t sourceApp[261]) {
  return MatchDragOutListIn(OpenDragOutList(), path, applyAgeLimit, sourceApp);
}

BOOL MatchDragOutListIn(volatile tag_DragOutList* list, const wchar_t* path, BOOL applyAgeLimit,
                        wchar_t sourceApp[261]) {
  if (!list || !path) return FALSE;
  const int i = FindListedName(list, path, applyAgeLimit);
  if (i < 0) return FALSE;
  for (size_t c = 0; c < kEntryChars; ++c) list->Names[i][c] = 0;
  if (sourceApp) CopyOutEntry(sourceApp, list->SourceApp);
  return TRUE;
}

BOOL DragOutListMayMatch(const wchar_t* path, BOOL resetsStamp) {
  volatile tag_DragOutList* list = OpenDragOutList();
  if (!list || !path) return FALSE;
  const uint32_t count = list->Count;
  if (count < 1 || count > kDragOutMaxNames) return FALSE;
  if (resetsStamp && list->Stamp != 0) return TRUE;
  return FindListedName(list, path, FALSE) >= 0;
}

void ResetDragOutStamp() {
  if (volatile tag_DragOutList* list = OpenDragOutList()) list->Stamp = 0;
}
