// Targets over what the outbound-file detours read from a client: the
// open dialog's multi-selection buffer, file drop lists (CF_HDROP, from a
// drop or the clipboard) and the other formats that name files.
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>

#include <cstring>

#include "dlp/dlp_dialog_rules.h"
#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_file_formats.h"
#include "fuzz/fuzz.h"

namespace {

std::string WideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::string Printable(const std::vector<std::wstring>& names) {
  std::string out;
  for (const std::wstring& n : names) out += FuzzFormat("[%ls]", n.c_str());
  return out;
}

// The buffer as its description reads: strings ended by a zero inside the
// buffer, up to the first empty one; the first is the folder when more
// follow.
std::vector<std::wstring> ReferenceSelection(const wchar_t* units, size_t count) {
  std::vector<std::wstring> strings;
  std::wstring current;
  for (size_t i = 0; i < count; ++i) {
    if (units[i]) {
      current += units[i];
      continue;
    }
    if (current.empty()) break;
    strings.push_back(current);
    current.clear();
  }
  if (strings.size() < 2) return strings;
  std::vector<std::wstring> paths;
  for (size_t i = 1; i < strings.size(); ++i) paths.push_back(strings[0] + L"\\" + strings[i]);
  return paths;
}

// A drop list as DragQueryFileW reads it: names from pFiles on, wherever
// that lies (inside the header too), each ended by a zero (8-bit in the
// ANSI code page unless fWide); the first name is taken whatever it holds,
// and an empty name after it ends the list. `outside`: the walk needs a
// unit beyond the memory.
std::wstring FromAnsi(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &wide[0], n);
  return wide;
}

std::vector<std::wstring> SystemDropNames(const uint8_t* data, size_t size, bool& outside) {
  DROPFILES header;
  memcpy(&header, data, sizeof header);
  const size_t unit = header.fWide ? 2 : 1;
  outside = true;
  size_t at = header.pFiles;
  auto zeroAt = [&](size_t pos) { return data[pos] == 0 && (unit == 1 || data[pos + 1] == 0); };
  std::vector<std::wstring> names;
  do {
    std::string current;
    for (;; at += unit) {
      if (at > size || size - at < unit) return names;
      if (zeroAt(at)) break;
      current.append(reinterpret_cast<const char*>(data + at), unit);
    }
    at += unit;
    names.push_back(unit == 2 ? std::wstring(reinterpret_cast<const wchar_t*>(current.data()), current.size() / 2)
                              : FromAnsi(current));
    if (at > size || size - at < unit) return names;
  } while (!zeroAt(at));
  outside = false;
  return names;
}

}  // namespace

void OpenFileNameCorpus(FuzzCorpus& c) {
  c.Seed(FuzzLiteral(L"C:\\dir\0a.txt\0b.txt\0\0"));
  c.Seed(FuzzLiteral(L"C:\\dir\\one.txt\0\0"));
  c.Seed(FuzzLiteral(L"C:\\\0a\0\0b\0"));
  c.Seed(FuzzLiteral(L"C:\\dir\0a.txt\0b.tx"));
  c.Token(FuzzLiteral(L"\0"));
  c.Token(FuzzLiteral(L"\0\0"));
  c.Token(L"\\");
  c.Token(std::wstring(300, L'n'));
}

// A buffer of `size` bytes given as nMaxFile: nothing after it may be read.
bool FuzzOpenFileName(uint8_t* data, size_t size, std::string& why) {
  const wchar_t* units = reinterpret_cast<const wchar_t*>(data);
  const size_t count = size / sizeof(wchar_t);
  std::vector<std::wstring> got = ParseOpenFileNameBuffer(units, count);
  std::vector<std::wstring> want = ReferenceSelection(units, count);
  if (got == want) return true;
  why = "paths " + Printable(got) + ", the buffer says " + Printable(want);
  return false;
}

