// The outbound-file detours' own rules, called in-process with explicit
// inputs: the open dialog's multi-selection buffer, the clients' titles and
// colours, drop lists that lie about themselves, and the replacement
// methods and procedures called on objects and windows they do not know.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "dlp/dlp_detours.h"
#include "dlp/dlp_dialog_rules.h"
#include "dlp/dlp_drop_list.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_file_formats.h"
#include "dlp/dlp_titles.h"

namespace {

// Units placed so that the last one ends right before a page that cannot be
// read: a read past the end faults.
class GuardedUnits {
 public:
  // The vector of units is copied against the end of the first page, so the start address depends
  // on the length: 13 units take 26 bytes and begin at byte 4070 of 4096. The units have to fit in
  // one page, at most 2048 of them; the longest case here uses 307.
  explicit GuardedUnits(const std::wstring& units) {
    // Both pages are reserved in one call and only the first is committed. This keeps the second
    // page part of this allocation, so nothing else can be mapped there and make a read past the
    // end succeed.
    base_ = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base_, kPage, MEM_COMMIT, PAGE_READWRITE);
    data_ = reinterpret_cast<wchar_t*>(base_ + kPage) - units.size();
    wmemcpy(data_, units.data(), units.size());
  }
  // MEM_RELEASE needs a size of 0 and the address the reservation returned, which is why base_ is
  // kept beside data_.
  ~GuardedUnits() { VirtualFree(base_, 0, MEM_RELEASE); }
  const wchar_t* data() const { return data_; }

 private:
  static constexpr size_t kPage = 4096;
  BYTE* base_;
  wchar_t* data_;
};

// The explicit count keeps zeros inside the text, where a string built from the pointer alone
// would stop at the first one. n may include the literal's own terminator but must not go beyond
// it. Counting exactly sets where a buffer is cut: folder 4, zero 1, "x.txt" 5, zero 1 and "yy" 2
// make 13.
std::wstring Units(const wchar_t* text, size_t n) { return std::wstring(text, n); }

