// File drop lists (CF_HDROP) as the drag-and-drop and clipboard detours
// read them, and the state those detours share.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// 1 while the module itself reads a drop list or forwards a drop, and
// during its own OleGetClipboard handling (QQ's DragQueryFileW detour
// stays out meanwhile). Process-wide, not per thread.
extern std::atomic<uint32_t> DropInProgress;
// The DragQueryFileW detour's call-through pointer, recorded at its first
// call; until then the module's own reads go through the export.
extern std::atomic<void*> DragQueryFileReal;
// GetTickCount of the last OleGetClipboard (refreshed by DragQueryFileW
// calls that follow within its window).
extern std::atomic<DWORD> QuietSince;
constexpr DWORD kQuietMs = 1000;

// The names of a locked drop list of `size` bytes, in index order; names
// that are existing directories are left out in WeChat and Weixin. A list
// that does not end inside its memory gives no names. Each name is read at
// its full length. fromDrop: a read for a drop that the module checks
// (through the export, it marks DropInProgress first). May throw
// std::bad_alloc.
std::vector<std::wstring> ReadDropList(const void* locked, SIZE_T size, bool fromDrop);

// 1 when a name of the list is blocked, every name checked through the ANSI
// code page; 0 for an empty or unreadable list.
uint32_t HdropHasBlockedFile(const void* locked, SIZE_T size);

// The names of the drop list in an HGLOBAL (locked for the read) and
// whether any is blocked (DlpAnyBlocked).
uint32_t GlobalDropListHasBlockedFile(HGLOBAL memory, bool fromDrop);
