// WeChat's built-in browser (WeChatAppEx.exe): the navigation function of its
// module "flue.dll" is detoured at the place the hook-point file names. Each
// navigation's address is read from the browser's URL object; a dangerous one
// is replaced by the suite's warning page before the function runs.
//
// Host memory: every read and write of the browser's URL object goes
// through ReadHostMemory/WriteHostMemory (runtime/host_memory.h), whose
// copies end at a byte that cannot be read or written, so a bad object gives
// a failed copy, never a fault. A failed copy counts as a fault:
// g_WeixinUrlFaulted is set and from then on the detour only forwards calls.
// The navigation function itself runs under GuardedCall4 (hook/framework/guarded_call.h):
// an exception that leaves it ends that call with 0 and sets the flag too.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hook/framework/hook_entry.h"
#include "hook/framework/install_status.h"
#include "hook/framework/singleton.h"
#include "url/hook_points.h"
#include "url/url_hook_point.h"
#include "url/url_parts.h"

// The browser's module with the navigation function: hooked in the browser's
// main process when it is loaded, at once or when it arrives.
constexpr wchar_t kFlueModule[] = L"flue.dll";

// The browser's URL object:
//   0-23   the text: inline when the top bit of byte 23 is clear (length in
//          bits 0-6 of byte 23, capacity 22), else a pointer, the length and
//          the capacity with the top bit set; the text is followed by a zero
//   32-111 the parts record: (begin, length) of the eight parts, two flag
//          bytes at 64 and 65, at 72 a nested parts record or null
constexpr size_t kHostStringBytes = 24;
constexpr size_t kHostStringInlineCapacity = 22;
constexpr uint64_t kHostStringLongBit = 1ull << 63;
constexpr size_t kUrlPartsOffset = 32;
constexpr size_t kUrlQueryMinLength = 9;
constexpr size_t kUrlQueryMaxLength = 0x7FFFFF;
// Nested parts records are copied this deep at most.
constexpr int kUrlNestedCopyDepth = 8;

struct tag_UrlPartsRecord {
  tag_UrlPart Part[kUrlPartCount];
  uint8_t Flags[2];
  uint8_t Reserved[6];
  uint64_t Nested;  // the browser's nested record, or 0
};
static_assert(sizeof(tag_UrlPartsRecord) == 80, "parts record layout");

// The object's first 96 bytes: the text and the parts' positions.
struct tag_HostUrlHead {
  uint8_t String[kHostStringBytes];
  uint8_t Gap[8];
  tag_UrlPart Part[kUrlPartCount];
};
static_assert(sizeof(tag_HostUrlHead) == 96, "URL object layout");

// A copy of an object's parts record and of its nested records.
struct tag_SavedUrlParts {
  tag_UrlPartsRecord Record;
  tag_SavedUrlParts* Nested;
};

// Set once a read or rewrite of a URL object, or the navigation function,
// faulted; never cleared.
extern volatile LONG g_WeixinUrlFaulted;

// The detour over the navigation function.
uintptr_t UrlNavigateDetour(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4);

class CWeixinUrlMon : public CSingleton<CWeixinUrlMon> {
 public:
  // Keeps the first hook point it is given: 1 when one is held that
  // AttachWeixinUrlHook can use.
  BOOL SetHookPoints(uint32_t type, const std::vector<tag_HookPointItem>& items);
  // The receiver for LoadHookPoints; context is the monitor.
  static BOOL ReceiveHookPoints(void* context, uint32_t type, const std::vector<tag_HookPointItem>& items);
  // m_hostVersion from the host's file version.
  void SetHostVersion(uint32_t versionMS, uint32_t versionLS);

  // The hook's row: the navigation function of "flue.dll", at the held hook
  // point (AttachWeixinUrlHook finds it there). Real is the call-through
  // pointer the detour uses.
  tag_HookEntry m_navigate = {.Module = kFlueModule, .Function = nullptr,
                              .Detour = reinterpret_cast<void*>(&UrlNavigateDetour)};
  tag_UrlHookPoint* m_hookPoint = nullptr;
  char m_hostVersion[20] = {};
};

// Fills the monitor's row from its hook point in the loaded "flue.dll" and
// attaches it (AttachHookEntryAt: at once, never queued) when the pattern
// matches there: Installed when attached, NotThisHost without a usable
// point, "flue.dll" or a match, Failed when the attach failed.
InstallStatus AttachWeixinUrlHook(CWeixinUrlMon& mon);
// Takes the monitor's detour out again: TRUE when none was in or it came out.
BOOL DetachWeixinUrlHook(CWeixinUrlMon& mon);
// The process's monitor's hook, at most once (InstallHookEntryOnce over
// AttachWeixinUrlHook).
InstallStatus InstallWeixinUrlHook();

// The detour's work for a given monitor (the detour passes the process's).
uintptr_t NavigateThroughMonitor(CWeixinUrlMon& mon, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4);

// The object's address when it may be queried (http or https, 9 to 0x7FFFFF
// ASCII characters, a parts record that is not empty); head (may be null)
// gets the object's first 96 bytes. A failed read sets g_WeixinUrlFaulted.
BOOL ReadHostUrl(uintptr_t object, std::string* text, tag_HostUrlHead* head = nullptr);
// The class for an address of the built-in browser: 0 for the client
// vendor's own pages, else the suite's answer.
uint32_t CheckWeixinWebUrl(const char* text, size_t length);
// Rewrites the object to hold the warning address for (text, class):
// in place when it is in long form with room (nothing is handed back), else
// with a new buffer (handed back with a copy of the parts record; the caller
// puts the object back with RestoreHostUrl). 1 when the object was
// rewritten. capacity: the long form's stored capacity, 22 for inline.
BOOL ReplaceWithWarningUrl(CWeixinUrlMon& mon, uintptr_t object, uint32_t verdictClass, const std::string& text,
                           size_t capacity, char** buffer, tag_SavedUrlParts** saved);
// When the object still holds the buffer: puts the text bytes and the
// scheme, host, path and query back and frees the buffer. When the navigation
// took the text out of the object (the host holds the buffer now), the object
// and the buffer are left as the host left them. The copy is freed either way.
void RestoreHostUrl(uintptr_t object, const uint8_t (&string)[kHostStringBytes], char* buffer,
                    tag_SavedUrlParts* saved);