TEST(OpenFileNameBuffer, FolderThenNamesEachEndedAndNothingReadPastTheBuffer) {
  // Longer than MAX_PATH (260), so a parser that copied names through a buffer of that size would
  // cut it.
  const std::wstring longName(300, L'n');
  struct Case {
    const char* what;
    std::wstring units;  // the whole buffer, nMaxFile units
    std::vector<std::wstring> paths;
  };
  // Only strings ended by a zero inside the buffer count: in the 13-unit case "yy" reaches the end
  // without one and is dropped, while the name before it stays. The folder is joined with a
  // backslash even when it has one already, which gives two in the second case.
  const Case cases[] = {
      {"folder and two names", Units(L"C:\\a\0x.txt\0y.txt\0\0", 19), {L"C:\\a\\x.txt", L"C:\\a\\y.txt"}},
      {"a folder that ends in a backslash", Units(L"C:\\\0x.txt\0\0", 11), {L"C:\\\\x.txt"}},
      {"one string is the path", Units(L"C:\\a\\x.txt\0\0", 12), {L"C:\\a\\x.txt"}},
      {"one string and no final empty string", Units(L"C:\\a\\x.txt\0", 11), {L"C:\\a\\x.txt"}},
      {"no final empty string", Units(L"C:\\a\0x.txt\0y.txt\0", 18), {L"C:\\a\\x.txt", L"C:\\a\\y.txt"}},
      {"a last name cut off by the end", Units(L"C:\\a\0x.txt\0yy", 13), {L"C:\\a\\x.txt"}},
      {"a folder cut off", Units(L"C:\\abc", 6), {}},
      {"empty", Units(L"\0\0", 2), {}},
      {"an empty string ends the list", Units(L"C:\\a\0\0x.txt\0\0", 14), {L"C:\\a"}},
      {"a name of 300 characters", L"C:\\a" + Units(L"\0", 1) + longName + Units(L"\0\0", 2),
       {L"C:\\a\\" + longName}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedUnits buffer(c.units);
    // The size is given in wchar_t units, not bytes, as nMaxFile is. Reading even one unit more
    // lands on the unreadable page and ends the run instead of quietly passing.
    EXPECT_EQ(c.paths, ParseOpenFileNameBuffer(buffer.data(), c.units.size()));
  }
  EXPECT_TRUE(ParseOpenFileNameBuffer(nullptr, 10).empty());
  GuardedUnits one(L"x");
  // The pointer is the first address of the unreadable page, so with a length of 0 not even the
  // first unit may be looked at.
  EXPECT_TRUE(ParseOpenFileNameBuffer(one.data() + 1, 0).empty());
}

TEST(OpenFileNameBuffer, OldStyleFolderAndShortNamesSeparatedByBlanks) {
  struct Case {
    const char* what;
    std::wstring units;  // the whole buffer, nMaxFile units
    size_t offset;       // nFileOffset
    std::vector<std::wstring> paths;
  };
  // In this form blanks, not zeros, divide the list, and the offset tells a list from a single
  // path. In the first case the offset is 7 and unit 6, just before it, is a blank: "C:\DIR" is
  // the folder. In the case with blanks in its path the offset is 12 and unit 11 is a backslash,
  // so the whole string is one file.
  const Case cases[] = {
      {"folder and two names", Units(L"C:\\DIR A.TXT SECRET.TXT\0", 24), 7, {L"C:\\DIR\\A.TXT", L"C:\\DIR\\SECRET.TXT"}},
      {"a root folder", Units(L"C:\\ X.TXT\0", 10), 4, {L"C:\\\\X.TXT"}},
      {"blanks in a row", Units(L"C:\\D A  B \0", 12), 5, {L"C:\\D\\A", L"C:\\D\\B"}},
      {"one file: the path, blanks and all", Units(L"C:\\my files\\a b.txt\0", 20), 12, {L"C:\\my files\\a b.txt"}},
      {"an offset past the string", Units(L"C:\\D A\0", 7), 40, {L"C:\\D A"}},
      {"no offset", Units(L"C:\\D A\0", 7), 0, {L"C:\\D A"}},
      {"cut off by the end", Units(L"C:\\D A B", 8), 4, {}},
      {"empty", Units(L"\0", 1), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardedUnits buffer(c.units);
    // The offset comes in unchecked: 40 in a buffer of 7 units points into the unreadable page, so
    // it must be compared with the string's length before it is used as an index.
    EXPECT_EQ(c.paths, ParseOldStyleSelection(buffer.data(), c.units.size(), c.offset));
  }
  EXPECT_TRUE(ParseOldStyleSelection(nullptr, 10, 0).empty());
}

TEST(ClientTitles, EachCodePage936FormIsTheUtf16TitleInThatCodePage) {
  // Without this code page each conversion below would fail, so the test stops here with the real
  // reason.
  ASSERT_TRUE(IsValidCodePage(936));
  for (size_t i = 0; i < kDlpTitleCount; ++i) {
    char converted[128] = {};
    // The length -1 converts the terminator too, which makes the result a complete string for the
    // comparison. A title that did not fit in 128 bytes would return 0 and stop the test.
    ASSERT_GT(WideCharToMultiByte(936, 0, kDlpTitles[i].Wide, -1, converted, sizeof converted, nullptr, nullptr), 0);
    EXPECT_STREQ(converted, kDlpTitles[i].Cp936) << i;
  }
}

TEST(ClientTitles, KindsAndWatchedAndSaveDialogs) {
  const wchar_t* open = kDlpTitles[kTitleOpen].Wide;
  const wchar_t* folder = kDlpTitles[kTitleSelectFolder].Wide;
  const wchar_t* download = kDlpTitles[kTitleSelectDownloadFolder].Wide;
  struct Kind {
    uint32_t host;
    const wchar_t* title;
    uint32_t before, after;
  };
  const Kind kinds[] = {
      {8, open, 3, 1},     {8, folder, 0, 2},  {8, download, 1, 3},   {13, open, 2, 1},
      {13, folder, 1, 2},  {13, download, 1, 1},  // only WeiyunApp has the download-folder dialog
      {8, L"\u6253\u5f00 ", 2, 2},                 // whole titles only
      {1, open, 0, 0},     {8, nullptr, 2, 2},
  };
  for (const Kind& k : kinds)
    EXPECT_EQ(k.after, DialogKindAfter(DlpClient(k.host), k.title, k.before)) << k.host << " " << k.before;

  char pleaseSelect[32];
  strcpy(pleaseSelect, kDlpTitles[kTitlePleaseSelect].Cp936);
  EXPECT_TRUE(IsWatchedDialogTitle(pleaseSelect));
  EXPECT_TRUE(IsWatchedDialogTitle(kDlpTitles[kTitleSelectFileOrFolder].Cp936));
  EXPECT_TRUE(IsWatchedDialogTitle(kDlpTitles[kTitlePleaseSelectFileOrFolder].Cp936));
  strcat(pleaseSelect, " ");
  EXPECT_FALSE(IsWatchedDialogTitle(pleaseSelect));
  EXPECT_FALSE(IsWatchedDialogTitle("\xe8\xaf\xb7\xe9\x80\x89\xe6\x8b\xa9"));  // the same title in UTF-8
  EXPECT_FALSE(IsWatchedDialogTitle(""));
  EXPECT_FALSE(IsWatchedDialogTitle(nullptr));

  for (const wchar_t* title : {L"save as", L"report - save as", L"\u53e6\u5b58\u4e3a",
                               L"\u9009\u62e9\u4fdd\u5b58\u76ee\u5f55 - x"})
    EXPECT_TRUE(IsSaveDialogTitle(title)) << testing::PrintToString(std::wstring(title));
  for (const wchar_t* title : {L"save", L"open", L"saveas", L""})
    EXPECT_FALSE(IsSaveDialogTitle(title)) << testing::PrintToString(std::wstring(title));
}

TEST(ClientColours, ADrivesSaveClicksAndFeishusBar) {
  for (COLORREF c : {0xFFFFFFu, 0xFF907Au, 0xFFC000u, 0xFFF7F6u, 0x363131u, 0xF69886u})
    EXPECT_TRUE(IsADriveSaveClickColour(c)) << std::hex << c;
  // A COLORREF is 0x00BBGGRR, and matching is exact: 0xFF9079 misses 0xFF907A by one step of red.
  // CLR_INVALID is what GetPixel returns when it fails, so a failed read must not pass for a save
  // click.
  for (COLORREF c : {0xFF9079u, 0xFFF7F7u, 0xFFFFFEu, 0x363132u, 0u, CLR_INVALID})
    EXPECT_FALSE(IsADriveSaveClickColour(c)) << std::hex << c;
  EXPECT_TRUE(IsFeishuNonUploadColour(0xF7F6F5));
  EXPECT_TRUE(IsFeishuNonUploadColour(0x262626));
  EXPECT_FALSE(IsFeishuNonUploadColour(0xF7F6F6));
}

// A drop list in fixed global memory (its handle is its address), of
// `size` bytes of which `used` are given.
class DropMemory {
 public:
  // names holds raw bytes, so its size is a byte count for both wide and 8-bit lists: 12 wide
  // characters are 24 bytes, and with the 20-byte header size_ is 44. The size is remembered
  // because GlobalAlloc may round the block up, and the readers are to be held to the exact
  // figure.
  DropMemory(const DROPFILES& header, const std::string& names) {
    size_ = sizeof header + names.size();
    memory_ = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, size_);
    memcpy(memory_, &header, sizeof header);
    memcpy(static_cast<BYTE*>(memory_) + sizeof header, names.data(), names.size());
  }
  ~DropMemory() { GlobalFree(memory_); }
  const void* data() const { return memory_; }
  size_t size() const { return size_; }

 private:
  HGLOBAL memory_;
  size_t size_;
};

// Returns the characters' raw bytes, zeros included, because the length is passed along with the
// pointer.
std::string Wide(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The default offset is where DropMemory puts the names. wide is stored as given, not reduced to 0
// or 1, which lets one case hide two characters in it.
DROPFILES Header(BOOL wide, DWORD offset = sizeof(DROPFILES)) {
  DROPFILES header = {};
  header.pFiles = offset;
  header.fWide = wide;
  return header;
}

TEST(DropLists, NamesAreReadInFullAndListsThatCannotBeReadSoundlyCountAsBlocked) {
  testsupport::TempDir dir(L"droplist");
  const std::wstring folder = dir / L"folder";
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::wstring longName = L"C:\\" + std::wstring(300, L'l') + L".txt";
  const uint32_t savedHost = g_DlpHostCode;
  struct Case {
    const char* what;
    DROPFILES header;
    std::string names;
    uint32_t host;
    size_t given;  // bytes handed in; 0: all
    bool sound;
    std::vector<std::wstring> expected;
  };
  // "C:" as the wide flag, the rest of the name after the header: the
  // system reads "C:\\secret.txt" from a list whose names start inside it.
  DROPFILES inHeader = Header(0x003A0043, offsetof(DROPFILES, fWide));
  const Case cases[] = {
      {"two names", Header(TRUE), Wide(std::wstring(L"C:\\a\0C:\\b\0\0", 12)), 1, 0, true, {L"C:\\a", L"C:\\b"}},
      {"8-bit names", Header(FALSE), std::string("C:\\a\0C:\\b\0\0", 12), 1, 0, true, {L"C:\\a", L"C:\\b"}},
      {"a name longer than 260", Header(TRUE), Wide(longName + std::wstring(L"\0\0", 2)), 1, 0, true, {longName}},
      {"no end inside the memory", Header(TRUE), Wide(L"C:\\a"), 1, 0, false, {}},
      {"the memory is shorter than it says", Header(TRUE), Wide(std::wstring(L"C:\\a\0\0", 6)), 1,
       sizeof(DROPFILES) + 6, false, {}},
      {"names beyond the memory", Header(TRUE, 4096), Wide(std::wstring(L"C:\\a\0\0", 6)), 1, 0, false, {}},
      {"names inside the header", Header(TRUE, 4), Wide(std::wstring(L"C:\\a\0\0", 6)), 1, 0, false, {}},
      {"a name that starts inside the header", inHeader, Wide(std::wstring(L"\\secret.txt\0\0", 13)), 1, 0, false, {}},
      {"less than a header", Header(TRUE), "", 1, sizeof(DROPFILES) - 1, false, {}},
      {"a folder in WeChat", Header(TRUE), Wide(folder + std::wstring(L"\0C:\\a\0\0", 7)), 2, 0, true, {L"C:\\a"}},
      {"a folder in Weixin", Header(TRUE), Wide(folder + std::wstring(L"\0\0", 2)), 13, 0, true, {}},
      {"a folder in QQ", Header(TRUE), Wide(folder + std::wstring(L"\0\0", 2)), 1, 0, true, {folder}},
      {"an empty first name", Header(TRUE), Wide(std::wstring(L"\0\0", 2)), 1, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_DlpHostCode = c.host;
    DropMemory list(c.header, c.names);
    std::vector<std::wstring> names = {L"left over"};
    EXPECT_EQ(c.sound, ReadDropList(list.data(), c.given ? c.given : list.size(), names));
    EXPECT_EQ(c.expected, names);
  }
  g_DlpHostCode = savedHost;
  std::vector<std::wstring> names;
  EXPECT_FALSE(ReadDropList(nullptr, 100, names));
}

std::string Bytes(const void* at, size_t size) { return std::string(static_cast<const char*>(at), size); }

template <typename Descriptor, typename Char>
std::string DescriptorOf(std::initializer_list<std::basic_string<Char>> names, DWORD attributes = 0,
                         UINT claimed = 0) {
  UINT count = claimed ? claimed : UINT(names.size());
  std::string out = Bytes(&count, sizeof count);
  for (const std::basic_string<Char>& name : names) {
    Descriptor d = {};
    memcpy(d.cFileName, name.data(), std::min(sizeof d.cFileName, name.size() * sizeof(Char)));
    if (attributes) {
      d.dwFlags = FD_ATTRIBUTES;
      d.dwFileAttributes = attributes;
    }
    out += Bytes(&d, sizeof d);
  }
  return out;
}

// A CIDA of the desktop and the items, each given as an absolute list
// (its final empty item included) or as raw bytes.
std::string IdListOf(const std::vector<std::string>& items, UINT firstOffsetShift = 0) {
  const UINT count = UINT(items.size());
  std::string header(sizeof(UINT) * (count + 2), '\0');
  memcpy(&header[0], &count, sizeof count);
  std::string body(2, '\0');  // the desktop
  UINT offset = UINT(header.size()) + firstOffsetShift;
  memcpy(&header[sizeof(UINT)], &offset, sizeof offset);
  for (UINT i = 0; i < count; ++i) {
    offset = UINT(header.size() + body.size());
    memcpy(&header[sizeof(UINT) * (i + 2)], &offset, sizeof offset);
    body += items[i];
  }
  return header + body;
}

std::string AbsoluteList(const wchar_t* path) {
  PIDLIST_ABSOLUTE pidl = nullptr;
  if (FAILED(SHParseDisplayName(path, nullptr, &pidl, 0, nullptr)) || !pidl) return std::string();
  std::string bytes = Bytes(pidl, ILGetSize(pidl));
  CoTaskMemFree(pidl);
  return bytes;
}

TEST(FileFormats, EachNamesItsFilesAndMemoryThatIsNoSoundInstanceIsRefused) {
  CoInitialize(nullptr);
  testsupport::TempDir dir(L"fileformats");
  const std::wstring file = dir / L"a.txt";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  const std::wstring temp = VirtualFilePath(L"");
  const uint32_t savedHost = g_DlpHostCode;
  using W = std::wstring;
  using A = std::string;
  struct Case {
    const char* what;
    DlpFileFormat format;
    std::string memory;
    uint32_t host;
    bool sound;
    std::vector<std::wstring> expected;
  };
  const std::string item = AbsoluteList(file.c_str());
  const std::string computer = AbsoluteList(L"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}");
  ASSERT_FALSE(item.empty());
  const Case cases[] = {
      {"a wide name", kFormatFileNameW, Wide(std::wstring(L"C:\\a.txt\0", 9)), 1, true, {L"C:\\a.txt"}},
      {"a wide name without its end", kFormatFileNameW, Wide(L"C:\\a.txt"), 1, false, {}},
      {"an empty wide name", kFormatFileNameW, Wide(std::wstring(L"\0", 1)), 1, false, {}},
      {"an 8-bit name", kFormatFileName, std::string("C:\\a.txt\0", 9), 1, true, {L"C:\\a.txt"}},
      {"an identifier list", kFormatIdList, IdListOf({item, item}), 1, true, {file, file}},
      {"an item without a file-system path", kFormatIdList, IdListOf({item, computer}), 1, false, {}},
      {"an item that does not end", kFormatIdList, IdListOf({item.substr(0, item.size() - 2)}), 1, false, {}},
      {"a parent outside the memory", kFormatIdList, IdListOf({item}, 4096), 1, false, {}},
      {"no items", kFormatIdList, IdListOf({}), 1, false, {}},
      {"offsets beyond the memory", kFormatIdList, IdListOf({item}).substr(0, 10), 1, false, {}},
      {"descriptor names", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"a.txt"), W(L"d/b.txt")}),
       1, true, {temp + L"a.txt", temp + L"d\\b.txt"}},
      {"an 8-bit descriptor", kFormatDescriptorA, DescriptorOf<FILEDESCRIPTORA, char>({A("a.txt")}), 1, true,
       {temp + L"a.txt"}},
      {"a name that climbs", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"d\\..\\..\\a.txt")}), 1,
       false, {}},
      {"a name with a drive", kFormatDescriptorA, DescriptorOf<FILEDESCRIPTORA, char>({A("C:a.txt")}), 1, false, {}},
      {"a rooted name", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"\\a.txt")}), 1, false, {}},
      {"a stream", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"a.txt:s")}), 1, false, {}},
      // The system drops a part's trailing dots and spaces: the file saved
      // would not be the name checked.
      {"a name ending in a dot", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"secret.docx.")}), 1,
       false, {}},
      {"a folder ending in a space", kFormatDescriptorA, DescriptorOf<FILEDESCRIPTORA, char>({A("d \\a.txt")}), 1,
       false, {}},
      {"a name without its end", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(300, L'x')}), 1, false,
       {}},
      {"more entries than memory", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"a")}, 0, 2), 1,
       false, {}},
      {"no entries", kFormatDescriptorW, DescriptorOf<FILEDESCRIPTORW, wchar_t>({}), 1, true, {}},
      {"a folder in WeChat", kFormatDescriptorW,
       DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"secret")}, FILE_ATTRIBUTE_DIRECTORY), 2, true, {}},
      {"a folder in QQ", kFormatDescriptorW,
       DescriptorOf<FILEDESCRIPTORW, wchar_t>({W(L"secret")}, FILE_ATTRIBUTE_DIRECTORY), 1, true, {temp + L"secret"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_DlpHostCode = c.host;
    std::vector<std::wstring> paths;
    EXPECT_EQ(c.sound, DlpFormatPaths(c.format, c.memory.data(), c.memory.size(), paths));
    if (c.sound) {
      EXPECT_EQ(c.expected, paths);
    }
  }
  g_DlpHostCode = savedHost;
  std::vector<std::wstring> paths;
  EXPECT_FALSE(DlpFormatPaths(kFormatFileNameW, nullptr, 0, paths));
  EXPECT_FALSE(DlpFormatPaths(kFormatContents, "x", 1, paths));
  CoUninitialize();
}

