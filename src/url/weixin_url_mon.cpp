#include "url/weixin_url_mon.h"

#include <cstring>
#include <new>

#include "hook/framework/detour_shape.h"
#include "hook/framework/guarded_call.h"
#include "hook/framework/hook_transaction.h"
#include "hook/framework/no_throw.h"
#include "runtime/host_memory.h"
#include "url/url_query.h"
#include "url/url_scan.h"
#include "url/warning_url.h"

volatile LONG g_WeixinUrlFaulted = 0;

namespace {

constexpr wchar_t kWarningFromTag[] = L"weixin_webmon";

// The parts the rewrite sets and the restore puts back.
const UrlPartIndex kRewrittenParts[] = {kUrlScheme, kUrlHost, kUrlPath, kUrlQuery};

void NoteFault() { InterlockedExchange(&g_WeixinUrlFaulted, 1); }

bool Faulted() { return g_WeixinUrlFaulted != 0; }

uint64_t Word64(const uint8_t* bytes) {
  uint64_t v;
  memcpy(&v, bytes, sizeof v);
  return v;
}

bool IsLongForm(const uint8_t (&string)[kHostStringBytes]) { return (string[23] & 0x80) != 0; }

// The position after the record's last present part (0 when none is).
int64_t PartsEnd(const tag_UrlPart (&parts)[kUrlPartCount]) {
  for (size_t i = kUrlPartCount; i-- > 0;)
    if (parts[i].Length >= 0) return int64_t(parts[i].Begin) + parts[i].Length;
  return 0;
}

// ASCII letters folded by hand: every navigation passes here, and the
// library's comparison asks the locale for each character.
bool StartsWithNoCase(const char* text, size_t length, const char* prefix, size_t prefixLength) {
  if (length < prefixLength) return false;
  for (size_t i = 0; i < prefixLength; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool StartsWithHttp(const char* text, size_t length) {
  return StartsWithNoCase(text, length, "http://", 7) || StartsWithNoCase(text, length, "https://", 8);
}

bool AllAscii(const char* text, size_t length) { return urlscan::AllAscii(text, length); }

void FreeChain(tag_SavedUrlParts* saved) {
  while (saved) {
    tag_SavedUrlParts* next = saved->Nested;
    delete saved;
    saved = next;
  }
}

// A copy of the record at `at` and of its nested records; null when a read
// failed (then the fault is noted) or memory ran out.
tag_SavedUrlParts* CopyPartsRecord(uintptr_t at) {
  tag_SavedUrlParts* head = nullptr;
  tag_SavedUrlParts** link = &head;
  for (int depth = 0; at && depth < kUrlNestedCopyDepth; ++depth) {
    tag_SavedUrlParts* copy = new (std::nothrow) tag_SavedUrlParts();
    if (!copy) break;
    *link = copy;
    link = &copy->Nested;
    if (!ReadHostValue(at, &copy->Record)) {
      NoteFault();
      FreeChain(head);
      return nullptr;
    }
    at = static_cast<uintptr_t>(copy->Record.Nested);
  }
  return head;
}

// The warning address's parts written into the object's record; the other
// parts stay. false when the record could not be written.
bool WriteWarningParts(uintptr_t object, const tag_UrlPart (&current)[kUrlPartCount], const std::string& warning) {
  tag_UrlPart parsed[kUrlPartCount];
  ParseUrlParts(warning.data(), warning.size(), parsed);
  tag_UrlPart updated[kUrlPartCount];
  memcpy(updated, current, sizeof updated);
  for (UrlPartIndex i : kRewrittenParts) updated[i] = parsed[i];
  return WriteHostMemory(reinterpret_cast<void*>(object + kUrlPartsOffset), updated, sizeof updated);
}

struct tag_Rewrite {
  uintptr_t Object = 0;
  uint8_t String[kHostStringBytes] = {};
  char* Buffer = nullptr;
  tag_SavedUrlParts* Saved = nullptr;
};

// ReadHostUrl's work: the text goes into the buffer take(length) gives
// (length bytes and one more). The text's length, or 0 when it may not be
// queried.
template <class Take>
size_t ReadHostUrlWith(uintptr_t object, tag_HostUrlHead* headOut, Take take) {
  tag_HostUrlHead head;
  if (!ReadHostValue(object, &head)) {
    NoteFault();
    return 0;
  }
  if (headOut) *headOut = head;
  const bool isLong = IsLongForm(head.String);
  const uint64_t length = isLong ? Word64(head.String + 8) : head.String[23] & 0x7F;
  // The cheap tests first: nothing of the text is read for an address that
  // fails them.
  if (length == 0 || (!isLong && length > kHostStringInlineCapacity)) return 0;
  if (length < kUrlQueryMinLength || length > kUrlQueryMaxLength) return 0;
  if (PartsEnd(head.Part) <= 0 || Faulted()) return 0;
  const size_t n = static_cast<size_t>(length);
  char* text = nullptr;
  if (!isLong) {
    if (!StartsWithHttp(reinterpret_cast<const char*>(head.String), n)) return 0;
    text = take(n);
    memcpy(text, head.String, n);
  } else {
    const uintptr_t at = static_cast<uintptr_t>(Word64(head.String));
    char start[8];
    if (!ReadHostMemory(reinterpret_cast<const void*>(at), start, sizeof start)) {
      NoteFault();
      return 0;
    }
    if (!StartsWithHttp(start, sizeof start)) return 0;
    text = take(n);
    if (!ReadHostMemory(reinterpret_cast<const void*>(at), text, n)) {
      NoteFault();
      return 0;
    }
  }
  text[n] = '\0';
  return StartsWithHttp(text, n) && AllAscii(text, n) ? n : 0;
}

// Navigations' addresses this long at most are read onto the stack.
constexpr size_t kStackUrlBytes = 2048;

// The address of the object that may be queried, in `room` when it fits,
// else in `store`; null when there is none.
const char* ReadNavigationUrl(uintptr_t object, tag_HostUrlHead* head, char (&room)[kStackUrlBytes],
                              std::string& store, size_t* length) {
  char* text = nullptr;
  *length = ReadHostUrlWith(object, head, [&](size_t n) {
    if (n < sizeof room) return text = room;
    store.resize(n + 1);
    return text = &store[0];
  });
  return *length ? text : nullptr;
}

// Steps before the call: read, ask, rewrite.
void PrepareNavigation(CWeixinUrlMon& mon, uintptr_t params, tag_Rewrite* rewrite) {
  const tag_UrlHookPoint* point = mon.m_hookPoint;
  if (Faulted() || !point) return;
  const uintptr_t object = params + point->UrlObjectOffset;
  if (!object) return;
  char room[kStackUrlBytes];
  std::string store;
  size_t length = 0;
  tag_HostUrlHead head;
  const char* url = ReadNavigationUrl(object, &head, room, store, &length);
  if (!url || Faulted()) return;
  const uint32_t verdictClass = CheckWeixinWebUrl(url, length);
  if (verdictClass == 0) return;
  const std::string text(url, length);
  memcpy(rewrite->String, head.String, kHostStringBytes);
  const size_t capacity = IsLongForm(head.String)
                              ? static_cast<size_t>(Word64(head.String + 16) & ~kHostStringLongBit)
                              : kHostStringInlineCapacity;
  if (ReplaceWithWarningUrl(mon, object, verdictClass, text, capacity, &rewrite->Buffer, &rewrite->Saved))
    rewrite->Object = object;
}

}  // namespace

BOOL CWeixinUrlMon::ReceiveHookPoints(void* context, uint32_t type, const std::vector<tag_HookPointItem>& items) {
  return context ? static_cast<CWeixinUrlMon*>(context)->SetHookPoints(type, items) : FALSE;
}

BOOL CWeixinUrlMon::SetHookPoints(uint32_t type, const std::vector<tag_HookPointItem>& items) {
  if (m_hookPoint) return TRUE;  // the first one stays
  tag_UrlHookPoint point;
  const UrlHookPointFill fill = FillUrlHookPoint(type, items, &point);
  if (fill == kUrlPointNone) return FALSE;
  tag_UrlHookPoint* held = new (std::nothrow) tag_UrlHookPoint(point);
  if (!held) return FALSE;
  m_hookPoint = held;
  // Held either way (the first one stays); one without a pattern or target
  // is not usable, and Hook refuses it.
  return fill == kUrlPointComplete && CheckUrlHookPointFields(point) == kUrlPlaceOk;
}

void CWeixinUrlMon::SetHostVersion(uint32_t versionMS, uint32_t versionLS) {
  lstrcpynA(m_hostVersion, HookVersionText(versionMS, versionLS).c_str(), sizeof m_hostVersion);
}

namespace {

// The point lies in the code of the loaded "flue.dll" (its mapped headers).
bool PlacedInFlue(const tag_UrlHookPoint& point, uintptr_t flue) {
  uint8_t headers[4096];
  if (!ReadHostMemory(reinterpret_cast<const void*>(flue), headers, sizeof headers)) return false;
  return PlaceUrlHookPoint(point, headers, sizeof headers) == kUrlPlaceOk;
}

}  // namespace

InstallStatus AttachWeixinUrlHook(CWeixinUrlMon& mon) {
  const tag_UrlHookPoint* point = mon.m_hookPoint;
  const uintptr_t flue = reinterpret_cast<uintptr_t>(GetModuleHandleW(kFlueModule));
  if (!point || !flue || !PlacedInFlue(*point, flue)) return InstallStatus::NotThisHost;
  uint8_t code[sizeof point->Pattern];
  const uintptr_t at = flue + point->TargetOffset + intptr_t(point->PatternOffset);
  if (!ReadHostMemory(reinterpret_cast<const void*>(at), code, point->PatternLength) ||
      !HookPatternMatches(code, point->Pattern, point->PatternLength))
    return InstallStatus::NotThisHost;
  const BOOL attached = AttachHookEntryAt(&mon.m_navigate, reinterpret_cast<void*>(flue + point->TargetOffset));
  return attached ? InstallStatus::Installed : InstallStatus::Failed;
}

BOOL DetachWeixinUrlHook(CWeixinUrlMon& mon) {
  tag_HookEntry& row = mon.m_navigate;
  const BOOL detached = !row.Attached || DetachDetour(&row.Real, row.Detour);
  if (detached) row.Attached = 0;
  row.Real = nullptr;
  return detached;
}

InstallStatus InstallWeixinUrlHook() {
  return InstallHookEntryOnce(&CWeixinUrlMon::Get().m_navigate,
                              [](tag_HookEntry*) { return AttachWeixinUrlHook(CWeixinUrlMon::Get()); });
}

BOOL ReadHostUrl(uintptr_t object, std::string* text, tag_HostUrlHead* headOut) {
  text->clear();
  const size_t length = ReadHostUrlWith(object, headOut, [&](size_t n) {
    text->resize(n + 1);
    return &(*text)[0];
  });
  text->resize(length);
  return length != 0;
}

uint32_t CheckWeixinWebUrl(const char* text, size_t length) {
  if (!text) return 0;
  // The query exempts the client vendor's own pages by their host (a
  // vendor page named in another address's query or fragment exempts
  // nothing).
  return QueryWeixinWebUrl(text, length);
}

BOOL ReplaceWithWarningUrl(CWeixinUrlMon& mon, uintptr_t object, uint32_t verdictClass, const std::string& text,
                           size_t capacity, char** buffer, tag_SavedUrlParts** saved) {
  *buffer = nullptr;
  *saved = nullptr;
  const std::string warning = BuildWarningUrl(text.c_str(), verdictClass, kWarningFromTag, mon.m_hostVersion);
  if (warning.empty()) return FALSE;
  struct {
    uint8_t String[kHostStringBytes];
    uint8_t Gap[8];
    tag_UrlPartsRecord Parts;
  } seen;
  static_assert(sizeof seen == kUrlPartsOffset + sizeof(tag_UrlPartsRecord), "URL object layout");
  if (!ReadHostValue(object, &seen)) {
    NoteFault();
    return FALSE;
  }
  const uint64_t oldLength = IsLongForm(seen.String) ? Word64(seen.String + 8) : seen.String[23] & 0x7F;

  if (IsLongForm(seen.String) && warning.size() < capacity) {
    // In place: the warning address and zeros over the old text.
    std::string bytes = warning;
    bytes.resize(static_cast<size_t>(oldLength > warning.size() ? oldLength : warning.size()) + 1, '\0');
    const uint64_t newLength = warning.size();
    const uintptr_t at = static_cast<uintptr_t>(Word64(seen.String));
    // A failed write may leave the object partly rewritten; in this form it
    // keeps what it holds either way.
    if (!WriteHostMemory(reinterpret_cast<void*>(at), bytes.data(), bytes.size()) ||
        !WriteHostMemory(reinterpret_cast<void*>(object + 8), &newLength, sizeof newLength) ||
        !WriteWarningParts(object, seen.Parts.Part, warning))
      NoteFault();
    return TRUE;
  }

  // A new buffer for the one call.
  tag_SavedUrlParts* copy = CopyPartsRecord(object + kUrlPartsOffset);
  if (!copy) return FALSE;
  char* fresh = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, warning.size() + 3));
  if (!fresh) {
    FreeChain(copy);
    return FALSE;
  }
  memcpy(fresh, warning.c_str(), warning.size() + 1);
  uint8_t string[kHostStringBytes];
  const uint64_t pointer = reinterpret_cast<uintptr_t>(fresh), length = warning.size(),
                 stored = (warning.size() + 3) | kHostStringLongBit;
  memcpy(string, &pointer, 8);
  memcpy(string + 8, &length, 8);
  memcpy(string + 16, &stored, 8);
  if (!WriteHostMemory(reinterpret_cast<void*>(object), string, sizeof string)) {
    NoteFault();
    HeapFree(GetProcessHeap(), 0, fresh);
    FreeChain(copy);
    return FALSE;
  }
  // From here the object points to the buffer: it is handed back whatever
  // happens, so that the restore runs.
  *buffer = fresh;
  *saved = copy;
  if (!WriteWarningParts(object, seen.Parts.Part, warning)) NoteFault();
  return TRUE;
}

