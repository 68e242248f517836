// Targets over what the outbound-file detours read from a client: the
// open dialog's multi-selection buffer and file drop lists (CF_HDROP, from
// a drop or the clipboard).
#include <windows.h>
#include <shlobj.h>

#include <cstring>

#include "dlp/dlp_dialog_rules.h"
#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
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

// A drop list as the platform reads it: a DROPFILES header, then at pFiles
// zero-terminated names (8-bit in the ANSI code page unless fWide), ended
// by an empty name after the first (the first is taken whatever it holds);
// none unless that end lies inside the memory.
std::wstring FromAnsi(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), &wide[0], n);
  return wide;
}

std::vector<std::wstring> ReferenceDropNames(const uint8_t* data, size_t size) {
  DROPFILES header;
  if (size < sizeof header) return {};
  memcpy(&header, data, sizeof header);
  const size_t unit = header.fWide ? 2 : 1;
  if (header.pFiles < sizeof header || header.pFiles > size) return {};
  std::vector<std::wstring> names;
  std::string current;
  bool first = true;
  for (size_t at = header.pFiles; size - at >= unit; at += unit) {
    if (data[at] != 0 || (unit == 2 && data[at + 1] != 0)) {
      current.append(reinterpret_cast<const char*>(data + at), unit);
      continue;
    }
    if (current.empty() && !first) return names;
    names.push_back(unit == 2 ? std::wstring(reinterpret_cast<const wchar_t*>(current.data()), current.size() / 2)
                              : FromAnsi(current));
    current.clear();
    first = false;
  }
  return {};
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

// Drop-list memory of `size` bytes: the names as the list says them, each
// in full, and nothing read after the memory. The memory is writable, as a
// locked global block is (locking it through its address, as DragQueryFileW
// does, probes it with a write that changes nothing).
bool FuzzDropList(uint8_t* data, size_t size, std::string& why) {
  DlpHostCode = 0;
  std::vector<std::wstring> got = ReadDropList(data, size, false);
  if (size < sizeof(DROPFILES)) {
    if (got.empty()) return true;
    why = "names " + Printable(got) + " from less than a header";
    return false;
  }
  // The list is read through DragQueryFileW, which takes memory that is not
  // aligned like a pointer for a handle and reads nothing from it.
  if (GlobalLock(data) != data) {
    if (got.empty()) return true;
    why = "names " + Printable(got) + " from memory that DragQueryFileW cannot read";
    return false;
  }
  GlobalUnlock(data);
  std::vector<std::wstring> want = ReferenceDropNames(data, size);
  // An empty name cannot be read apart from the end of the list.
  std::vector<std::wstring> nonEmpty;
  for (const std::wstring& w : want)
    if (!w.empty()) nonEmpty.push_back(w);
  if (got == nonEmpty) return true;
  why = "names " + Printable(got) + ", the list says " + Printable(nonEmpty);
  return false;
}