// Serves as the plain window class's procedure and, by its address, as a filler for the method
// tables of the made-up objects below.
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(ReplacementMethods, UnknownObjectsAndWindowsAreAnsweredWithoutAnything) {
  // A drop target this module never patched, and one it cannot read.
  void* table[8];
  for (void*& entry : table) entry = reinterpret_cast<void*>(&CountingProc);
  void* target[1] = {table};
  POINTL point = {};
  DWORD effect = 7;
  EXPECT_EQ(S_OK, MyDrop(reinterpret_cast<IDropTarget*>(target), nullptr, 0, point, &effect));
  EXPECT_EQ(S_FALSE, MyDrop(reinterpret_cast<IDropTarget*>(0x10), nullptr, 0, point, &effect));
  EXPECT_EQ(E_UNEXPECTED, MyDragEnter(reinterpret_cast<IDropTarget*>(target), nullptr, 0, point, &effect));
  EXPECT_EQ(E_UNEXPECTED, MyDragEnter(reinterpret_cast<IDropTarget*>(0x10), nullptr, 0, point, &effect));
  EXPECT_EQ(S_OK, MyDragLeave(reinterpret_cast<IDropTarget*>(0x10)));
  EXPECT_EQ(7u, effect);
  // Events classes that were never patched keep the dialog open.
  void* events[1] = {table};
  EXPECT_EQ(S_FALSE, MyOnFileOk(reinterpret_cast<IFileDialogEvents*>(events), nullptr));
  EXPECT_EQ(S_FALSE, MyOnSelectionChange(reinterpret_cast<IFileDialogEvents*>(0x10), nullptr));
  // A window that was never subclassed.
  WNDCLASSW wc = {};
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"dlp_rules_plain";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(nullptr, window);
  EXPECT_EQ(0, DialogWndProc(window, WM_GETTEXTLENGTH, 0, 0));
  DestroyWindow(window);
}

}  // namespace
