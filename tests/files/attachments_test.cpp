// Mail and messenger attachments: Outlook's copy rule and the names it
// publishes from drags and the clipboard, explorer's matching of new files
// against them, and WhatsApp's zone streams. This process is both the writer
// and the reader of the drag-out list.
#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "com_fakes.h"
#include "common/test_support.h"
#include "files/attachments.h"
#include "files/copied_files.h"
#include "files/excluded_paths.h"
#include "files/file_tracker.h"
#include "host/drag_out_list.h"

namespace {

using testutil::FakeData;
using testutil::FakeFormat;

HANDLE H(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

std::wstring SelfPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// A file-group descriptor list: the count (the names' number unless given),
// then one zeroed descriptor per name with the name at byte 72; `flags`
// goes into the first descriptor's flags word.
std::string Descriptors(const std::vector<std::wstring>& names, bool wide, uint32_t count = 0xFFFFFFFF,
                        uint32_t flags = 0) {
  const size_t stride = wide ? kFileDescriptorWBytes : kFileDescriptorABytes;
  std::string bytes(4 + names.size() * stride, '\0');
  if (count == 0xFFFFFFFF) count = static_cast<uint32_t>(names.size());
  memcpy(&bytes[0], &count, 4);
  if (!names.empty()) memcpy(&bytes[4], &flags, 4);
  for (size_t i = 0; i < names.size(); ++i) {
    char* field = &bytes[4 + i * stride + kFileDescriptorNameOffset];
    const size_t n = names[i].size() < 260 ? names[i].size() : 260;
    if (wide) memcpy(field, names[i].data(), n * sizeof(wchar_t));
    else
      for (size_t c = 0; c < n; ++c) field[c] = static_cast<char>(names[i][c]);
  }
  return bytes;
}

std::vector<std::wstring> Numbered(const wchar_t* stem, int n) {
  std::vector<std::wstring> out;
  for (int i = 0; i < n; ++i) out.push_back(stem + std::to_wstring(i) + L".pdf");
  return out;
}

class Attachments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(nullptr, CreateSharedSectionEvent());
    ASSERT_NE(nullptr, CreateDragOutList());
    ASSERT_NE(nullptr, CreateFileTracker());
  }
  void SetUp() override {
    testutil::UseHost(L"C:\\Windows\\explorer.exe");
    list_ = OpenDragOutList();
    ASSERT_NE(nullptr, list_);
    ZeroMemory(list_, sizeof *list_);
    ClearExcludedPaths();
    for (HANDLE h : g_FileTracker->TrackedHandles()) Drop(h);
  }
  void TearDown() override { SetDriveProbe(nullptr); }

  // Names as the list holds them now.
  std::vector<std::wstring> Listed() const {
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < list_->Count && i < 10; ++i) out.push_back(std::wstring(list_->Names[i], wcsnlen(list_->Names[i], 260)));
    return out;
  }
  void Publish(const std::vector<std::wstring>& names) {
    std::vector<const wchar_t*> p;
    for (const std::wstring& n : names) p.push_back(n.c_str());
    ASSERT_EQ(kDragOutWritten, WriteDragOutList(p.data(), static_cast<uint32_t>(p.size())));
  }
  void Create(const std::wstring& name, HANDLE h, ULONG disposition = 2, ACCESS_MASK access = GENERIC_WRITE,
              ULONG attributes = 0, LONG status = 0) {
    OnExplorerCreateFile(status, h, attributes, access, disposition, name.c_str(), name.size());
  }
  // The tracked record of a handle: (path, source), or empty.
  static std::pair<std::wstring, std::wstring> Drop(HANDLE h) {
    wchar_t path[260], source[260];
    if (!g_FileTracker->PopFilePair(h, path, 260, source, 260)) return {};
    return {path, source};
  }

  tag_DragOutList* list_ = nullptr;
  testutil::MonitorCapture monitor_;
};

