#include "dlp/dlp_file_formats.h"

#include <shlobj.h>

#include <cstring>

#include "dlp/dlp_drop_list.h"

namespace {

constexpr const wchar_t* kFormatNames[kDlpFileFormatCount] = {
    nullptr, L"FileNameW", L"FileName", L"Shell IDList Array", L"FileGroupDescriptorW", L"FileGroupDescriptor",
    L"FileContents",
};

// More items than any shell selection holds: such a list is refused.
constexpr UINT kMostItems = 65536;
constexpr size_t kPathChars = MAX_PATH;

struct tag_FormatIds {
  CLIPFORMAT Id[kDlpFileFormatCount];
  tag_FormatIds() {
    Id[kFormatDropList] = CF_HDROP;
    for (size_t i = 1; i < kDlpFileFormatCount; ++i) Id[i] = CLIPFORMAT(RegisterClipboardFormatW(kFormatNames[i]));
  }
};

const tag_FormatIds& FormatIds() {
  static const tag_FormatIds ids;
  return ids;
}

// The length of the zero-ended text of `units` units at `at`; false when
// no zero lies inside.
template <typename Char>
bool TextLength(const void* at, size_t units, size_t* length) {
  for (size_t i = 0; i < units; ++i) {
    Char c;
    memcpy(&c, static_cast<const BYTE*>(at) + i * sizeof(Char), sizeof c);
    if (c == 0) {
      *length = i;
      return true;
    }
  }
  return false;
}

bool AnsiToWide(const char* text, int length, std::wstring& wide) {
  if (length <= 0) return false;
  const int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (n <= 0) return false;
  wide.assign(size_t(n), L'\0');
  return MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text, length, &wide[0], n) == n;
}

bool AddName(std::wstring name, std::vector<std::wstring>& paths) {
  if (name.empty()) return false;
  if (!IsNameLeftOut(name.c_str())) paths.push_back(std::move(name));
  return true;
}

bool OneWideName(const void* locked, SIZE_T size, std::vector<std::wstring>& paths) {
  size_t length = 0;
  if (!TextLength<wchar_t>(locked, size / sizeof(wchar_t), &length)) return false;
  std::wstring name(length, L'\0');
  memcpy(&name[0], locked, length * sizeof(wchar_t));
  return AddName(std::move(name), paths);
}

bool OneAnsiName(const void* locked, SIZE_T size, std::vector<std::wstring>& paths) {
  size_t length = 0;
  std::wstring name;
  return TextLength<char>(locked, size, &length) &&
         AnsiToWide(static_cast<const char*>(locked), int(length), name) && AddName(std::move(name), paths);
}

// The bytes of the identifier list at `offset`, its final empty item
// left off; false when it does not end inside the memory.
bool IdListAt(const BYTE* bytes, SIZE_T size, UINT offset, std::vector<BYTE>& list) {
  size_t at = offset;
  for (;;) {
    USHORT cb = 0;
    if (at > size || size - at < sizeof cb) return false;
    memcpy(&cb, bytes + at, sizeof cb);
    if (cb == 0) break;
    if (cb < sizeof cb || size - at < cb) return false;
    at += cb;
  }
  list.assign(bytes + offset, bytes + at);
  return true;
}

// Each item of a CIDA, joined to its parent folder's list and resolved to
// its file-system path.
bool IdListPaths(const void* locked, SIZE_T size, std::vector<std::wstring>& paths) {
  const BYTE* bytes = static_cast<const BYTE*>(locked);
  UINT count = 0;
  if (size < sizeof count) return false;
  memcpy(&count, bytes, sizeof count);
  if (count == 0 || count > kMostItems || (size - sizeof count) / sizeof(UINT) < size_t(count) + 1) return false;
  std::vector<BYTE> parent, item;
  for (UINT i = 0; i <= count; ++i) {
    UINT offset = 0;
    memcpy(&offset, bytes + sizeof count + i * sizeof(UINT), sizeof offset);
    if (!IdListAt(bytes, size, offset, i == 0 ? parent : item)) return false;
    if (i == 0) continue;
    // The joined list, ended by an empty item (and kept aligned).
    std::vector<BYTE> joined(parent);
    joined.insert(joined.end(), item.begin(), item.end());
    joined.resize(joined.size() + sizeof(USHORT) * 2, 0);
    wchar_t path[kPathChars] = {};
    if (!SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(joined.data()), path)) return false;
    path[kPathChars - 1] = 0;
    if (!AddName(path, paths)) return false;
  }
  return true;
}

