// Explorer's copy engine on Windows 6.0/6.1: the operation and sink calls as
// the detours hand them over, with this process's profile set to explorer or
// the desktop tool and the drives coming from a fake probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "com_fakes.h"
#include "common/registry_guard.h"
#include "common/test_support.h"
#include "dlp/first_item_path.h"
#include "files/copied_files.h"
#include "files/explorer_copy_engine.h"
#include "hook/file_operation_mon.h"

namespace {

using testutil::FakeArray;
using testutil::FakeData;
using testutil::FakeFormat;
using testutil::FakeItem;

// C: and D: are disk 0, E: and F: two partitions of a USB stick (disk 1),
// G: a USB hard disk whose drive type is fixed, N: a mapped share.
UINT FakeType(const wchar_t* drive) {
  switch (drive[0]) {
    case L'C': case L'D': case L'G': return DRIVE_FIXED;
    case L'E': case L'F': return DRIVE_REMOVABLE;
    case L'N': return DRIVE_REMOTE;
    default: return DRIVE_NO_ROOT_DIR;
  }
}
bool FakeBus(const wchar_t* volume, DWORD* bus) {
  *bus = volume[4] == L'G' ? 7 : 11;
  return true;
}
bool FakeDisk(const wchar_t* volume, DWORD* disk) {
  switch (volume[4]) {
    case L'C': case L'D': *disk = 0; return true;
    case L'E': case L'F': *disk = 1; return true;
    case L'G': *disk = 2; return true;
    default: return false;
  }
}
const tag_DriveProbe kFakeProbe = {FakeType, FakeBus, FakeDisk};

// Two progress sink classes; the engine only ever calls their methods
// through the detours, which the tests stand in for.
class SinkA : public IFileOperationProgressSink {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }
};
class SinkB : public SinkA {
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_FALSE;
  }
};

void* PostCopyEntry(IFileOperationProgressSink* sink) { return (*reinterpret_cast<void***>(sink))[10]; }

// Stands in for the hook layer: "patches" a class by remembering it.
class FakeSinkClasses : public IFileOpSinkClasses {
 public:
  void* PatchedPostCopyItem() override { return patched_; }
  BOOL PatchSinkClass(void** table) override {
    ++patchCalls;
    if (failPatch) return FALSE;
    patched_ = table[10];
    return TRUE;
  }
  int patchCalls = 0;
  bool failPatch = false;

 private:
  void* patched_ = nullptr;
};

IFileOperation* Op(int n) { return reinterpret_cast<IFileOperation*>(static_cast<uintptr_t>(0x1000 + n)); }

struct Report {
  std::wstring path, source;
};

class CopyEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDriveProbe(&kFakeProbe);
    testutil::UseHost(L"C:\\Windows\\explorer.exe");
    registry_.Delete(testutil::kWarder32, L"dl_ChkRemoveDriver");
    registry_.Delete(testutil::kWarder32, L"dl_ChkNetShare");
    slot_ = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, slot_);
  }
  void TearDown() override {
    SetDriveProbe(nullptr);
    // States the tests left on the thread are the engine's business; the
    // slot goes.
    TlsFree(slot_);
  }

  void Advise(IFileOperation* op, IFileOperationProgressSink* sink, DWORD cookie = 7, HRESULT hr = S_OK) {
    OnFileOperationAdvise(hr, op, sink, &cookie, slot_, classes_);
  }
  void Copy(IFileOperation* op, IUnknown* items, IShellItem* folder, HRESULT hr = S_OK) {
    OnFileOperationItems(hr, op, items, folder, slot_);
  }
  void PostCopy(IFileOperationProgressSink* sink, IShellItem* item, IShellItem* folder, const wchar_t* name,
                HRESULT copyResult = S_OK, HRESULT hr = S_OK) {
    OnSinkPostItem(hr, sink, item, folder, name, copyResult, S_OK, slot_);
  }
  void PostMove(IFileOperationProgressSink* sink, IShellItem* item, IShellItem* folder, const wchar_t* name,
                HRESULT moveResult) {
    OnSinkPostItem(S_OK, sink, item, folder, name, moveResult, kCopyEngineDontProcessChildren, slot_);
  }
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const testutil::CapturedEvent& e : monitor_.Events()) {
      EXPECT_EQ(MONITOR_EVENT_FILE_WRITTEN, e.EventCode);
      out.push_back({e.FilePath, e.Source});
    }
    monitor_.Clear();
    return out;
  }

  DWORD slot_ = TLS_OUT_OF_INDEXES;
  FakeSinkClasses classes_;
  testutil::MonitorCapture monitor_;
  testutil::RegistryGuard registry_;
};

