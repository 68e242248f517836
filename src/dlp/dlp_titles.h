// The window titles by which the clients' dialogs are told apart: the
// clients' own user-interface texts, each in UTF-16 and in the 8-bit form of
// code page 936 (what GetWindowTextA gives on a Chinese system), kept in one
// table and compared through the helpers below.
#pragma once
#include <windows.h>

#include <cstddef>

enum DlpTitle : size_t {
  kTitleOpen,                 // 打开
  kTitleSelectFolder,         // 选择文件夹
  kTitleSelectDownloadFolder, // 选择下载目录
  kTitleSettings,             // 设置
  kTitleSaveAs,               // 另存为
  kTitleSelectSaveFolder,     // 选择保存目录
  kTitleSelectFileOrFolder,   // 选择文件/文件夹
  kTitlePleaseSelect,         // 请选择
  kTitlePleaseSelectFileOrFolder,  // 请选择文件/文件夹
  kTitleSaveAsLatin,          // save as (compared in lower case)
  kTitleChromeLegacyWindow,   // the Chromium child window of the clients built on it
  kDlpTitleCount
};

struct tag_DlpTitleText {
  const wchar_t* Wide;
  const char* Cp936;
};
extern const tag_DlpTitleText kDlpTitles[kDlpTitleCount];

// Exactly the title (UTF-16).
bool IsTitle(const wchar_t* text, DlpTitle title);
// The title occurs in text (UTF-16).
bool HasTitle(const wchar_t* text, DlpTitle title);
// Exactly the title's code-page-936 form, ASCII letters compared without
// regard to case.
bool IsTitleCp936(const char* text, DlpTitle title);

// Text of at most `chars` characters read from a window (empty when it has
// none or cannot be read); the buffer holds chars + 1.
void ReadWindowTitle(HWND window, wchar_t* buffer, int chars);
// ASCII letters of a zero-terminated text changed in place.
void AsciiLower(wchar_t* text);
void AsciiUpper(wchar_t* text);
