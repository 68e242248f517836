// Commits in a process whose threads keep making threads: each runs in a
// child process (busy_commit_probe) under a watchdog, so a commit that never
// returns fails the case instead of hanging the test.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "common/registry_guard.h"
#include "common/test_support.h"

namespace {

using testsupport::BinDir;

const DWORD kWatchdogMs = 120000;

// The probe under a name of this program's own, reporting the Windows
// version this program runs under.
class Probe {
 public:
  Probe() {
    wchar_t version[16] = L"win7";
    GetEnvironmentVariableW(L"TOLMAR_WINVER", version, 16);
    name_ = std::wstring(L"busy_commit_probe_") + version + L".exe";
    path_ = dir_ / name_;
    CopyFileW((BinDir() + L"\\busy_commit_probe.exe").c_str(), path_.c_str(), FALSE);
    CopyFileW((BinDir() + L"\\loader_lock_probe.dll").c_str(), (dir_ / L"loader_lock_probe.dll").c_str(), FALSE);
    registry_.SetString((L"Software\\Wine\\AppDefaults\\" + name_).c_str(), L"Version", version);
  }
  // Exit code (-1: still running at the watchdog) and the printed line.
  long Run(const std::wstring& arguments, std::string* line) {
    const std::wstring out = dir_ / (L"run" + std::to_wstring(++runs_) + L".out");
    testsupport::ChildProcess child;
    if (!child.Start(testsupport::Quote(path_) + L" " + arguments, out)) return -2;
    const long code = child.Wait(kWatchdogMs);
    *line = testsupport::ReadFileBytes(out);
    return code;
  }

 private:
  testsupport::TempDir dir_{L"busy_commit"};
  std::wstring name_, path_;
  int runs_ = 0;
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

TEST(BusyCommit, EveryCommitReturnsAndEitherSucceedsOrChangesNothing) {
  Probe probe;
  for (const wchar_t* mode : {L"create", L"suspended", L"pool"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(mode)));
    std::string line;
    const long code = probe.Run(std::wstring(mode) + L" 30", &line);
    printf("%s", line.c_str());
    EXPECT_NE(-1, code) << "a commit did not return (the probe was ended by the watchdog)";
    EXPECT_EQ(0, code) << line;
  }
}

// Late module loads commit under the loader lock, where no new thread can
// start: with no reader thread made before, the commit still returns (and
// changes nothing if it fails); with one, it succeeds.
TEST(BusyCommit, CommitUnderTheLoaderLockReturnsAndSucceedsOnceAReaderExists) {
  Probe probe;
  std::string line;
  const long code = probe.Run(L"loaderlock", &line);
  printf("%s", line.c_str());
  EXPECT_NE(-1, code) << "a commit did not return (the probe was ended by the watchdog)";
  EXPECT_EQ(0, code) << line;
}

// A hook set closed in DllMain with no reader made before takes one commit,
// whatever its size (one time bound, not one per hook), and what it could
// not install then goes in through the retry once the loader lock is free.
TEST(BusyCommit, SetUnderTheLoaderLockTakesOneCommitAndIsRetried) {
  Probe probe;
  std::string line;
  const long code = probe.Run(L"loaderlockset", &line);
  printf("%s", line.c_str());
  EXPECT_NE(-1, code) << "the probe was ended by the watchdog";
  EXPECT_EQ(0, code) << line;
}

}  // namespace
