// The world of a DLP end-to-end test: the module folder "app" with the
// module, "wd.ini", the consumer product's markers and the engine stand-in
// with its rules; the suite's settings in the registry; clients copied under
// their names; runs through the injector or straight.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "common/test_support.h"
#include "host/product_type.h"
#include "runtime/file_signature.h"
#include "runtime/runtime_test_util.h"

namespace dlp {

using namespace testsupport;

constexpr wchar_t kGateKey[] = L"SOFTWARE\\WOW6432Node\\VornSafe\\VornEntSecurity\\drelkmon";
constexpr wchar_t kFileDialogServer[] =
    L"Software\\Classes\\CLSID\\{DC1C5A9C-E88A-4DDE-A5A1-60F82A20AEF7}\\InprocServer32";

struct ClientRun {
  long exitCode = -1;
  ULONGLONG ms = 0;
  std::vector<std::string> lines;  // what the client printed
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

inline std::string Narrow(const std::wstring& s) {
  int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
  return out;
}

// The rows the client reports as patched ("row N ...=1").
inline std::set<int> PatchedRows(const ClientRun& run) {
  std::set<int> rows;
  for (const std::string& line : run.lines)
    if (line.rfind("row ", 0) == 0 && line.back() == '1') rows.insert(std::stoi(line.substr(4)));
  return rows;
}

class World {
 public:
  World() {
    for (const std::wstring& dir : {app_, programs_, files_}) CreateDirectoryW(dir.c_str(), nullptr);
    CopyFileW((BinDir() + L"\\Tolmar64.dll").c_str(), Module().c_str(), FALSE);
    Ini(L"[general]\r\nenable_imd1=1\r\n");
    for (int marker : {2, 4, 5}) Marker(marker, true);
    std::wstring appPaths = std::wstring(L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") +
                            kSuiteProducts.ConsumerExe;
    registry_.SetString(appPaths.c_str(), L"Path", (app_ + L"\\").c_str());
    registry_.SetDword(kGateKey, L"LogAction2", 1);
    registry_.SetString(kMakerCertKey, L"MakerCertificates", Thumbprint("maker", "sha256").c_str());
    Engine(L"maker", L"good");
    Rules(L"apps=*");
  }

  const std::wstring& App() const { return app_; }
  std::wstring Module() const { return app_ + L"\\Tolmar64.dll"; }
  testutil::RegistryGuard& Registry() { return registry_; }

  // The product marker Mn beside the module (bit 0x20 needs M2, M4, M5).
  void Marker(int n, bool present) {
    std::wstring path = app_ + L"\\" + kSuiteProducts.Markers[n];
    if (present) WriteFileBytes(path, "m");
    else DeleteFileW(path.c_str());
  }
  void Ini(const std::wstring& text) { WriteText(app_ + L"\\wd.ini", text); }
  // The engine stand-in: kind "maker" or "unsigned", variant good,
  // nofactory, null or norule; a null kind removes it.
  void Engine(const wchar_t* kind, const wchar_t* variant) {
    std::wstring target = app_ + L"\\drelkmon64.dll";
    if (!kind) {
      DeleteFileW(target.c_str());
      return;
    }
    std::wstring source = BinDir() + L"\\dlp_engines\\" + kind + L"\\" + variant + L"\\drelkmon64.dll";
    ASSERT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE));
  }
  void Rules(const std::wstring& lines) { WriteText(app_ + L"\\drelkmon64.ini", L"[rules]\r\n" + lines + L"\r\n"); }