void OpenFileNameACorpus(FuzzCorpus& c) {
  c.Seed(std::string("C:\\dir\0a.txt\0b.txt\0\0", 20));
  c.Seed(std::string("C:\\dir\\one.txt\0\0", 17));
  c.Seed(std::string("C:\\\xc7\xeb\0\xc7\0\0", 10));
  c.Seed(std::string("C:\\dir\0a.txt\0b.tx", 17));
  c.Token(std::string(1, '\0'));
  c.Token(std::string(2, '\0'));
  c.Token("\xc7");
  c.Token(std::string(300, 'n'));
}

// An 8-bit explorer-style buffer of `size` bytes given as nMaxFile: each
// string is converted on its own, and nothing after the buffer is read.
bool FuzzOpenFileNameA(uint8_t* data, size_t size, std::string& why) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::vector<std::wstring> got =
      OpenFileNameSelectionA(bytes, size, OFN_EXPLORER | OFN_ALLOWMULTISELECT, 0, CP_ACP);
  std::vector<std::wstring> strings;
  for (size_t at = 0; at < size;) {
    const void* zero = memchr(bytes + at, 0, size - at);
    if (!zero || zero == bytes + at) break;
    const size_t end = size_t(static_cast<const char*>(zero) - bytes);
    strings.push_back(FromAnsi(std::string(bytes + at, end - at)));
    at = end + 1;
  }
  std::vector<std::wstring> want = strings;
  if (strings.size() > 1) {
    want.clear();
    for (size_t i = 1; i < strings.size(); ++i) want.push_back(strings[0] + L"\\" + strings[i]);
  }
  if (got == want) return true;
  why = "paths " + Printable(got) + ", the buffer says " + Printable(want);
  return false;
}

void DropListCorpus(FuzzCorpus& c) {
  DROPFILES header = {};
  header.pFiles = sizeof header;
  header.fWide = TRUE;
  std::string wide(reinterpret_cast<const char*>(&header), sizeof header);
  c.Seed(wide + WideBytes(FuzzLiteral(L"C:\\a.txt\0D:\\b c\\d.doc\0\0")));
  c.Seed(wide + WideBytes(FuzzLiteral(L"C:\\a.txt")));
  header.fWide = FALSE;
  std::string ansi(reinterpret_cast<const char*>(&header), sizeof header);
  c.Seed(ansi + std::string("C:\\a.txt\0C:\\\xc7\xeb.txt\0\0", 20));
  header.pFiles = 4096;
  c.Seed(std::string(reinterpret_cast<const char*>(&header), sizeof header) + std::string(16, '\0'));
  c.Token(std::string(2, '\0'));
  c.Token(std::string(4, '\0'));
  c.Token(WideBytes(L"C:\\"));
}

// Drop-list memory of `size` bytes: a list read soundly is exactly the
// names DragQueryFileW reads from the same memory, and an honest list (its
// names after the header, none empty, its end inside the memory) is read
// soundly; nothing is read after the memory. The memory is writable, as a
// locked global block is (locking it through its address, as DragQueryFileW
// does, probes it with a write that changes nothing).
bool FuzzDropList(uint8_t* data, size_t size, std::string& why) {
  g_DlpHostCode = 0;
  std::vector<std::wstring> got;
  const bool sound = ReadDropList(data, size, got);
  if (size < sizeof(DROPFILES)) {
    if (!sound) return true;
    why = "names " + Printable(got) + " from less than a header";
    return false;
  }
  // The list is read through DragQueryFileW, which takes memory that is not
  // aligned like a pointer for a handle and reads nothing from it.
  if (GlobalLock(data) != data) {
    if (!sound) return true;
    why = "names " + Printable(got) + " from memory that DragQueryFileW cannot read";
    return false;
  }
  GlobalUnlock(data);
  bool outside = true;
  const std::vector<std::wstring> system = SystemDropNames(data, size, outside);
  if (sound) {
    if (!outside && got == system) return true;
    why = "names " + Printable(got) + ", DragQueryFileW reads " + Printable(system) + (outside ? " and beyond" : "");
    return false;
  }
  DROPFILES header;
  memcpy(&header, data, sizeof header);
  bool honest = !outside && header.pFiles >= sizeof(DROPFILES);
  for (const std::wstring& name : system)
    honest = honest && !name.empty() && name.size() < 0x8000 && name.find(L'\0') == std::wstring::npos;
  if (!honest) return true;
  why = "the list " + Printable(system) + " is not read";
  return false;
}

