// The suite's console (tolmar-console.exe) as the tray of an in-process
// test, answering every request as its options say ("--tray-answer 1").
#pragma once
#include <string>
#include <vector>

#include "common/test_support.h"

namespace testsupport {

class TrayConsole {
 public:
  explicit TrayConsole(const std::wstring& options) {
    std::wstring ready = dir_ / L"ready";
    std::wstring console = SuiteInstall::Console();
    install_.SetFolder(SuiteInstall::Dir());
    started_ = child_.Start(Quote(console) + L" --timeout 60 --ready-file " + Quote(ready) + L" " + options,
                            dir_ / L"out") &&
               WaitForFile(ready, 20000);
  }
  bool started() const { return started_; }
  std::vector<std::string> Lines() const { return testsupport::Lines(ReadFileBytes(dir_ / L"out")); }

 private:
  SuiteInstall install_;
  TempDir dir_{L"tray"};
  ChildProcess child_;
  bool started_ = false;
};

}  // namespace testsupport