void RestoreHostUrl(uintptr_t object, const uint8_t (&string)[kHostStringBytes], char* buffer,
                    tag_SavedUrlParts* saved) {
  // The navigation may have taken the text out of the object (a move of the
  // string): then the host holds the buffer, and the object and the buffer
  // stay as the host left them.
  uint8_t now[kHostStringBytes];
  if (!ReadHostValue(object, &now)) {
    NoteFault();
    FreeChain(saved);
    return;
  }
  if (buffer && (!IsLongForm(now) || Word64(now) != reinterpret_cast<uintptr_t>(buffer))) {
    FreeChain(saved);
    return;
  }
  if (WriteHostMemory(reinterpret_cast<void*>(object), string, kHostStringBytes)) {
    if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
  } else {
    NoteFault();  // the object may still point to the buffer: it stays allocated
  }
  tag_UrlPart current[kUrlPartCount];
  if (saved && ReadHostValue(object + kUrlPartsOffset, &current)) {
    for (UrlPartIndex i : kRewrittenParts) current[i] = saved->Record.Part[i];
    if (!WriteHostMemory(reinterpret_cast<void*>(object + kUrlPartsOffset), current, sizeof current)) NoteFault();
  } else if (saved) {
    NoteFault();
  }
  FreeChain(saved);
}

uintptr_t NavigateThroughMonitor(CWeixinUrlMon& mon, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  tag_Rewrite rewrite;
  {
    CSavedLastError entry;  // the real function sees the caller's value
    NoThrow([&] { PrepareNavigation(mon, a3, &rewrite); });
  }
  void* real = mon.m_navigate.Real;
  tag_GuardedFault fault = {};
  const uintptr_t result = real ? GuardedCall4(real, a1, a2, a3, a4, &fault) : 0;
  const bool callFaulted = fault.faulted != 0;
  if (callFaulted) NoteFault();
  if (rewrite.Buffer) {
    CSavedLastError saved;
    if (callFaulted) {
      // The object's state after a fault is unknown: it keeps what it holds,
      // and the buffer it may point to stays allocated.
      FreeChain(rewrite.Saved);
    } else {
      NoThrow([&] { RestoreHostUrl(rewrite.Object, rewrite.String, rewrite.Buffer, rewrite.Saved); });
    }
  }
  return result;
}

uintptr_t UrlNavigateDetour(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  return NavigateThroughMonitor(CWeixinUrlMon::Get(), a1, a2, a3, a4);
}