TEST_F(CopyEngine, ExplorerReportsCopiesFromSharesAndRemovableDrives) {
  struct Case {
    const wchar_t* source;  // folder of the copied items
    const wchar_t* tag;     // null: nothing reported
  };
  const Case cases[] = {
      {L"\\\\server\\share\\in", L"explorer_net_share"},
      {L"N:\\mapped", L"explorer_net_share"},
      {L"E:\\stick", L"explorer_removeable_driver"},
      {L"G:\\usbdisk", L"explorer_removeable_driver"},  // a fixed disk on the USB bus
      {L"C:\\local", nullptr},
      {L"F:\\other", nullptr},  // ... copied to a folder on the same stick, below
  };
  testsupport::TempDir dest(L"copyengine");
  CreateDirectoryW((dest / L"sub").c_str(), nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.source)));
    const bool sameStick = c.source[0] == L'F';
    FakeItem folder(sameStick ? L"E:\\target" : dest.path());
    std::wstring s = c.source;
    FakeItem a(s + L"\\a.doc"), b(s + L"\\b.xls"), d(s + L"\\c.pdf"), sub(s + L"\\sub");
    FakeArray items({&a, &b, &d, &sub});
    SinkA sink;
    IFileOperation* op = Op(++n);
    Advise(op, &sink);
    Copy(op, &items, &folder);
    for (const wchar_t* name : {L"a.doc", L"b.xls", L"c.pdf", L"sub"})
      PostCopy(&sink, &a, &folder, name);
    OnFileOperationUnadvise(S_OK, op, slot_);
    std::vector<Report> reports = Reports();
    if (!c.tag) {
      EXPECT_TRUE(reports.empty()) << reports[0].path;
      continue;
    }
    // Three files; the copied folder is not a file.
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(dest / L"a.doc", reports[0].path);
    EXPECT_EQ(dest / L"c.pdf", reports[2].path);
    for (const Report& r : reports) EXPECT_EQ(c.tag, r.source);
  }
  EXPECT_EQ(1, classes_.patchCalls) << "one sink class per process";
}

