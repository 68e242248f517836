#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/test_support.h"
#include "host/drag_out_list.h"

namespace {

using testsupport::BinDir;

DWORD RunPeer(const std::wstring& args) {
  return testsupport::RunAndWait(L"\"" + BinDir() + L"\\drag_out_peer.exe\" " + args, 30000);
}

std::wstring ReadWide(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return L"<none>";
  wchar_t buf[600] = {};
  DWORD read = 0;
  ReadFile(file, buf, sizeof(buf) - sizeof(wchar_t), &read, nullptr);
  CloseHandle(file);
  return buf;
}

bool EndsWith(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && _wcsicmp(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// Runs before the suite below maps the section in this process: another
// program made a section of the name that is too small for the list. Neither
// side maps it, and the reader tries again later.
TEST(DragOutListOfAnotherSize, IsNeitherWrittenNorRead) {
  ASSERT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)) << "the section is in use";
  testsupport::ChildProcess holder;
  ASSERT_TRUE(holder.Start(L"\"" + BinDir() + L"\\drag_out_peer.exe\" hold 100 20000"));
  HANDLE seen = nullptr;
  for (int i = 0; i < 1000 && !(seen = OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)); ++i) Sleep(10);
  ASSERT_NE(nullptr, seen);
  CloseHandle(seen);
  EXPECT_EQ(nullptr, OpenDragOutList());
  EXPECT_FALSE(MatchDragOutList(L"C:\\a.txt", FALSE, nullptr));
  EXPECT_FALSE(DragOutListMayMatch(L"C:\\a.txt", TRUE));
  ResetDragOutStamp();
  EXPECT_EQ(static_cast<DWORD>(kDragOutNoSection), RunPeer(L"write a.txt"));
  EXPECT_EQ(0u, RunPeer(L"match C:\\a.txt 0 \"" + BinDir() + L"\\drag_out_small.txt\""));
  TerminateProcess(holder.process(), 0);
  DeleteFileW((BinDir() + L"\\drag_out_small.txt").c_str());
}

// Runs after the test above and before the suite below: explorer asks before
// any writer has made the section; names a writer publishes afterwards (and
// then ends) are still found, however often explorer asked in between.
TEST(DragOutListAskedBeforeAnyWriter, MatchesNamesPublishedLater) {
  ASSERT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)) << "the section is in use";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(DragOutListMayMatch(L"\\??\\C:\\dst\\late.txt", TRUE));
    EXPECT_FALSE(MatchDragOutList(L"C:\\dst\\late.txt", TRUE, nullptr));
  }
  ASSERT_EQ(1u, RunPeer(L"write late.txt"));
  EXPECT_TRUE(DragOutListMayMatch(L"\\??\\C:\\dst\\late.txt", FALSE));
  wchar_t source[261] = L"x";
  EXPECT_TRUE(MatchDragOutList(L"C:\\dst\\LATE.txt", TRUE, source));
  EXPECT_TRUE(EndsWith(source, L"\\drag_out_peer.exe")) << source;
}

class DragOutList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This process holds the section, so it outlives the peers that write it.
    ASSERT_NE(nullptr, CreateDragOutList());
    ASSERT_NE(nullptr, CreateSharedSectionEvent());
  }
  void SetUp() override {
    list_ = OpenDragOutList();
    ASSERT_NE(nullptr, list_);
    ASSERT_NE(list_, CreateDragOutList()) << "reader and writer map views of their own";
    ZeroMemory(list_, sizeof(*list_));
  }
  tag_DragOutList* list_ = nullptr;
};

TEST_F(DragOutList, LayoutIsByteForByte) {
  const wchar_t* names[] = {L"report.pdf", L"b.txt"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 2));
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(list_);
  EXPECT_EQ(2u, *reinterpret_cast<const uint32_t*>(raw));
  EXPECT_STREQ(L"report.pdf", reinterpret_cast<const wchar_t*>(raw + 526));
  EXPECT_STREQ(L"b.txt", reinterpret_cast<const wchar_t*>(raw + 526 + 522));
  DWORD stamp = *reinterpret_cast<const uint32_t*>(raw + 5748);
  EXPECT_NE(0u, stamp);
  EXPECT_LE(GetTickCount() - stamp, 5000u);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_STREQ(self, reinterpret_cast<const wchar_t*>(raw + 4));
  for (size_t i = 5752; i < 8192; ++i) ASSERT_EQ(0, raw[i]) << "reserved byte " << i << " written";
}

