// File drop lists (CF_HDROP) as the drag-and-drop and clipboard detours
// read them, and the state those detours share.
#pragma once
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// 1 while the module itself forwards a checked drop, and during its own
// OleGetClipboard handling (QQ's DragQueryFileW detour stays out
// meanwhile). Process-wide, not per thread.
extern std::atomic<uint32_t> g_DropInProgress;
// How long after a pinned data object handed out a drop list (or after the
// last DragQueryFileW call on it) the calls on that list need no check.
constexpr DWORD kQuietMs = 1000;

typedef UINT(WINAPI* DragQueryFileW_t)(HDROP, UINT, LPWSTR, UINT);
// DragQueryFileW as the system has it: the call-through pointer of the
// module's own row once that is attached, never the module's detour.
DragQueryFileW_t RealDragQueryFile();

// Reads the names of a locked drop list of `size` bytes into `names`, in
// index order, each at its full length, through RealDragQueryFile; names
// that are existing directories are left out in WeChat and Weixin. False
// when the memory is no list the module can read soundly: one that does not
// end inside its memory, or a name that reads empty or cannot be read in
// full. Such a list counts as blocked. May throw std::bad_alloc.
bool ReadDropList(const void* locked, SIZE_T size, std::vector<std::wstring>& names);

// The directory rule: true when the client leaves this name out of its
// checks (an existing directory in WeChat and Weixin).
bool IsNameLeftOut(const wchar_t* path);
// True in the clients that leave folders out (WeChat and Weixin).
bool FoldersLeftOut();