  // What the engine was asked, in order, without the process ids.
  std::vector<std::string> EngineLog() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadFileBytes(app_ + L"\\drelkmon64.log")))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::string> EngineCalls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : EngineLog())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  void ClearEngineLog() { DeleteFileW((app_ + L"\\drelkmon64.log").c_str()); }

  // A folder beside the files.
  std::wstring Folder(const std::wstring& name) {
    std::wstring path = files_ + L"\\" + name;
    CreateDirectoryW(path.c_str(), nullptr);
    return path;
  }
  const std::wstring& Files() const { return files_; }

  // A file in a folder whose name has a blank.
  std::wstring File(const std::wstring& name) {
    std::wstring path = files_ + L"\\" + name;
    WriteFileBytes(path, "content");
    return path;
  }
  std::wstring FilePath(const std::wstring& name) const { return files_ + L"\\" + name; }

  // dlp_host.exe (or another client program of the bin folder) copied as
  // PROGRAM FILES\<folder>\<name>.
  std::wstring HostCopy(const std::wstring& name, const std::wstring& folder = L"",
                        const wchar_t* program = L"dlp_host.exe") {
    std::wstring dir = programs_ + L"\\" + (folder.empty() ? name.substr(0, name.find(L'.')) : folder);
    CreateDirectoryW(dir.c_str(), nullptr);
    std::wstring path = dir + L"\\" + name;
    CopyFileW((BinDir() + L"\\" + program).c_str(), path.c_str(), FALSE);
    return path;
  }
  // dlp_client.exe copied into the module folder as name.
  std::wstring ClientCopy(const std::wstring& name) {
    std::wstring path = app_ + L"\\" + name;
    CopyFileW((BinDir() + L"\\dlp_client.exe").c_str(), path.c_str(), FALSE);
    return path;
  }

  // The client host under name with the module injected.
  ClientRun Host(const std::wstring& name, const std::wstring& arguments) {
    return Start(Quote(BinDir() + L"\\tolmar-inject.exe") + L" --dll " + Quote(Module()) + L" -- " +
                 Quote(HostCopy(name)) + L" " + arguments);
  }
  // The same client without the module.
  ClientRun Plain(const std::wstring& name, const std::wstring& arguments) {
    return Start(Quote(HostCopy(name)) + L" " + arguments);
  }
  // The client user interface (dlp_ui.exe) under name, injected or plain.
  ClientRun Ui(const std::wstring& name, const std::wstring& arguments) {
    return Start(Quote(BinDir() + L"\\tolmar-inject.exe") + L" --dll " + Quote(Module()) + L" -- " +
                 Quote(HostCopy(name, L"", L"dlp_ui.exe")) + L" " + arguments);
  }
  ClientRun UiPlain(const std::wstring& name, const std::wstring& arguments) {
    return Start(Quote(HostCopy(name, L"", L"dlp_ui.exe")) + L" " + arguments);
  }
  ClientRun Client(const std::wstring& name, const std::wstring& arguments) {
    return Start(Quote(ClientCopy(name)) + L" " + arguments);
  }

  // Runs a command line to its end (at most 120 s); onLine, when given, is
  // called with each new line of output while it runs.
  template <typename OnLine>
  ClientRun Start(const std::wstring& commandLine, OnLine onLine) {
    ClientRun run;
    std::wstring out = root_ / (L"run" + std::to_wstring(++runs_) + L".out");
    ChildProcess child;
    ULONGLONG start = GetTickCount64();
    if (!child.Start(commandLine, out)) return run;
    size_t seen = 0;
    for (;;) {
      long code = child.Wait(20);
      std::vector<std::string> lines = Lines(ReadFileBytes(out));
      for (; seen < lines.size(); ++seen) onLine(child.process(), lines[seen]);
      if (code != -1 || GetTickCount64() - start > 120000) {
        run.exitCode = code;
        break;
      }
    }
    run.ms = GetTickCount64() - start;
    run.lines = Lines(ReadFileBytes(out));
    return run;
  }
  ClientRun Start(const std::wstring& commandLine) {
    return Start(commandLine, [](HANDLE, const std::string&) {});
  }

 private:
  TempDir root_{L"dlp"};
  std::wstring app_ = root_ / L"app";
  std::wstring programs_ = root_ / L"Program Files";
  std::wstring files_ = root_ / L"my files";
  testutil::RegistryGuard registry_;
  int runs_ = 0;
};

// The Windows version Wine reports to one program name while it lives.
class Personality {
 public:
  Personality(const wchar_t* exe, const wchar_t* version) {
    if (version)
      registry_.SetString((std::wstring(L"Software\\Wine\\AppDefaults\\") + exe).c_str(), L"Version", version);
  }

 private:
  testutil::RegistryGuard registry_{HKEY_CURRENT_USER};
};

}  // namespace dlp