TEST_F(DragOutList, PeerWritesThisProcessMatchesAndConsumes) {
  ASSERT_EQ(1u, RunPeer(L"write a.txt Report.DOCX c.bin"));
  wchar_t source[261] = L"x";
  EXPECT_TRUE(MatchDragOutList(L"\\??\\C:\\Users\\me\\Desktop\\A.TXT", TRUE, source));
  EXPECT_TRUE(EndsWith(source, L"\\drag_out_peer.exe")) << source;
  EXPECT_FALSE(MatchDragOutList(L"C:\\other\\a.txt", TRUE, source)) << "a matched name is consumed";
  EXPECT_TRUE(MatchDragOutList(L"C:\\x\\report.docx", TRUE, source));
  EXPECT_FALSE(MatchDragOutList(L"C:\\x\\d.bin", TRUE, source));
  EXPECT_FALSE(MatchDragOutList(L"C:\\x\\", FALSE, source)) << "an emptied entry matches nothing";
  EXPECT_TRUE(MatchDragOutList(L"c.bin", TRUE, source));
}

TEST_F(DragOutList, ThisProcessWritesPeerMatches) {
  const wchar_t* names[] = {L"photo.jpg"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 1));
  std::wstring out = BinDir() + L"\\drag_out_match.txt";
  EXPECT_EQ(1u, RunPeer(L"match C:\\dst\\PHOTO.jpg 1 \"" + out + L"\""));
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(std::wstring(self), ReadWide(out));
  EXPECT_EQ(0u, RunPeer(L"match C:\\dst\\photo.jpg 1 \"" + out + L"\"")) << "consumed by the peer";
  DeleteFileW(out.c_str());
}

TEST_F(DragOutList, AgeLimitAndReset) {
  const wchar_t* names[] = {L"old.xls", L"old2.xls"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 2));
  list_->Stamp = GetTickCount() - 2500;
  wchar_t source[261];
  EXPECT_FALSE(MatchDragOutList(L"C:\\old.xls", TRUE, source));
  EXPECT_TRUE(MatchDragOutList(L"C:\\old2.xls", FALSE, source)) << "no age flag, no limit";
  ResetDragOutStamp();
  EXPECT_EQ(0u, list_->Stamp);
  EXPECT_TRUE(MatchDragOutList(L"C:\\old.xls", TRUE, source));
  list_->Count = 1;
  wcscpy(list_->Names[0], L"future.xls");
  list_->Stamp = GetTickCount() + 60000;  // not earlier than now: no age limit
  EXPECT_TRUE(MatchDragOutList(L"C:\\future.xls", TRUE, source));
}

TEST_F(DragOutList, HostileSectionContents) {
  wchar_t source[261];
  for (uint32_t count : {0u, 11u, 0xFFFFFFFFu}) {
    list_->Count = count;
    wcscpy(list_->Names[0], L"a.txt");
    EXPECT_FALSE(MatchDragOutList(L"C:\\a.txt", FALSE, source)) << count;
  }
  // Entries and SourceApp without terminators: compared and copied at most 260 characters.
  for (auto& name : list_->Names) wmemset(name, L'n', 261);
  wmemset(list_->SourceApp, L's', 261);
  list_->Count = 10;
  list_->Stamp = 0;
  std::wstring longName(260, L'N');
  wmemset(source, L'?', 261);
  EXPECT_TRUE(MatchDragOutList((L"C:\\" + longName + L"tail").c_str(), TRUE, source));
  EXPECT_EQ(std::wstring(260, L's'), std::wstring(source));
  EXPECT_EQ(0, list_->Names[0][0]);
  EXPECT_EQ(L'n', list_->Names[0][260]) << "only the first 520 bytes are cleared";
  EXPECT_FALSE(MatchDragOutList(L"C:\\nnn", TRUE, source));
}

TEST_F(DragOutList, WriterGivesUpWhenTheEventIsHeld) {
  const wchar_t* before[] = {L"before.txt"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(before, 1));
  HANDLE event = GetSharedSectionEvent();
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 1000));  // take it
  const wchar_t* names[] = {L"late.txt"};
  EXPECT_EQ(kDragOutEventBusy, WriteDragOutList(names, 1));
  EXPECT_EQ(kDragOutEventBusy, static_cast<DragOutWriteResult>(RunPeer(L"write late.txt")));
  EXPECT_STREQ(L"before.txt", list_->Names[0]);
  SetEvent(event);
  // More than ten names: ten are written.
  const wchar_t* many[12] = {L"0", L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9", L"10", L"11"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(many, 12));
  EXPECT_EQ(10u, list_->Count);
  EXPECT_STREQ(L"9", list_->Names[9]);
}

}  // namespace