namespace {

constexpr DlpFileFormat kNamingFormats[] = {kFormatFileNameW, kFormatFileName, kFormatIdList, kFormatDescriptorW,
                                            kFormatDescriptorA};

// What a descriptor's path must look like: the temporary folder, then a
// relative name without drive, stream or ".." parts, nor a part that ends in
// a dot or a space.
bool IsVirtualPath(const std::wstring& path, const std::wstring& folder, std::string& why) {
  if (path.compare(0, folder.size(), folder) != 0) {
    why = FuzzFormat("virtual path [%ls] outside [%ls]", path.c_str(), folder.c_str());
    return false;
  }
  const std::wstring name = L"\\" + path.substr(folder.size()) + L"\\";
  if (name.size() > 2 && name.find(L':') == std::wstring::npos && name.find(L"\\\\") == std::wstring::npos &&
      name.find(L".\\") == std::wstring::npos && name.find(L" \\") == std::wstring::npos &&
      name.find(L'/') == std::wstring::npos)
    return true;
  why = FuzzFormat("virtual path [%ls] leaves its folder", path.c_str());
  return false;
}

}  // namespace

void FileFormatsCorpus(FuzzCorpus& c) {
  c.Seed(std::string("\0", 1) + WideBytes(FuzzLiteral(L"C:\\a.txt\0")));
  c.Seed(std::string("\1C:\\a.txt\0", 10));
  // A CIDA: the desktop and one item of a bare name.
  const unsigned char cida[] = {2, 1, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 0, 0, 6, 0, 'a', 0, 0, 0};
  c.Seed(std::string(reinterpret_cast<const char*>(cida), sizeof cida));
  FILEDESCRIPTORW w = {};
  wcscpy(w.cFileName, L"dir\\a.txt");
  UINT one = 1;
  c.Seed(std::string("\3", 1) + std::string(reinterpret_cast<const char*>(&one), 4) +
         std::string(reinterpret_cast<const char*>(&w), sizeof w));
  FILEDESCRIPTORA a = {};
  strcpy(a.cFileName, "..\\a.txt");
  c.Seed(std::string("\4", 1) + std::string(reinterpret_cast<const char*>(&one), 4) +
         std::string(reinterpret_cast<const char*>(&a), sizeof a));
  c.Token(std::string(2, '\0'));
  c.Token(WideBytes(L".."));
  c.Token(WideBytes(L":"));
}

// Memory of the naming file formats (the first byte picks which): nothing
// is read outside it, a sound FileNameW is exactly its text up to the first
// zero, and every path a descriptor gives stays inside the temporary folder.
bool FuzzFileFormats(uint8_t* data, size_t size, std::string& why) {
  if (size == 0) return true;
  g_DlpHostCode = 0;
  const DlpFileFormat format = kNamingFormats[data[0] % 5];
  std::vector<std::wstring> paths;
  const bool sound = DlpFormatPaths(format, data + 1, size - 1, paths);
  if (!sound) return true;
  for (const std::wstring& p : paths) {
    if (p.empty() || p.find(L'\0') != std::wstring::npos) {
      why = "an empty or cut path " + Printable(paths);
      return false;
    }
  }
  if (format == kFormatFileNameW) {
    std::wstring text;
    for (size_t i = 1; i + 1 < size; i += 2) {
      wchar_t c;
      memcpy(&c, data + i, sizeof c);
      if (c == 0) break;
      text += c;
    }
    if (paths.size() == 1 && paths[0] == text) return true;
    why = "FileNameW " + Printable(paths) + ", the memory says " + Printable({text});
    return false;
  }
  if (format == kFormatDescriptorW || format == kFormatDescriptorA) {
    const std::wstring folder = VirtualFilePath(L"");
    for (const std::wstring& p : paths)
      if (!IsVirtualPath(p, folder, why)) return false;
  }
  return true;
}
