// The world of an end-to-end test: a module folder with a copy of the DLL,
// host programs copied under host names, the suite's console listening, and
// runs through the injector.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/maker_cert.h"
#include "common/registry_guard.h"
#include "common/test_support.h"
#include "host/product_type.h"

namespace e2e {

using namespace testsupport;

struct HostRun {
  long exitCode = -1;
  std::vector<std::string> host;     // what the host program printed
  std::vector<std::string> reports;  // what the suite's windows received
};

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string Utf8(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
  return out;
}

// A path as the console prints it inside a JSON string.
inline std::string JsonPath(const std::wstring& path) {
  std::string out;
  for (char c : Utf8(path)) {
    if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

class World {
 public:
  // consoleOptions go to tolmar-console.exe (for example its tray answers).
  explicit World(const std::wstring& consoleOptions = L"") {
    moduleDir_ = root_ / L"module";
    appDir_ = root_ / L"app";
    dlDir_ = root_ / L"dl";
    CreateDirectoryW(moduleDir_.c_str(), nullptr);
    CreateDirectoryW(appDir_.c_str(), nullptr);
    CreateDirectoryW(dlDir_.c_str(), nullptr);
    CopyFileW((BinDir() + L"\\Tolmar64.dll").c_str(), Module().c_str(), FALSE);
    consoleOptions_ = consoleOptions;
    console_ready_ = StartConsole(SuiteInstall::Console());
  }

  bool ConsoleReady() const { return console_ready_; }
  std::wstring Module() const { return moduleDir_ + L"\\Tolmar64.dll"; }
  const std::wstring& ModuleDir() const { return moduleDir_; }
  const std::wstring& Downloads() const { return dlDir_; }
  std::wstring Dl(const std::wstring& name) const { return dlDir_ + L"\\" + name; }
  const std::wstring& Root() const { return root_.path(); }

  // Makes the module belong to the consumer product: its folder is the
  // product's install folder, with the marker that gives product type 0x1.
  void MakeConsumerProduct() {
    std::wstring key = std::wstring(L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") +
                       kSuiteProducts.ConsumerExe;
    registry_.SetString(key.c_str(), L"Path", (moduleDir_ + L"\\").c_str());
    WriteFileBytes(moduleDir_ + L"\\" + kSuiteProducts.Markers[2], "m");
    InstallSuiteInModuleFolder();
  }

  // The product's folder is also the suite's installation folder: the
  // genuine console runs again from a copy in the module's folder.
  void InstallSuiteInModuleFolder() {
    const std::wstring console = moduleDir_ + L"\\tolmar-console.exe";
    CopyFileW(SuiteInstall::Console().c_str(), console.c_str(), FALSE);
    console_ready_ = StartConsole(console);
  }

  // Lets the module in the hosts take the test maker's certificate as the
  // maker's (the monitor module beside it carries that signature).
  void TrustTestMaker() { testsupport::TrustTestMakerInRegistry(registry_); }

  // Puts a file with a version resource of that version beside the module.
  void PlaceVersionFile(const wchar_t* name, const wchar_t* fixture) {
    CopyFileW((BinDir() + L"\\" + fixture).c_str(), (moduleDir_ + L"\\" + name).c_str(), FALSE);
  }

  // Copies a program of the bin folder under a host name.
  std::wstring HostCopy(const std::wstring& hostName, const wchar_t* program = L"testhost.exe") {
    std::wstring dir = appDir_ + L"\\" + std::to_wstring(++copies_);
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring path = dir + L"\\" + hostName;
    CopyFileW((BinDir() + L"\\" + program).c_str(), path.c_str(), FALSE);
    return path;
  }

  // Runs the test host as hostName with the module injected (or not), then
  // collects what the suite received during the run.
  // The host program runs on for a moment after its last step, as a host
  // does, so that what that step reported has left through the module's
  // sender: a host that ends in the middle of a send can lose that report
  // (it is never sent twice). A test of a host that ends at once says so.
  HostRun Run(const std::wstring& hostName, const std::wstring& operations, bool inject = true,
              bool endsAtOnce = false) {
    const std::wstring steps = endsAtOnce ? operations : operations.empty() ? L"sleep 200" : operations + L" , sleep 200";
    return RunProgram(HostCopy(hostName), steps, inject);
  }

  HostRun RunProgram(const std::wstring& program, const std::wstring& arguments, bool inject) {
    HostRun run;
    std::wstring out = root_ / (L"host" + std::to_wstring(++runs_) + L".out");
    std::wstring cmd = inject ? Quote(BinDir() + L"\\tolmar-inject.exe") + L" --dll " + Quote(Module()) + L" -- " : L"";
    cmd += Quote(program) + L" " + arguments;
    ChildProcess child;
    if (!child.Start(cmd, out)) return run;
    run.exitCode = child.Wait(60000);
    run.host = Lines(ReadFileBytes(out));
    run.reports = Drain();
    return run;
  }

  // Everything the console printed since the last drain: a marker message
  // sent now comes after every report of a host that has ended.
  std::vector<std::string> Drain() {
    HWND console = console_->Window(L"QVornWarderClass");
    char marker[32];
    int n = snprintf(marker, sizeof marker, "end-of-run-%d", ++drains_);
    COPYDATASTRUCT cds{0x444E4521, static_cast<DWORD>(n), marker};
    SendMessageTimeoutW(console, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 10000, nullptr);
    std::string hexMarker;
    for (int i = 0; i < n; ++i) {
      char b[3];
      snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(marker[i]));
      hexMarker += b;
    }
    std::vector<std::string> all = console_->Lines();
    std::vector<std::string> fresh;
    for (size_t i = seen_; i < all.size(); ++i) {
      seen_ = i + 1;
      if (Contains(all[i], hexMarker)) break;
      fresh.push_back(all[i]);
    }
    return fresh;
  }

 private:
  bool StartConsole(const std::wstring& program) {
    console_.reset();
    console_.reset(new SuiteConsole);
    seen_ = 0;
    return console_->Start(root_, 100000, 240, consoleOptions_, program);
  }

  TempDir root_{L"e2e"};
  testutil::RegistryGuard registry_;
  std::wstring moduleDir_, appDir_, dlDir_;
  std::wstring consoleOptions_;
  std::unique_ptr<SuiteConsole> console_;
  bool console_ready_ = false;
  int copies_ = 0, runs_ = 0, drains_ = 0;
  size_t seen_ = 0;
};

}  // namespace e2e
