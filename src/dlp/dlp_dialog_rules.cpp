#include "dlp/dlp_dialog_rules.h"

#include <commdlg.h>

#include <climits>

#include "dlp/dlp_titles.h"

namespace {

// The titles that say which dialog comes, in the clients whose row has
// kDlpDialogKindByTitle.
struct tag_KindRow {
  DlpClient Client;
  DlpTitle Title;
  uint32_t Kind;
};
const tag_KindRow kKinds[] = {
    {DlpClient::WeiyunApp, kTitleOpen, kDialogOpen},
    {DlpClient::WeiyunApp, kTitleSelectFolder, kDialogSelectFolder},
    {DlpClient::WeiyunApp, kTitleSelectDownloadFolder, kDialogDownloadFolder},
    {DlpClient::Weixin, kTitleOpen, kDialogOpen},
    {DlpClient::Weixin, kTitleSelectFolder, kDialogSelectFolder},
};

const DlpTitle kWatchedDialogs[] = {kTitleSelectFileOrFolder, kTitlePleaseSelect, kTitlePleaseSelectFileOrFolder};
const DlpTitle kSaveDialogs[] = {kTitleSaveAs, kTitleSaveAsLatin, kTitleSelectSaveFolder};

// aDrive's save-folder colours besides white and the one range.
const COLORREF kADriveColours[] = {0x363131, 0x443837, 0x51403D, 0x6D4E49, 0x845A53, 0x9B675E,
                                   0xA76D63, 0xC77E70, 0xD08375, 0xDA8979, 0xED9281, 0xF69886};
constexpr COLORREF kADriveRangeFirst = 0xFF907A, kADriveRangeLast = 0xFFF7F6, kWhite = 0xFFFFFF;
const COLORREF kFeishuColours[] = {0xF7F6F5, 0x262626};

// Each name in the folder: folder + "\\" + name, also when the folder ends
// in a backslash.
std::vector<std::wstring> PathsInFolder(const std::wstring& folder, const std::vector<std::wstring>& names) {
  std::vector<std::wstring> paths;
  paths.reserve(names.size());
  for (const std::wstring& name : names) paths.push_back(folder + L"\\" + name);
  return paths;
}

}  // namespace

std::vector<std::wstring> ParseOpenFileNameBuffer(const wchar_t* buffer, size_t capacity) {
  std::vector<std::wstring> strings;
  if (!buffer) return strings;
  size_t at = 0;
  while (at < capacity) {
    size_t end = at;
    while (end < capacity && buffer[end]) ++end;
    if (end == capacity || end == at) break;  // cut off, or the final empty string
    strings.emplace_back(buffer + at, end - at);
    at = end + 1;
  }
  if (strings.size() <= 1) return strings;
  return PathsInFolder(strings[0], std::vector<std::wstring>(strings.begin() + 1, strings.end()));
}

std::vector<std::wstring> ParseOldStyleSelection(const wchar_t* buffer, size_t capacity, size_t fileOffset) {
  if (!buffer) return {};
  size_t length = 0;
  while (length < capacity && buffer[length]) ++length;
  if (length == 0 || length == capacity) return {};
  const std::wstring text(buffer, length);
  if (fileOffset == 0 || fileOffset >= length || text[fileOffset - 1] != L' ') return {text};
  std::vector<std::wstring> names;
  for (size_t at = fileOffset; at < length;) {
    size_t end = text.find(L' ', at);
    if (end == std::wstring::npos) end = length;
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (names.empty()) return {text};
  return PathsInFolder(text.substr(0, fileOffset - 1), names);
}

std::vector<std::wstring> OpenFileNameSelection(const wchar_t* buffer, size_t capacity, DWORD flags,
                                                size_t fileOffset) {
  if (!buffer || capacity == 0) return {};
  if (flags & OFN_ALLOWMULTISELECT) {
    return (flags & OFN_EXPLORER) ? ParseOpenFileNameBuffer(buffer, capacity)
                                  : ParseOldStyleSelection(buffer, capacity, fileOffset);
  }
  size_t length = 0;
  while (length < capacity && buffer[length]) ++length;
  if (length == 0 || length == capacity) return {};
  return {std::wstring(buffer, length)};
}

std::vector<std::wstring> OpenFileNameSelectionA(const char* buffer, size_t capacity, DWORD flags,
                                                 size_t fileOffset, UINT codePage) {
  if (!buffer || capacity == 0) return {};
  // Each string on its own: a lead byte before its terminator cannot take
  // the terminator into a character.
  auto wide = [&](const char* text, size_t bytes) {
    if (bytes == 0 || bytes > INT_MAX) return std::wstring();
    const int n = MultiByteToWideChar(codePage, 0, text, int(bytes), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0 && MultiByteToWideChar(codePage, 0, text, int(bytes), &out[0], n) != n) out.clear();
    return out;
  };
  auto stringEnd = [&](size_t at) {
    while (at < capacity && buffer[at]) ++at;
    return at;
  };
  if ((flags & OFN_ALLOWMULTISELECT) && (flags & OFN_EXPLORER)) {
    std::vector<std::wstring> strings;
    for (size_t at = 0; at < capacity;) {
      const size_t end = stringEnd(at);
      if (end == capacity || end == at) break;  // cut off, or the final empty string
      strings.push_back(wide(buffer + at, end - at));
      if (strings.back().empty()) return {};
      at = end + 1;
    }
    if (strings.size() <= 1) return strings;
    return PathsInFolder(strings[0], std::vector<std::wstring>(strings.begin() + 1, strings.end()));
  }
  const size_t length = stringEnd(0);
  if (length == 0 || length == capacity) return {};
  const std::wstring text = wide(buffer, length);
  if (text.empty()) return {};
  if (!(flags & OFN_ALLOWMULTISELECT)) return {text};
  const size_t offset = fileOffset > 0 && fileOffset < length ? wide(buffer, fileOffset).size() : 0;
  return ParseOldStyleSelection(text.c_str(), text.size() + 1, offset);
}

uint32_t DialogKindAfter(DlpClient client, const wchar_t* title, uint32_t current) {
  for (const tag_KindRow& row : kKinds)
    if (row.Client == client && IsTitle(title, row.Title)) return row.Kind;
  return current;
}

bool IsWatchedDialogTitle(const char* title) {
  if (!title || !title[0]) return false;
  for (DlpTitle t : kWatchedDialogs)
    if (IsTitleCp936(title, t)) return true;
  return false;
}

bool IsSaveDialogTitle(const wchar_t* loweredTitle) {
  for (DlpTitle t : kSaveDialogs)
    if (HasTitle(loweredTitle, t)) return true;
  return false;
}

bool IsADriveSaveClickColour(COLORREF colour) {
  if (colour == kWhite || (colour >= kADriveRangeFirst && colour <= kADriveRangeLast)) return true;
  for (COLORREF c : kADriveColours)
    if (c == colour) return true;
  return false;
}

bool IsFeishuNonUploadColour(COLORREF colour) {
  for (COLORREF c : kFeishuColours)
    if (c == colour) return true;
  return false;
}