TEST_F(Attachments, DescriptorsArePublishedWithinTheirBounds) {
  const std::string wide3 = Descriptors({L"a.pdf", L"b.docx", L"c.txt"}, true);
  const std::string narrow2 = Descriptors({L"n1.txt", L"n2.txt"}, false);
  const std::string wide12 = Descriptors(Numbered(L"w", 12), true);
  const std::string lying = Descriptors({L"l0.pdf", L"l1.pdf"}, true, 5);  // says five, holds two
  const std::string huge = Descriptors({L"h0.pdf"}, false, 0x7FFFFFFF);
  const std::string flagged = Descriptors({L"f.pdf"}, true, 1, 0x40);
  const std::string none = Descriptors({}, true);
  const std::string longNames = Descriptors({std::wstring(300, L'W')}, true);
  const std::string longNarrow = Descriptors({std::wstring(300, L'N')}, false);
  struct Case {
    const char* what;
    const std::string& bytes;
    size_t size;  // 0: all of it
    uint32_t position;
    BOOL result;
    std::vector<std::wstring> listed;  // empty: nothing written
  };
  const Case cases[] = {
      {"three wide names", wide3, 0, 0, TRUE, {L"a.pdf", L"b.docx", L"c.txt"}},
      {"two narrow names, 332 bytes apart", narrow2, 0, 8, TRUE, {L"n1.txt", L"n2.txt"}},
      {"narrow at 9", narrow2, 0, 9, TRUE, {L"n1.txt", L"n2.txt"}},
      {"narrow at 11", narrow2, 0, 11, TRUE, {L"n1.txt", L"n2.txt"}},
      {"narrow at 12", narrow2, 0, 12, TRUE, {L"n1.txt", L"n2.txt"}},
      {"twelve names publish ten", wide12, 0, 0, TRUE, Numbered(L"w", 10)},
      {"a count above what the memory holds", lying, 0, 0, TRUE, {L"l0.pdf", L"l1.pdf"}},
      {"a huge count", huge, 0, 8, TRUE, {L"h0.pdf"}},
      {"names without terminators", longNames, 0, 0, TRUE, {std::wstring(260, L'W')}},
      {"narrow names without terminators", longNarrow, 0, 12, TRUE, {std::wstring(260, L'N')}},
      {"the second descriptor cut short", wide3, 4 + 2 * kFileDescriptorWBytes - 1, 0, TRUE, {L"a.pdf"}},
      {"no whole descriptor", wide3, 4 + kFileDescriptorWBytes - 1, 0, FALSE, {}},
      {"no flags word", wide3, 7, 0, FALSE, {}},
      {"flags set", flagged, 0, 0, FALSE, {}},
      {"count 0", none, 0, 0, FALSE, {}},
      {"position 1", wide3, 0, 1, FALSE, {}},
      {"position 7", narrow2, 0, 7, FALSE, {}},
      {"position 10", narrow2, 0, 10, FALSE, {}},
      {"position 13", narrow2, 0, 13, FALSE, {}},
      {"position 0xFFFFFFFF", narrow2, 0, 0xFFFFFFFF, FALSE, {}},
  };
  for (const Case& c : cases) {
    ZeroMemory(list_, sizeof *list_);
    const DWORD before = GetTickCount();
    EXPECT_EQ(c.result, WriteDragOutNames(c.bytes.data(), c.size ? c.size : c.bytes.size(), c.position)) << c.what;
    EXPECT_EQ(c.listed, Listed()) << c.what;
    if (c.listed.empty()) continue;
    EXPECT_EQ(SelfPath(), list_->SourceApp) << c.what;
    EXPECT_LE(before, list_->Stamp) << c.what;
  }
  EXPECT_FALSE(WriteDragOutNames(nullptr, 100, 0));

  // A busy list (the event not open here) stops the walk without writing.
  ZeroMemory(list_, sizeof *list_);
  CloseSharedSectionEvent();
  EXPECT_TRUE(WriteDragOutNames(wide3.data(), wide3.size(), 0));
  EXPECT_EQ(0u, list_->Count);
  ASSERT_NE(nullptr, CreateSharedSectionEvent());
}

