#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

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

// A peer that stays running (a writer must, to vouch for its names, and a
// program that holds an object of the list's names keeps it while it runs),
// ended when the test is done with it.
class Peer {
 public:
  // Starts `drag_out_peer ARGS`; with a ready file, waits until the peer wrote it.
  bool Start(const std::wstring& args, bool waitsForReady) {
    ready_ = BinDir() + L"\\drag_out_ready_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++n_);
    DeleteFileW(ready_.c_str());
    std::wstring line = L"\"" + BinDir() + L"\\drag_out_peer.exe\" " + args;
    const size_t at = line.find(L"READY");
    if (at != std::wstring::npos) line.replace(at, 5, L"\"" + ready_ + L"\"");
    return child_.Start(line) && (!waitsForReady || testsupport::WaitForFile(ready_, 20000));
  }
  std::wstring Result() const { return testsupport::FileExists(ready_) ? std::wstring(1, L'0' + (ReadByte())) : L""; }
  ~Peer() {
    TerminateProcess(child_.process(), 0);
    WaitForSingleObject(child_.process(), 10000);
    DeleteFileW(ready_.c_str());
  }

 private:
  int ReadByte() const {
    std::string text = testsupport::ReadFileBytes(ready_);
    return text.empty() ? 0 : text[0] - '0';
  }
  testsupport::ChildProcess child_;
  std::wstring ready_;
  static int n_;
};
int Peer::n_ = 0;

// Waits until another program's object of that name is there.
bool SectionExists() {
  for (int i = 0; i < 1000; ++i) {
    if (HANDLE seen = OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)) {
      CloseHandle(seen);
      return true;
    }
    Sleep(10);
  }
  return false;
}
bool EventNameTaken() {
  for (int i = 0; i < 1000; ++i) {
    HANDLE seen = OpenEventW(SYNCHRONIZE, FALSE, kSharedSectionEventName);
    if (seen || GetLastError() == ERROR_INVALID_HANDLE) {
      if (seen) CloseHandle(seen);
      return true;
    }
    Sleep(10);
  }
  return false;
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

// Runs before the suite below: another program made the section or the
// writers' event first, of the right size but not as the suite makes them —
// access for everybody, or another owner. Neither side uses it: the reader
// has no list and writers write nothing (under Wine every program runs as the
// same user; on Windows the suite's own objects also keep a lower-integrity
// program of that user out, which Wine has no levels for).
TEST(DragOutListMadeByAnotherProgram, IsNotUsedUnlessItsOwnerAndAccessAreTheSuites) {
  struct Case {
    const char* what;
    const wchar_t* args;
    bool section;
  } cases[] = {
      {"a section everybody may write", L"hold 8192 20000 D:(A;;GA;;;WD)", true},
      {"a section without an access list", L"hold 8192 20000 NULL", true},
      {"a section owned by the administrators", L"hold 8192 20000 O:BAD:(A;;GA;;;BA)(A;;GA;;;SY)", true},
      {"an event everybody may take", L"hold-event 20000 D:(A;;GA;;;WD)", false},
      {"a mutex of the event's name", L"hold-mutex 20000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)) << "the section is in use";
    Peer squatter;
    ASSERT_TRUE(squatter.Start(c.args, false));
    ASSERT_TRUE(c.section ? SectionExists() : EventNameTaken());
    if (c.section) {
      EXPECT_EQ(nullptr, OpenDragOutList());
      EXPECT_FALSE(MatchDragOutList(L"C:\\a.txt", FALSE, nullptr));
      EXPECT_EQ(static_cast<DWORD>(kDragOutNoSection), RunPeer(L"write a.txt"));
    } else {
      EXPECT_EQ(nullptr, CreateSharedSectionEvent());
      EXPECT_EQ(10u, RunPeer(L"write a.txt")) << "the writer finds no event of its own";
    }
  }
  EXPECT_EQ(nullptr, GetSharedSectionEvent());
}

// Runs after the tests above and before the suite below: explorer asks before
// any writer has made the section; names a writer publishes afterwards are
// still found, however often explorer asked in between, as long as their
// writer runs to vouch for them.
TEST(DragOutListAskedBeforeAnyWriter, MatchesNamesPublishedLater) {
  ASSERT_EQ(nullptr, OpenFileMappingA(FILE_MAP_READ, FALSE, kDragOutSectionName)) << "the section is in use";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(DragOutListMayMatch(L"\\??\\C:\\dst\\late.txt", TRUE));
    EXPECT_FALSE(MatchDragOutList(L"C:\\dst\\late.txt", TRUE, nullptr));
  }
  {
    Peer writer;
    ASSERT_TRUE(writer.Start(L"write-stay READY late.txt late2.txt", true));
    EXPECT_EQ(L"1", writer.Result());
    EXPECT_TRUE(DragOutListMayMatch(L"\\??\\C:\\dst\\late.txt", FALSE));
    wchar_t source[261] = L"x";
    EXPECT_TRUE(MatchDragOutList(L"C:\\dst\\LATE.txt", TRUE, source));
    EXPECT_TRUE(EndsWith(source, L"\\drag_out_peer.exe")) << source;
  }
  // A writer that has ended vouches for nothing.
  EXPECT_FALSE(MatchDragOutList(L"C:\\dst\\late2.txt", TRUE, nullptr));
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
  for (size_t i = 5752; i < 8180; ++i) ASSERT_EQ(0, raw[i]) << "reserved byte " << i << " written";
  EXPECT_EQ(GetCurrentProcessId(), *reinterpret_cast<const uint32_t*>(raw + 8180));
  EXPECT_NE(0u, *reinterpret_cast<const uint64_t*>(raw + 8184));
}

// The objects this process made: owned by its user, and only that user and
// SYSTEM are let in.
TEST_F(DragOutList, ObjectsAreTheUsersAndSystemsOnly) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  uint8_t buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  HANDLE section = OpenFileMappingA(READ_CONTROL, FALSE, kDragOutSectionName);
  ASSERT_NE(nullptr, section);
  for (HANDLE object : {section, GetSharedSectionEvent()}) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &sd));
    EXPECT_TRUE(EqualSid(owner, user));
    ASSERT_NE(nullptr, dacl);
    EXPECT_EQ(2u, dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
      PSID sid = &ace->SidStart;
      EXPECT_TRUE(EqualSid(sid, user) || IsWellKnownSid(sid, WinLocalSystemSid)) << i;
    }
    LocalFree(sd);
  }
  CloseHandle(section);
}