TEST_F(CopyEngine, OnlySuccessfulCallsAndResultsCount) {
  FakeItem folder(L"C:\\dst"), item(L"E:\\x.doc");
  FakeArray items({&item});
  SinkA sink;
  // A failed Advise, CopyItems or sink call leaves nothing behind.
  Advise(Op(1), &sink, 1, E_FAIL);
  EXPECT_EQ(nullptr, TlsGetValue(slot_));
  Advise(Op(1), nullptr);
  Advise(Op(1), &sink);
  Copy(Op(1), &items, &folder, E_ACCESSDENIED);
  PostCopy(&sink, &item, &folder, L"x.doc");
  EXPECT_TRUE(Reports().empty());

  Copy(Op(1), &items, &folder);
  PostCopy(&sink, &item, &folder, L"x.doc", HRESULT_FROM_WIN32(ERROR_DISK_FULL));  // the copy failed
  PostCopy(&sink, &item, &folder, L"x.doc", S_OK, E_FAIL);                         // the sink method failed
  PostCopy(&sink, nullptr, &folder, L"x.doc");
  PostCopy(&sink, &item, nullptr, L"x.doc");
  PostCopy(&sink, &item, &folder, nullptr);
  PostMove(&sink, &item, &folder, L"x.doc", S_OK);  // a move reports only with "no children to process"
  EXPECT_TRUE(Reports().empty());
  PostMove(&sink, &item, &folder, L"m.doc", kCopyEngineDontProcessChildren);
  PostCopy(&sink, &item, &folder, L"x.doc");
  std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(L"C:\\dst\\m.doc", reports[0].path);
  EXPECT_EQ(L"C:\\dst\\x.doc", reports[1].path);

  // Unadvise of another operation keeps the state; of this one ends it.
  OnFileOperationUnadvise(S_OK, Op(2), slot_);
  OnFileOperationUnadvise(E_FAIL, Op(1), slot_);
  PostCopy(&sink, &item, &folder, L"y.doc");
  EXPECT_EQ(1u, Reports().size());
  OnFileOperationUnadvise(S_OK, Op(1), slot_);
  EXPECT_EQ(nullptr, TlsGetValue(slot_));
  PostCopy(&sink, &item, &folder, L"z.doc");
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CopyEngine, SinkClassesAndTheOrderOfCalls) {
  FakeItem folder(L"C:\\dst"), item(L"\\\\srv\\s\\a.doc");
  FakeArray items({&item});
  SinkA a1, a2;
  SinkB b;
  // The patch fails: nothing is kept, and the next first Advise tries again.
  classes_.failPatch = true;
  Advise(Op(1), &a1);
  EXPECT_EQ(nullptr, TlsGetValue(slot_));
  classes_.failPatch = false;
  Advise(Op(1), &a1);
  EXPECT_EQ(2, classes_.patchCalls);
  EXPECT_EQ(PostCopyEntry(&a1), classes_.PatchedPostCopyItem());
  OnFileOperationUnadvise(S_OK, Op(1), slot_);

  // A sink of another class is never watched.
  Advise(Op(2), &b);
  EXPECT_EQ(nullptr, TlsGetValue(slot_));
  Copy(Op(2), &items, &folder);  // CopyItems without a state makes one, for this operation
  PostCopy(&b, &item, &folder, L"a.doc");
  EXPECT_TRUE(Reports().empty());
  OnFileOperationUnadvise(S_OK, Op(2), slot_);

  // CopyItems first, then Advise of a sink of the watched class: it joins
  // the qualifying state.
  Copy(Op(3), &items, &folder);
  Advise(Op(3), &a2, 9);
  auto* state = static_cast<tag_FileOpState*>(TlsGetValue(slot_));
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(static_cast<IFileOperationProgressSink*>(&a2), state->Sink);
  EXPECT_EQ(9u, state->Cookie);
  EXPECT_EQ(4u, state->DriveKind);
  PostCopy(&a1, &item, &folder, L"other-sink.doc");  // the same class, but not this operation's sink
  PostCopy(&a2, &item, &folder, L"a.doc");
  std::vector<Report> reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(L"C:\\dst\\a.doc", reports[0].path);
  EXPECT_EQ(2, classes_.patchCalls);
  OnFileOperationUnadvise(S_OK, Op(3), slot_);
}