TEST_F(Attachments, DataObjectFormatsArePublishedByPosition) {
  // Formats 0xC000 + position; the descriptor goes where the case puts it.
  auto formats = [](int count, int at, const std::string& bytes, std::vector<FakeFormat> before = {}) {
    std::vector<FakeFormat> out = std::move(before);
    for (int i = static_cast<int>(out.size()); i < count; ++i)
      out.push_back({static_cast<CLIPFORMAT>(0xC000 + i), i == at ? bytes : std::string("x"), i == at ? S_OK : E_FAIL});
    return out;
  };
  const std::string wide = Descriptors({L"d0.pdf", L"d1.pdf", L"d2.pdf"}, true);
  const std::string narrow = Descriptors({L"n0.pdf", L"n1.pdf"}, false);
  FakeData atZero(formats(3, 0, wide));
  FakeData textFirst(formats(10, 8, narrow, {{0xC000, "text"}}));
  FakeData atTen(formats(11, 10, narrow));
  FakeData streamFirst(formats(9, 8, narrow, {{0xC000, "", S_OK, TYMED_ISTREAM}}));
  FakeData endless(formats(2, -1, ""), S_OK, true);
  FakeData noEnum({}, E_FAIL), nullEnum({}, S_FALSE);
  struct Case {
    const char* what;
    FakeData& data;
    BOOL result;
    int getDataCalls;
    std::vector<std::wstring> listed;
  };
  const Case cases[] = {
      {"wide descriptor first", atZero, TRUE, 1, {L"d0.pdf", L"d1.pdf", L"d2.pdf"}},
      {"text at 0, narrow at 8", textFirst, TRUE, 2, {L"n0.pdf", L"n1.pdf"}},
      {"stream at 0, narrow at 8", streamFirst, TRUE, 2, {L"n0.pdf", L"n1.pdf"}},
      {"a descriptor at 10 is not read", atTen, FALSE, 3, {}},
      {"an enumerator that never ends", endless, FALSE, 5, {}},
      {"no enumerator", noEnum, FALSE, 0, {}},
      {"a null enumerator", nullEnum, FALSE, 0, {}},
  };
  for (const Case& c : cases) {
    ZeroMemory(list_, sizeof *list_);
    EXPECT_EQ(c.result, PublishDragFileNames(&c.data)) << c.what;
    EXPECT_EQ(c.getDataCalls, c.data.GetDataCalls()) << c.what;
    EXPECT_EQ(c.listed, Listed()) << c.what;
  }
  EXPECT_FALSE(PublishDragFileNames(nullptr));
}

TEST_F(Attachments, ExplorerCreatesOnlyWritesOfNewFilesThatWerePublished) {
  const std::wstring name = L"\\??\\C:\\Users\\u\\Desktop\\att.pdf";
  struct Case {
    const char* what;
    ULONG attributes;
    ACCESS_MASK access;
    ULONG disposition;
    LONG status;
    bool tracked;
  };
  const Case cases[] = {
      {"create", 0, GENERIC_WRITE, 2, 0, true},
      {"overwrite-if, read and write", FILE_ATTRIBUTE_NORMAL, GENERIC_READ | GENERIC_WRITE, 5, 0, true},
      {"a directory", FILE_ATTRIBUTE_DIRECTORY, GENERIC_WRITE, 2, 0, false},
      {"read only", 0, GENERIC_READ, 2, 0, false},
      {"specific write rights", 0, FILE_WRITE_DATA, 2, 0, false},
      {"open", 0, GENERIC_WRITE, 1, 0, false},
      {"open-if", 0, GENERIC_WRITE, 3, 0, false},
      {"overwrite", 0, GENERIC_WRITE, 4, 0, false},
      {"failed", 0, GENERIC_WRITE, 2, static_cast<LONG>(0xC0000035), false},
  };
  uintptr_t next = 0x100;
  for (const Case& c : cases) {
    Publish({L"other.doc", L"ATT.PDF"});
    const HANDLE h = H(next++);
    Create(name, h, c.disposition, c.access, c.attributes, c.status);
    const auto record = Drop(h);
    if (!c.tracked) {
      EXPECT_TRUE(record.first.empty()) << c.what;
      EXPECT_EQ(L"ATT.PDF", Listed()[1]) << c.what << ": the entry stays";
      continue;
    }
    EXPECT_EQ(name.substr(4), record.first) << c.what;
    EXPECT_EQ(SelfPath(), record.second) << c.what;
    EXPECT_EQ(L"", Listed()[1]) << c.what << ": the entry is consumed";
  }
  OnExplorerCreateFile(0, H(1), 0, GENERIC_WRITE, 2, nullptr, 10);
  EXPECT_TRUE(g_FileTracker->TrackedHandles().empty());
}