// A descriptor name that stays inside the folder a client saves it in and
// names the file the client makes: not empty, relative, no drive, stream or
// ".." part, and no part ending in a dot or a space (the system drops those,
// so the file saved would not be the name checked).
bool IsPlainRelativeName(std::wstring& name) {
  for (wchar_t& c : name)
    if (c == L'/') c = L'\\';
  if (name.empty() || name[0] == L'\\' || name.find(L':') != std::wstring::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find(L'\\', start);
    const std::wstring part = name.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (part.empty() || part.back() == L'.' || part.back() == L' ') return false;
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

template <typename Descriptor>
bool DescriptorEntries(const void* locked, SIZE_T size, UINT* count) {
  if (size < sizeof(UINT)) return false;
  memcpy(count, locked, sizeof(UINT));
  return *count <= kMostItems && (size - sizeof(UINT)) / sizeof(Descriptor) >= *count;
}

template <typename Descriptor>
bool DescriptorPaths(const void* locked, SIZE_T size, bool wide, std::vector<std::wstring>& paths) {
  UINT count = 0;
  if (!DescriptorEntries<Descriptor>(locked, size, &count)) return false;
  const BYTE* first = static_cast<const BYTE*>(locked) + sizeof(UINT);
  const size_t units = sizeof(Descriptor::cFileName) / sizeof(Descriptor::cFileName[0]);
  for (UINT i = 0; i < count; ++i) {
    Descriptor entry;
    memcpy(&entry, first + size_t(i) * sizeof entry, sizeof entry);
    size_t length = 0;
    std::wstring name;
    if (wide) {
      if (!TextLength<wchar_t>(entry.cFileName, units, &length)) return false;
      name.assign(reinterpret_cast<const wchar_t*>(entry.cFileName), length);
    } else if (!TextLength<char>(entry.cFileName, units, &length) ||
               !AnsiToWide(reinterpret_cast<const char*>(entry.cFileName), int(length), name)) {
      return false;
    }
    if (!IsPlainRelativeName(name)) return false;
    const bool folder = (entry.dwFlags & FD_ATTRIBUTES) && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // A folder of a descriptor is left out where existing folders are.
    if (folder && FoldersLeftOut()) continue;
    paths.push_back(VirtualFilePath(name));
  }
  return true;
}

}  // namespace

CLIPFORMAT DlpFileFormatId(DlpFileFormat format) {
  return format < kDlpFileFormatCount ? FormatIds().Id[format] : 0;
}

bool FindDlpFileFormat(CLIPFORMAT id, DlpFileFormat* format) {
  if (id == 0) return false;
  for (size_t i = 0; i < kDlpFileFormatCount; ++i) {
    if (FormatIds().Id[i] != id) continue;
    *format = DlpFileFormat(i);
    return true;
  }
  return false;
}

bool DlpFormatPaths(DlpFileFormat format, const void* locked, SIZE_T size, std::vector<std::wstring>& paths) {
  if (!locked) return false;
  switch (format) {
    case kFormatDropList: {
      std::vector<std::wstring> names;
      if (!ReadDropList(locked, size, names)) return false;
      paths.insert(paths.end(), names.begin(), names.end());
      return true;
    }
    case kFormatFileNameW:
      return OneWideName(locked, size, paths);
    case kFormatFileName:
      return OneAnsiName(locked, size, paths);
    case kFormatIdList:
      return IdListPaths(locked, size, paths);
    case kFormatDescriptorW:
      return DescriptorPaths<FILEDESCRIPTORW>(locked, size, true, paths);
    case kFormatDescriptorA:
      return DescriptorPaths<FILEDESCRIPTORA>(locked, size, false, paths);
    default:
      return false;
  }
}

bool DescriptorCount(DlpFileFormat format, const void* locked, SIZE_T size, UINT* count) {
  if (!locked) return false;
  if (format == kFormatDescriptorW) return DescriptorEntries<FILEDESCRIPTORW>(locked, size, count);
  if (format == kFormatDescriptorA) return DescriptorEntries<FILEDESCRIPTORA>(locked, size, count);
  return false;
}

std::wstring VirtualFilePath(const std::wstring& name) {
  wchar_t folder[kPathChars + 1] = {};
  const DWORD n = GetTempPathW(kPathChars + 1, folder);
  std::wstring path = n > 0 && n <= kPathChars ? std::wstring(folder, n) : std::wstring(L"C:\\");
  if (path.back() != L'\\') path += L'\\';
  return path + name;
}