TEST_F(CopyEngine, FirstItemFormsAndBadItems) {
  testsupport::TempDir src(L"firstitem");
  const std::wstring file = src / L"real.doc";
  testsupport::WriteFileBytes(file, "d");
  CoInitialize(nullptr);
  IShellItem* shellItem = nullptr;
  ASSERT_EQ(S_OK, SHCreateItemFromParsingName(file.c_str(), nullptr, IID_PPV_ARGS(&shellItem)));
  IShellItemArray* shellArray = nullptr;
  ASSERT_EQ(S_OK, SHCreateShellItemArrayFromShellItem(shellItem, IID_PPV_ARGS(&shellArray)));
  FakeItem unc(L"\\\\srv\\share\\x.doc"), noName(L"", E_FAIL);
  FakeArray uncArray({&unc}), empty({}), failing({&unc}, E_FAIL), nameless({&noName});
  FakeData uncDrop({{CF_HDROP, testutil::DropList({L"\\\\srv\\share\\d.doc", L"C:\\second.doc"})}});
  FakeArray emptyButData({}, S_OK, &uncDrop);
  FakeData textOnly({{CF_UNICODETEXT, "t\0\0\0"}});
  std::string pastEnd = testutil::DropList({L"C:\\a.doc"});
  reinterpret_cast<DROPFILES*>(&pastEnd[0])->pFiles = 4000;
  std::string unterminated = testutil::DropList({L"C:\\a.doc"});
  unterminated.resize(unterminated.size() - 6);
  FakeData badDrops({{CF_HDROP, pastEnd}});
  FakeData badDrops2({{CF_HDROP, unterminated}});
  FakeData narrowDrop({{CF_HDROP, testutil::DropList({L"E:\\n.doc"}, false)}});
  FakeData streamDrop({{CF_HDROP, "", S_OK, TYMED_ISTREAM}});
  FakeData noEnum({}, E_FAIL), nullEnum({}, S_FALSE);
  FakeData endless({{CF_UNICODETEXT, "t"}}, S_OK, true);

  struct Case {
    const char* what;
    IUnknown* object;
    std::wstring path;
  };
  const Case cases[] = {
      {"identifier list", shellItem, file},
      {"shell item array", shellArray, file},
      {"own array", &uncArray, L"\\\\srv\\share\\x.doc"},
      {"empty array that is a data object too", &emptyButData, L""},
      {"failing count", &failing, L""},
      {"item without a name", &nameless, L""},
      {"drop list", &uncDrop, L"\\\\srv\\share\\d.doc"},
      {"narrow drop list", &narrowDrop, L"E:\\n.doc"},
      {"text only", &textOnly, L""},
      {"list offset past the end", &badDrops, L""},
      {"unterminated list", &badDrops2, L""},
      {"stream medium", &streamDrop, L""},
      {"no enumerator", &noEnum, L""},
      {"null enumerator", &nullEnum, L""},
      {"enumerator without end", &endless, L""},
      {"no object", nullptr, L""},
      {"a bare item", &unc, L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, GetFirstItemPath(c.object)) << c.what;

  // The copy rule with such objects: only a sound first item classifies.
  FakeItem folder(L"C:\\dst");
  SinkA sink;
  Advise(Op(1), &sink);
  for (const Case& c : cases) Copy(Op(1), c.object, &folder);
  auto* state = static_cast<tag_FileOpState*>(TlsGetValue(slot_));
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(2u, state->DriveKind) << "the narrow drop list was the last sound first item";
  OnFileOperationUnadvise(S_OK, Op(1), slot_);
  shellArray->Release();
  shellItem->Release();
  CoUninitialize();
}

TEST_F(CopyEngine, LongPathsAndFolderForms) {
  const std::wstring deep = L"E:\\" + std::wstring(4000, L'd');
  FakeItem longItem(deep + L"\\a.doc"), root(L"C:\\"), longFolder(L"C:\\" + std::wstring(300, L'f'));
  FakeArray items({&longItem});
  SinkA sink;
  Advise(Op(1), &sink);
  Copy(Op(1), &items, &root);
  PostCopy(&sink, &longItem, &root, L"a.doc");
  PostCopy(&sink, &longItem, &longFolder, L"b.doc");
  const std::wstring longName(300, L'n');
  PostCopy(&sink, &longItem, &root, longName.c_str());
  std::vector<Report> reports = Reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(L"C:\\a.doc", reports[0].path) << "no doubled separator after a drive root";
  EXPECT_EQ((L"C:\\" + std::wstring(300, L'f')).substr(0, 259), reports[1].path);
  EXPECT_EQ((L"C:\\" + longName).substr(0, 259), reports[2].path);
  OnFileOperationUnadvise(S_OK, Op(1), slot_);
}

TEST_F(CopyEngine, DesktopToolDecidesPerItemForItsLastSink) {
  testutil::UseHost(L"C:\\Suite\\Vodira64.exe");
  FakeItem folder(L"C:\\dst"), stick(L"E:\\a.doc"), share(L"\\\\srv\\s\\b.doc"), local(L"D:\\c.doc"),
      sameStick(L"F:\\d.doc"), nameless(L"", E_FAIL);
  FakeItem stickFolder(L"E:\\in");
  SinkA first, second;
  Advise(Op(1), &first);
  EXPECT_EQ(static_cast<void*>(&first), TlsGetValue(slot_)) << "the slot holds the sink itself";
  OnFileOperationItems(S_OK, Op(1), nullptr, &folder, slot_);  // no state of explorer's kind is made
  EXPECT_EQ(static_cast<void*>(&first), TlsGetValue(slot_));
  PostCopy(&first, &stick, &folder, L"a.doc");
  PostCopy(&first, &share, &folder, L"b.doc");
  PostCopy(&first, &local, &folder, L"c.doc");
  PostCopy(&first, &sameStick, &stickFolder, L"d.doc");
  PostCopy(&first, &nameless, &folder, L"e.doc");
  std::vector<Report> reports = Reports();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(L"C:\\dst\\a.doc", reports[0].path);
  EXPECT_EQ(L"explorer_removeable_driver", reports[0].source);
  EXPECT_EQ(L"explorer_net_share", reports[1].source);

  // A later operation on the thread: its sink is the one watched now.
  OnFileOperationUnadvise(S_OK, Op(1), slot_);
  Advise(Op(2), &second);
  PostCopy(&first, &stick, &folder, L"old.doc");
  PostCopy(&second, &stick, &folder, L"new.doc");
  reports = Reports();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(L"C:\\dst\\new.doc", reports[0].path);
}

TEST_F(CopyEngine, IsDropListInBounds) {
  std::string good = testutil::DropList({L"C:\\a", L"C:\\b"});
  std::string narrow = testutil::DropList({L"C:\\a"}, false);
  // An empty list ends with two zeros: after a lone one DragQueryFileW reads on.
  std::string loneZero = testutil::DropList({});
  std::string empty = loneZero + std::string(2, '\0');
  std::string cut = good.substr(0, good.size() - 2);
  std::string headerOnly = good.substr(0, sizeof(DROPFILES));
  std::string overlapping = good;
  reinterpret_cast<DROPFILES*>(&overlapping[0])->pFiles = 2;
  struct Case {
    const std::string* bytes;
    size_t size;
    bool ok;
  } cases[] = {
      {&good, good.size(), true},        {&narrow, narrow.size(), true}, {&empty, empty.size(), true},
      {&loneZero, loneZero.size(), false},
      {&cut, cut.size(), false},         {&headerOnly, headerOnly.size(), false},
      {&overlapping, overlapping.size(), false}, {&good, 3, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ok, IsDropListInBounds(c.bytes->data(), c.size)) << c.size;
  EXPECT_FALSE(IsDropListInBounds(nullptr, 100));
}

// The process's own monitor: two threads attaching sinks of one class at
// the same moment both watch it (the second stores its state while the
// first patches); a sink of another class is not watched.
volatile LONG g_SinkCalls = 0;
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE TestPostMoveItem(void*, DWORD flags, void*, void*, LPCWSTR, HRESULT,
                                                                     void*) {
  InterlockedIncrement(&g_SinkCalls);
  return HRESULT(flags);
}
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE TestPostCopyItem(void*, DWORD flags, void*, void*, LPCWSTR, HRESULT,
                                                                     void*) {
  InterlockedAdd(&g_SinkCalls, 2);
  return HRESULT(flags + 1);
}
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE OtherPostCopyItem(void*, DWORD flags, void*, void*, LPCWSTR,
                                                                      HRESULT, void*) {
  InterlockedAdd(&g_SinkCalls, 3);
  return HRESULT(flags + 2);
}

struct SinkRace {
  void** table;
  HANDLE go;
  BOOL watched;
};

DWORD WINAPI AttachSinkOfClass(void* param) {
  SinkRace* race = static_cast<SinkRace*>(param);
  WaitForSingleObject(race->go, 10000);
  race->watched = CFileOperationMon::Get()->PatchSinkClass(race->table);
  return 0;
}

TEST(SinkClass, TwoThreadsWithSinksOfOneClassBothWatchIt) {
  void* table[16];
  for (void*& entry : table) entry = reinterpret_cast<void*>(&TestPostMoveItem);
  table[kSinkSlotPostCopyItem] = reinterpret_cast<void*>(&TestPostCopyItem);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SinkRace races[2] = {{table, go, FALSE}, {table, go, FALSE}};
  HANDLE threads[2];
  for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, AttachSinkOfClass, &races[i], 0, nullptr);
  SetEvent(go);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 30000));
  for (HANDLE t : threads) CloseHandle(t);
  CloseHandle(go);
  EXPECT_TRUE(races[0].watched);
  EXPECT_TRUE(races[1].watched);
  EXPECT_EQ(reinterpret_cast<void*>(&TestPostCopyItem), CFileOperationMon::Get()->PatchedPostCopyItem());
  void* other[16];
  memcpy(other, table, sizeof other);
  other[kSinkSlotPostCopyItem] = reinterpret_cast<void*>(&OtherPostCopyItem);
  EXPECT_FALSE(CFileOperationMon::Get()->PatchSinkClass(other));
  EXPECT_TRUE(CFileOperationMon::Get()->PatchSinkClass(table));
}

}  // namespace