TEST_F(Attachments, ExplorerMatchingRules) {
  SetExcludedPathTexts(L"", L"C:\\Windows\\explorer.exe", L"");
  BuildExcludedFolders();
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE));
  const tag_DriveProbe probe = {[](const wchar_t* drive) -> UINT { return drive[0] == L'E' ? DRIVE_REMOVABLE : DRIVE_FIXED; },
                            [](const wchar_t*, DWORD*) { return false; }, [](const wchar_t*, DWORD*) { return false; }};
  SetDriveProbe(&probe);

  // Matched and consumed, but not tracked: no NT prefix, a removable target.
  Publish({L"a.pdf", L"b.pdf"});
  Create(L"\\Device\\HarddiskVolume2\\d\\a.pdf", H(1));
  Create(L"\\??\\E:\\stick\\b.pdf", H(2));
  EXPECT_EQ((std::vector<std::wstring>{L"", L""}), Listed());
  EXPECT_TRUE(g_FileTracker->TrackedHandles().empty());

  // An excluded target: not matched, the entry stays.
  Publish({L"c.pdf"});
  Create(std::wstring(L"\\??\\") + appData + L"\\c.pdf", H(3));
  EXPECT_EQ(std::vector<std::wstring>{L"c.pdf"}, Listed());
  EXPECT_TRUE(g_FileTracker->TrackedHandles().empty());

  // A counted name: the characters after it are not part of it; a second
  // file of the same name finds the entry consumed.
  const std::wstring counted = L"\\??\\C:\\d\\c.pdf.tmp";
  OnExplorerCreateFile(0, H(4), 0, GENERIC_WRITE, 2, counted.c_str(), counted.size() - 4);
  Create(L"\\??\\C:\\e\\c.pdf", H(5));
  EXPECT_EQ(L"C:\\d\\c.pdf", Drop(H(4)).first);
  EXPECT_TRUE(Drop(H(5)).first.empty());

  // Published three seconds ago: a create does not match, an overwriting
  // create lifts the age limit (also for a name that is not listed) first.
  Publish({L"old.pdf", L"old2.pdf"});
  list_->Stamp = GetTickCount() - 3000;
  Create(L"\\??\\C:\\d\\old.pdf", H(6), 2);
  EXPECT_TRUE(Drop(H(6)).first.empty());
  Create(L"\\??\\C:\\d\\unlisted.pdf", H(7), 5);
  EXPECT_EQ(0u, list_->Stamp);
  EXPECT_TRUE(Drop(H(7)).first.empty());
  Create(L"\\??\\C:\\d\\old.pdf", H(8), 2);
  EXPECT_EQ(L"C:\\d\\old.pdf", Drop(H(8)).first);
  list_->Stamp = GetTickCount() - 3000;
  Create(L"\\??\\C:\\d\\old2.pdf", H(9), 5);
  EXPECT_EQ(L"C:\\d\\old2.pdf", Drop(H(9)).first);

  // File names of 259, 260 and 4000 characters: the list keeps and compares
  // 260 of them, the record 259 of the path.
  for (size_t length : {259u, 260u, 4000u}) {
    const std::wstring file = std::wstring(length - 4, L'n') + L".pdf";
    Publish({file});
    Create(L"\\??\\C:\\d\\" + file, H(10));
    EXPECT_EQ((L"C:\\d\\" + file).substr(0, 259), Drop(H(10)).first) << length;
  }
}

TEST_F(Attachments, ExplorerMovesMatchWithoutAgeLimit) {
  Publish({L"m.pdf", L"n.pdf"});
  list_->Stamp = GetTickCount() - 60000;
  OnExplorerMoveFile(FALSE, L"C:\\d\\m.pdf");
  OnExplorerMoveFile(TRUE, L"C:\\d\\other.pdf");
  OnExplorerMoveFile(TRUE, nullptr);
  EXPECT_EQ((std::vector<std::wstring>{L"m.pdf", L"n.pdf"}), Listed());
  OnExplorerMoveFile(TRUE, L"C:\\d\\M.PDF");
  ASSERT_TRUE(monitor_.WaitFor(1));
  ASSERT_TRUE(testutil::WaitForNoWorkers());
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(L"C:\\d\\M.PDF", events[0].FilePath);
  EXPECT_EQ(SelfPath(), events[0].Source);
  EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, events[0].EventCode);
  EXPECT_NE(GetCurrentThreadId(), events[0].ThreadId);
  EXPECT_EQ(L"", Listed()[0]);
}

