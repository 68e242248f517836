// Helpers shared by the test programs: temporary folders, files, and child
// processes whose output is captured.
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/registry_guard.h"

namespace testsupport {

inline std::wstring Env(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  return n && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// The folder of the running test program (the build's bin folder).
inline std::wstring BinDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s = path;
  return s.substr(0, s.rfind(L'\\'));
}

// A fresh, empty folder under the temporary folder, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const wchar_t* tag = L"t") {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    for (unsigned n = GetTickCount() ^ GetCurrentProcessId();; ++n) {
      path_ = std::wstring(base) + L"tolmar_" + tag + L"_" + std::to_wstring(n);
      if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    }
  }
  ~TempDir() { Remove(path_); }
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(full);
        } else {
          SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};

inline bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

inline std::string ReadFileBytes(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  CloseHandle(h);
  return out;
}

inline bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A child process whose standard output goes to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pi_.hProcess) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
  }

  // Starts `commandLine` (program path first, quoted as needed) with its
  // output in outputFile (may be empty: inherit), in workingDir (empty: this
  // process's).
  bool Start(const std::wstring& commandLine, const std::wstring& outputFile = L"",
             const std::wstring& workingDir = L"") {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    HANDLE out = nullptr;
    if (!outputFile.empty()) {
      SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
      out = CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (out == INVALID_HANDLE_VALUE) return false;
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdOutput = out;
      si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
      si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    // Why a start failed is the first thing to know. Error 1359 means the
    // new process ended before its start-up was done, before the program's
    // entry point ran: Wine does that now and then (the cause lies in Wine
    // and was not pinned down), and the start is tried again, twice at most.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      std::wstring cmd = commandLine;
      ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                          workingDir.empty() ? nullptr : workingDir.c_str(), &si, &pi_);
      if (ok) break;
      const DWORD error = GetLastError();
      fwprintf(stderr, L"cannot start %ls: error %lu\n", commandLine.c_str(), error);
      if (error != ERROR_INTERNAL_ERROR) break;
      Sleep(200);
    }
    if (out) CloseHandle(out);
    return ok != 0;
  }

  // Exit code, or -1 when it did not end within ms.
  long Wait(DWORD ms) {
    if (!pi_.hProcess || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<long>(code);
  }

  HANDLE process() const { return pi_.hProcess; }

 private:
  PROCESS_INFORMATION pi_ = {};
};

// Runs a command to its end: its exit code, kNotStarted, or kTimedOut (the
// process is then ended).
constexpr DWORD kNotStarted = 0xFFFF;
constexpr DWORD kTimedOut = 0xFFFE;
inline DWORD RunAndWait(const std::wstring& commandLine, DWORD ms, const std::wstring& workingDir = L"") {
  ChildProcess child;
  if (!child.Start(commandLine, L"", workingDir)) return kNotStarted;
  long code = child.Wait(ms);
  return code == -1 ? kTimedOut : static_cast<DWORD>(code);
}

inline bool WaitForFile(const std::wstring& path, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 20) {
    if (FileExists(path)) return true;
    Sleep(20);
  }
  return FileExists(path);
}

inline std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

// The build's bin folder: the test program's folder or the nearest one
// above it that holds the suite's installation folder ("suite").
inline std::wstring BuildBinDir() {
  std::wstring dir = BinDir();
  for (int up = 0; up < 3 && !FileExists(dir + L"\\suite\\tolmar-console.exe"); ++up) {
    size_t cut = dir.rfind(L'\\');
    if (cut == std::wstring::npos) break;
    dir = dir.substr(0, cut);
  }
  return dir;
}

// The suite installed for one test: bin\suite (where the build puts the
// console signed with the maker's test certificate) is the suite's
// installation folder, and the test certificate is the maker's. Both
// values are put back afterwards. Tests that use it take the
// registry_apppaths and suite_registry locks.
class SuiteInstall {
 public:
  SuiteInstall() {
    std::string print = ReadFileBytes(BuildBinDir() + L"\\runtime_fixtures\\certs\\maker.sha256");
    std::wstring text;
    for (char c : print)
      if (isxdigit(static_cast<unsigned char>(c))) text += wchar_t(c);
    registry_.SetString(L"SOFTWARE\\VornSafe\\warder", L"MakerCertificates", text.c_str());
  }
  // Makes folder the suite's installation folder. Under Wine this is also
  // the consumer product's folder (the 32-bit view of the App Paths entry
  // is the same key).
  void SetFolder(const std::wstring& folder) {
    registry_.SetString(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VornSafe.exe", L"Path",
                        folder.c_str());
  }
  static std::wstring Dir() { return BuildBinDir() + L"\\suite"; }
  // The genuine console, signed and in the installation folder.
  static std::wstring Console() { return Dir() + L"\\tolmar-console.exe"; }

 private:
  testutil::RegistryGuard registry_;
};

// The console stand-in of the suite's windows, listening until it has
// printed `count` lines (or timeoutSeconds passed). By default it is the
// genuine suite, and its folder the suite's installation folder
// (SuiteInstall); program names another copy, which installs nothing
// unless install is set.
class SuiteConsole {
 public:
  bool Start(const TempDir& dir, int count, int timeoutSeconds = 30, const std::wstring& extra = L"",
             const std::wstring& program = SuiteInstall::Console(), bool install = true) {
    if (install) install_.SetFolder(program.substr(0, program.rfind(L'\\')));
    output_ = dir / (L"console" + std::to_wstring(++starts_) + L".out");
    std::wstring ready = dir / (L"console" + std::to_wstring(starts_) + L".ready");
    std::wstring cmd = Quote(program) + L" --count " + std::to_wstring(count) +
                       L" --timeout " + std::to_wstring(timeoutSeconds) + L" --ready-file " + Quote(ready) +
                       (extra.empty() ? L"" : L" " + extra);
    return child_.Start(cmd, output_) && WaitForFile(ready, 20000);
  }
  long Wait(DWORD ms = 30000) { return child_.Wait(ms); }
  std::vector<std::string> Lines() const { return testsupport::Lines(ReadFileBytes(output_)); }
  // This console's window of the class (another program may have one too).
  HWND Window(const wchar_t* windowClass) const {
    const DWORD id = child_.process() ? GetProcessId(child_.process()) : 0;
    for (HWND w = FindWindowExW(nullptr, nullptr, windowClass, nullptr); w;
         w = FindWindowExW(nullptr, w, windowClass, nullptr)) {
      DWORD owner = 0;
      if (GetWindowThreadProcessId(w, &owner) && owner == id) return w;
    }
    return nullptr;
  }

 private:
  SuiteInstall install_;
  ChildProcess child_;
  std::wstring output_;
  int starts_ = 0;
};

}  // namespace testsupport