// Another program of the user opens the section and writes a name of its own
// into the entry of a name this process published, or names itself as the
// writer: explorer matches neither, so no file is reported as this
// process's that it did not publish. (On Windows such a program needs the
// user's own integrity level to open the section at all.)
TEST_F(DragOutList, EntriesTheirWriterDidNotWriteMatchNothing) {
  const wchar_t* names[] = {L"Q3-report.xlsx"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 1));
  ASSERT_EQ(0u, RunPeer(L"forge invoice.pdf.exe"));
  ASSERT_STREQ(L"invoice.pdf.exe", list_->Names[0]);
  wchar_t source[261] = L"x";
  EXPECT_FALSE(MatchDragOutList(L"C:\\dst\\invoice.pdf.exe", FALSE, source));
  EXPECT_STREQ(L"x", source);
  EXPECT_STREQ(L"invoice.pdf.exe", list_->Names[0]) << "a refused entry stays as it is";
  {
    Peer forger;
    ASSERT_TRUE(forger.Start(L"forge-self READY invoice.pdf.exe", true));
    EXPECT_FALSE(MatchDragOutList(L"C:\\dst\\invoice.pdf.exe", FALSE, source));
  }
  // What this process published is matched, also by another process.
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 1));
  std::wstring out = BinDir() + L"\\drag_out_vouched.txt";
  EXPECT_EQ(1u, RunPeer(L"match C:\\dst\\Q3-report.xlsx 0 \"" + out + L"\""));
  DeleteFileW(out.c_str());
}

// The forger swaps the entry back to the published name between the
// reader's match and its writer's confirmation: the name confirmed must be
// the one matched, not whatever the section holds by then.
bool SwapBackThenVouch(volatile tag_DragOutList* list, uint32_t index, const wchar_t* matched,
                       wchar_t sourceApp[261]) {
  for (size_t i = 0; i < 261; ++i) list->Names[index][i] = i < 14 ? L"Q3-report.xlsx"[i] : 0;
  return WriterVouchesForEntry(list, index, matched, sourceApp);
}

TEST_F(DragOutList, AnEntrySwappedBackBeforeItsConfirmationMatchesNothing) {
  const wchar_t* names[] = {L"Q3-report.xlsx"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(names, 1));
  wcscpy(list_->Names[0], L"invoice.pdf.exe");
  wchar_t source[261] = L"x";
  EXPECT_FALSE(MatchDragOutListIn(list_, L"C:\\dst\\invoice.pdf.exe", FALSE, source, SwapBackThenVouch));
  EXPECT_STREQ(L"x", source);
  EXPECT_TRUE(MatchDragOutListIn(list_, L"C:\\dst\\Q3-report.xlsx", FALSE, source, SwapBackThenVouch));
}

TEST_F(DragOutList, PeerWritesThisProcessMatchesAndConsumes) {
  Peer writer;
  ASSERT_TRUE(writer.Start(L"write-stay READY a.txt Report.DOCX c.bin", true));
  ASSERT_EQ(L"1", writer.Result());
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
  const wchar_t* future[] = {L"future.xls"};
  ASSERT_EQ(kDragOutWritten, WriteDragOutList(future, 1));
  list_->Stamp = GetTickCount() + 60000;  // not earlier than now: no age limit
  EXPECT_TRUE(MatchDragOutList(L"C:\\future.xls", TRUE, source));
}

// The entry as the section holds it, as if its writer vouched for it: what
// the parsing does with hostile contents.
bool TakeListed(volatile tag_DragOutList* list, uint32_t, const wchar_t*, wchar_t sourceApp[261]) {
  size_t i = 0;
  for (; i < 260 && list->SourceApp[i]; ++i) sourceApp[i] = list->SourceApp[i];
  sourceApp[i] = 0;
  return true;
}

TEST_F(DragOutList, HostileSectionContents) {
  wchar_t source[261];
  auto MatchDragOutList = [this](const wchar_t* path, BOOL age, wchar_t* out) {
    return MatchDragOutListIn(list_, path, age, out, TakeListed);
  };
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
