// Movable global memory as the clipboard and data objects hand it out: a
// wide file-drop list and a UTF-16 text.
#pragma once
#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace testsupport {

// A CF_HDROP list of wide names, each ended by a zero, the list by one more.
inline HGLOBAL GlobalDropList(const std::vector<std::wstring>& files) {
  size_t chars = 1;
  for (const std::wstring& f : files) chars += f.size() + 1;
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
  if (!memory) return nullptr;
  DROPFILES* header = static_cast<DROPFILES*>(GlobalLock(memory));
  header->pFiles = sizeof(DROPFILES);
  header->fWide = TRUE;
  wchar_t* at = reinterpret_cast<wchar_t*>(header + 1);
  for (const std::wstring& f : files) {
    wmemcpy(at, f.c_str(), f.size());
    at += f.size() + 1;
  }
  GlobalUnlock(memory);
  return memory;
}

inline HGLOBAL GlobalText(const wchar_t* text) {
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return nullptr;
  memcpy(GlobalLock(memory), text, bytes);
  GlobalUnlock(memory);
  return memory;
}

}  // namespace testsupport
