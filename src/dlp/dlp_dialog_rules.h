// The decisions of the file-dialog detours that depend only on their
// inputs: the paths of an open dialog's buffer, the kind of dialog a title
// names, and the per-client signs of a dialog that chooses where to save or
// download (which is never checked).
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/dlp_client.h"

// The paths of a GetOpenFileNameW multi-selection buffer of `capacity`
// characters: zero-terminated strings one after the other, ended by an
// empty one. A single string is itself the path; with more, the first is
// the folder and each further non-empty one a file name in it (folder + "\"
// + name, also when the folder ends in a backslash). Nothing is read at or
// beyond `capacity`; a string that does not end inside it is left out, and
// so is the final empty string when it is missing. May throw std::bad_alloc.
std::vector<std::wstring> ParseOpenFileNameBuffer(const wchar_t* buffer, size_t capacity);
// The paths of an old-style multi-selection buffer (OFN_ALLOWMULTISELECT
// without OFN_EXPLORER): one string, the folder and the (short) names
// separated by blanks, the first name at fileOffset. It is a multi-selection
// when a blank comes right before fileOffset, each path folder + "\" + name;
// otherwise the string is itself the one path. Nothing is read at or beyond
// `capacity`; a string that does not end inside it gives no path. May throw
// std::bad_alloc.
std::vector<std::wstring> ParseOldStyleSelection(const wchar_t* buffer, size_t capacity, size_t fileOffset);

// The paths an open dialog returned in its buffer of `capacity`
// characters, by its flags: a multi-selection of either style, or the one
// path. May throw std::bad_alloc.
std::vector<std::wstring> OpenFileNameSelection(const wchar_t* buffer, size_t capacity, DWORD flags,
                                                size_t fileOffset);
// The same for the 8-bit dialog's buffer of `capacity` bytes in codePage
// (fileOffset counts bytes): converted, then read as the UTF-16 buffer is.
std::vector<std::wstring> OpenFileNameSelectionA(const char* buffer, size_t capacity, DWORD flags,
                                                 size_t fileOffset, UINT codePage);

// The kinds of the last dialog window shown in WeiyunApp and Weixin.
enum DialogKindValue : uint32_t {
  kDialogNone = 0,
  kDialogOpen = 1,            // "打开"
  kDialogSelectFolder = 2,    // "选择文件夹"
  kDialogDownloadFolder = 3,  // "选择下载目录", WeiyunApp only
};
// The kind after a window with this title was shown in that client; a
// title of no known kind, or another client, leaves `current`.
uint32_t DialogKindAfter(DlpClient client, const wchar_t* title, uint32_t current);

// A code-page-936 title (as GetWindowTextA reads it) of the dialog boxes
// whose OK button is watched.
bool IsWatchedDialogTitle(const char* title);
// A COM dialog title (ASCII letters already in lower case) of a dialog that
// saves: never checked.
bool IsSaveDialogTitle(const wchar_t* loweredTitle);

// aDrive: the colour of the last click in its main window shows that a
// dialog chooses a folder to save into.
bool IsADriveSaveClickColour(COLORREF colour);
// Feishu: the colour in its upload bar of a dialog that does not upload.
bool IsFeishuNonUploadColour(COLORREF colour);
// Feishu without the sibling window: the build below which the dialog is
// taken as no upload (an unknown build counts as below).
constexpr DWORD kFeishuMinUploadBuild = 9000;
// The build above which an events object that offers IMarshal is left alone.
constexpr DWORD kMarshalledEventsBuild = 20000;

// DingTalk: return addresses captured, and how many of them must lie in
// its "MainFrame.dll" for an upload dialog.
constexpr unsigned kDingTalkFrames = 25;
constexpr unsigned kDingTalkMainFrameFrames = 16;