TEST_F(Attachments, ZoneStreams) {
  const std::wstring at259 = L"C:\\" + std::wstring(256, L'z');  // a 259-character file path
  const std::wstring at260 = at259 + L"y";
  struct Case {
    std::wstring path;
    const wchar_t* file;  // null: not a zone stream to report
  };
  const Case cases[] = {
      {L"C:\\Users\\u\\Downloads\\f.pdf:Zone.Identifier", L"C:\\Users\\u\\Downloads\\f.pdf"},
      {L"\\??\\C:\\d\\g.pdf:Zone.Identifier", L"\\??\\C:\\d\\g.pdf"},
      {L"C:\\d\\f.pdf:zone.identifier", nullptr},
      {L"C:\\d\\f.pdf:Zone.Identifier:$DATA", nullptr},
      {L"C:\\d\\f.pdf:Zone.Identifier ", nullptr},
      {L"\\\\?\\C:\\d\\f.pdf:Zone.Identifier", nullptr},
      {L":Zone.Identifier", nullptr},
      {L"C:\\d\\f.pdf", nullptr},
      {L"", nullptr},
      {at259 + L":Zone.Identifier", at259.c_str()},
      {at260 + L":Zone.Identifier", nullptr},
      {L"C:\\" + std::wstring(4000, L'z') + L":Zone.Identifier", nullptr},
  };
  for (const Case& c : cases) {
    wchar_t out[MAX_PATH];
    EXPECT_EQ(c.file != nullptr, ZoneStreamFilePath(c.path.c_str(), out)) << testing::PrintToString(c.path);
    if (c.file) {
      EXPECT_STREQ(c.file, out);
    }
  }
  wchar_t out[MAX_PATH];
  EXPECT_FALSE(ZoneStreamFilePath(nullptr, out));

  testutil::UseHost(L"C:\\Apps\\WhatsApp.exe");
  for (const Case& c : cases) OnWhatsAppCreateFile(c.path.c_str());
  OnWhatsAppCreateFile(nullptr);
  ASSERT_TRUE(monitor_.WaitFor(3));
  ASSERT_TRUE(testutil::WaitForNoWorkers());
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  std::vector<std::wstring> reported;
  for (const testutil::CapturedEvent& e : events) reported.push_back(e.FilePath);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ((std::vector<std::wstring>{L"C:\\Users\\u\\Downloads\\f.pdf", L"C:\\d\\g.pdf", at259}), reported);
  for (const testutil::CapturedEvent& e : events) {
    EXPECT_EQ(L"C:\\Apps\\WhatsApp.exe", e.Source);
    EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, e.EventCode);
    EXPECT_NE(GetCurrentThreadId(), e.ThreadId) << "reported from a worker thread";
  }
}

TEST_F(Attachments, OutlookCopiesAreSavedAttachments) {
  testutil::UseHost(L"C:\\Office\\OUTLOOK.EXE");
  wchar_t quarantine[MAX_PATH + 1];
  ASSERT_TRUE(BuildOutlookQuarantineFolder(quarantine));
  EXPECT_STREQ(quarantine, OutlookQuarantineFolder());
  EXPECT_NE(nullptr, wcsstr(quarantine, L"\\Roaming\\VornSafe\\OutlookRiskFile")) << quarantine;
  std::wstring inQuarantine = std::wstring(quarantine) + L"\\risk.doc";
  CharUpperW(&inQuarantine[0]);
  void* here = reinterpret_cast<void*>(&SelfPath);
  HMODULE suiteModule = LoadLibraryW((testsupport::BinDir() + L"\\DirOzar.dll").c_str());
  ASSERT_NE(nullptr, suiteModule);
  void* fromSuite = reinterpret_cast<void*>(GetProcAddress(suiteModule, "CopyThroughModule"));

  OnOutlookCopyFile(TRUE, L"C:\\cache\\a.doc", L"C:\\Users\\u\\Documents\\a.doc", here);
  OnOutlookCopyFile(FALSE, L"C:\\cache\\b.doc", L"C:\\Users\\u\\Documents\\b.doc", here);
  OnOutlookCopyFile(TRUE, nullptr, L"C:\\Users\\u\\Documents\\c.doc", here);
  OnOutlookCopyFile(TRUE, L"C:\\cache\\d.doc", inQuarantine.c_str(), here);
  OnOutlookCopyFile(TRUE, L"C:\\cache\\e.doc", L"C:\\Users\\u\\Documents\\e.doc", fromSuite);
  std::vector<testutil::CapturedEvent> events = monitor_.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(L"C:\\Users\\u\\Documents\\a.doc", events[0].FilePath);
  EXPECT_EQ(L"C:\\Office\\OUTLOOK.EXE", events[0].Source);
  EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, events[0].EventCode);
  EXPECT_EQ(L"", events[0].DownloadUrl);
  EXPECT_EQ(GetCurrentThreadId(), events[0].ThreadId) << "reported on the calling thread";

  // An excluded target is no saved attachment.
  monitor_.Clear();
  SetExcludedPathTexts(L"", L"C:\\Office\\OUTLOOK.EXE", L"");
  BuildExcludedFolders();
  wchar_t appData[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE));
  EXPECT_FALSE(ReportSavedAttachment(L"C:\\cache\\f.doc", (std::wstring(appData) + L"\\f.doc").c_str()));
  EXPECT_FALSE(ReportSavedAttachment(nullptr, L"C:\\d\\g.doc"));
  EXPECT_TRUE(ReportSavedAttachment(L"C:\\cache\\h.doc", L"C:\\d\\h.doc"));
  ASSERT_EQ(1u, monitor_.Events().size());
  EXPECT_EQ(L"C:\\d\\h.doc", monitor_.Events()[0].FilePath);
  FreeLibrary(suiteModule);
}

}  // namespace
