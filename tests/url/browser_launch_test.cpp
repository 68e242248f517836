// Opening an address in the browser, with a recorder program registered as
// the browser. The same tests run under the Windows 7 personality (user
// choice) and the Windows 10 personality (the "htmlfile" command).
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hook/file_api_mons.h"
#include "base/os_version.h"
#include "url/browser_launch.h"

namespace {

const wchar_t kUserChoice[] = L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
const wchar_t kProgId[] = L"TolmarRecorderURL";
const wchar_t kProgIdCommand[] = L"TolmarRecorderURL\\shell\\open\\command";
const wchar_t kHtmlFileCommand[] = L"htmlfile\\shell\\open\\command";
const wchar_t kIeAppPaths[] = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";

// Addresses that a naive quoting would split or change.
const char* const kTrickyUrls[] = {
    "http://a.cn/plain",
    "http://a.cn/with space/and  two",
    "http://a.cn/tab\there",
    "http://a.cn/?q=\"quoted\"&r=\"",
    "http://a.cn/back\\slash\\\\\"quote",
    "http://a.cn/ends\\",
    "http://a.cn/ends\\\\",
    "\\\"\\\\\" \t\"",
    "",
};

std::wstring Widen(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w += static_cast<wchar_t>(c);
  return w;
}

// For messages and for comparing with the module's 8-bit paths (ASCII here).
std::string Narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  return s;
}

std::vector<std::wstring> SplitLikeTheBrowser(const std::wstring& commandLine) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  LocalFree(argv);
  return args;
}

TEST(QuoteCommandArgument, EveryAddressComesBackAsOneArgument) {
  std::vector<std::wstring> urls;
  for (const char* url : kTrickyUrls) urls.push_back(Widen(url));
  urls.push_back(std::wstring(2047, L'\\') + L"\"");
  urls.push_back(L"http://a/\u4E57\\\" --x \"\u4E57\\");
  for (const std::wstring& url : urls) {
    std::vector<std::wstring> args = SplitLikeTheBrowser(L"prog.exe " + QuoteCommandArgument(url.c_str()));
    ASSERT_EQ(2u, args.size()) << Narrow(url);
    EXPECT_EQ(url, args[1]) << Narrow(url);
  }
  EXPECT_EQ(L"\"a\\\\b\\\"c\\\\\"", QuoteCommandArgument(L"a\\\\b\"c\\"));
}

TEST(CommandProgram, QuotedAndUnquotedCommands) {
  struct Case {
    const wchar_t* command;
    const wchar_t* program;
  } cases[] = {
      {L"\"C:\\Program Files\\B\\b.exe\" -- \"%1\"", L"C:\\Program Files\\B\\b.exe"},
      {L"\"C:\\b.exe", L""},
      {L"C:\\Program Files\\B\\b.exe -osint -url %1", L"C:\\Program Files\\B\\b.exe"},
      {L"C:\\B\\B.EXE", L"C:\\B\\B.EXE"},
      {L"C:\\b.exeutil\\c.exe %1", L"C:\\b.exeutil\\c.exe"},
      {L"C:\\B\\browser %1", L"C:\\B\\browser"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.program, CommandProgram(c.command)) << c.command;
}

std::wstring BinDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.rfind(L'\\'));
}

bool IsWindows7Personality() {
  const OSVERSIONINFOEXW& os = GetOsVersionInfo();
  return os.dwMajorVersion == 6 && (os.dwMinorVersion == 0 || os.dwMinorVersion == 1);
}

// One registry value, restored (or removed) when the test ends.
class SavedValue {
 public:
  SavedValue(HKEY root, const wchar_t* key, const wchar_t* name) : root_(root), key_(key), name_(name ? name : L"") {
    DWORD size = sizeof(data_);
    had_ = SHGetValueW(root_, key_.c_str(), Name(), &type_, data_, &size) == ERROR_SUCCESS;
    size_ = size;
  }
  ~SavedValue() {
    if (had_)
      SHSetValueW(root_, key_.c_str(), Name(), type_, data_, size_);
    else
      SHDeleteValueW(root_, key_.c_str(), Name());
  }
  void Set(const std::wstring& text) {
    SHSetValueW(root_, key_.c_str(), Name(), REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  }
  void Remove() { SHDeleteValueW(root_, key_.c_str(), Name()); }

 private:
  const wchar_t* Name() const { return name_.empty() ? nullptr : name_.c_str(); }
  HKEY root_;
  std::wstring key_, name_;
  BYTE data_[2048];
  DWORD type_ = 0, size_ = 0;
  bool had_ = false;
};

// Every process start the module makes, as the test sees it: the module
// starts its browser through the call-through pointer of its CreateProcessW
// monitor, which the fixture points at StartAndNote.
struct Start {
  std::wstring commandLine;
  BOOL started;
  DWORD error;     // the last error the start left
  HANDLE process;  // a copy of the started process's handle, or null
};
std::vector<Start> g_starts;

BOOL WINAPI StartAndNote(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                         LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID environment,
                         LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  Start start = {commandLine ? commandLine : L"", FALSE, 0, nullptr};
  start.started = CreateProcessW(application, commandLine, processAttributes, threadAttributes, inheritHandles, flags,
                                 environment, directory, startup, info);
  start.error = GetLastError();
  if (start.started)
    DuplicateHandle(GetCurrentProcess(), info->hProcess, GetCurrentProcess(), &start.process, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  g_starts.push_back(start);
  SetLastError(start.error);
  return start.started;
}

// Wine fails a start with this error when the new process ended before its
// start-up was done, before any of the program's code ran (a loaded machine
// sees it now and then). The module does what it does after any failed
// start; what the program would have received is not known.
bool WineEndedTheStart(const Start& start) { return !start.started && start.error == ERROR_INTERNAL_ERROR; }

std::string Describe(const std::vector<Start>& starts) {
  if (starts.empty()) return "the module started nothing";
  std::string text;
  for (const Start& start : starts) {
    text += "\n  " + Narrow(start.commandLine) + ": ";
    DWORD code = STILL_ACTIVE;
    if (!start.started)
      text += "start failed, error " + std::to_string(start.error) +
              (WineEndedTheStart(start) ? " (Wine ended the new process during its start-up)" : "");
    else if (!start.process)
      text += "started, no handle to wait for";
    else if (GetExitCodeProcess(start.process, &code) && code != STILL_ACTIVE)
      text += "started, exit code " + std::to_string(code) + (code ? " (the recorder's failed step)" : "");
    else
      text += "started, still running";
  }
  return text;
}

class BrowserLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_FileApiHookEntry& entry = g_FileApiHooks[kCreateProcessW];
    savedReal_ = entry.Real;
    entry.Real = reinterpret_cast<void*>(&StartAndNote);
    record_ = BinDir() + L"\\browser_record_" + (IsWindows7Personality() ? L"win7" : L"win10") + L".bin";
    SetEnvironmentVariableW(L"TOLMAR_RECORD_FILE", record_.c_str());
    DeleteFileW(record_.c_str());
    recorder_ = BinDir() + L"\\browser_recorder.exe";
    // A folder with a space in its name, holding the recorder under three names.
    folder_ = BinDir() + L"\\browser folder";
    CreateDirectoryW(folder_.c_str(), nullptr);
    spaced_ = folder_ + L"\\recorder.exe";
    fallback_ = folder_ + L"\\fallback.exe";
    for (const std::wstring& copy : {spaced_, folder_ + L"\\iexplore.exe", fallback_})
      ASSERT_TRUE(CopyFileW(recorder_.c_str(), copy.c_str(), FALSE))
          << "error " << GetLastError() << " copying to " << Narrow(copy);
    // Every command the module can find starts a recorder until a test says
    // otherwise, so no test reaches the real browser or Wine's own programs;
    // a fallback the test did not ask for shows as the fallback recorder.
    SetUserChoice(L"\"" + recorder_ + L"\" \"%1\"");
    htmlfile_.Set(L"\"" + recorder_ + L"\" \"%1\"");
    iePath_.Set(fallback_);
  }
  void TearDown() override {
    ForgetStarts();
    g_FileApiHooks[kCreateProcessW].Real = savedReal_;
    SHDeleteKeyW(HKEY_CLASSES_ROOT, kProgId);
    DeleteFileW(record_.c_str());
  }

  // Opens the address and returns what the started program received, once
  // every program the module started has ended. When Wine ended one of the
  // module's starts before the program ran, the open is made again (twice at
  // most): what the module's start gives the browser is what is tested.
  std::vector<std::wstring> Open(const char* url) {
    for (int attempt = 1;; ++attempt) {
      DeleteFileW(record_.c_str());
      ForgetStarts();
      OpenUrlInBrowser(url);
      WaitForStarted();
      bool wineEndedOne = false;
      for (const Start& start : g_starts) wineEndedOne = wineEndedOne || WineEndedTheStart(start);
      if (!wineEndedOne || attempt == 3) break;
      fprintf(stderr, "opening %s again:%s\n", url, Describe(g_starts).c_str());
    }
    std::vector<std::wstring> args = ReadRecord();
    if (args.empty()) ADD_FAILURE() << "no record for " << url << ":" << Describe(g_starts);
    return args;
  }
  // The record of the recorder that ran: each argument ends in a zero.
  std::vector<std::wstring> ReadRecord() {
    std::vector<std::wstring> args;
    HANDLE file = CreateFileW(record_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return args;
    std::vector<wchar_t> buf(70000);
    DWORD read = 0;
    ReadFile(file, buf.data(), static_cast<DWORD>(buf.size() * 2), &read, nullptr);
    CloseHandle(file);
    std::wstring all(buf.data(), read / 2);
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find(L'\0', at);
      args.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }
  // A recorder writes its record just before it ends, and the next start or
  // copy of the same program must not meet it still running: every program
  // the module started is waited for. The bound only turns a hung program
  // into a failure that names it, well before the test's own timeout.
  void WaitForStarted() {
    for (const Start& start : g_starts) {
      if (!start.process || WaitForSingleObject(start.process, 120000) == WAIT_OBJECT_0) continue;
      ADD_FAILURE() << "a started program did not end within 120 s:" << Describe({start});
      TerminateProcess(start.process, 1);
      WaitForSingleObject(start.process, 10000);
    }
  }
  static void ForgetStarts() {
    for (const Start& start : g_starts)
      if (start.process) CloseHandle(start.process);
    g_starts.clear();
  }
  void SetUserChoice(const std::wstring& command) {
    choice_.Set(kProgId);
    SHSetValueW(HKEY_CLASSES_ROOT, kProgIdCommand, nullptr, REG_SZ, command.c_str(),
                static_cast<DWORD>((command.size() + 1) * 2));
  }

  void* savedReal_ = nullptr;
  std::wstring record_, recorder_, folder_, spaced_, fallback_;
  SavedValue choice_{HKEY_CURRENT_USER, kUserChoice, L"Progid"};
  SavedValue htmlfile_{HKEY_CLASSES_ROOT, kHtmlFileCommand, nullptr};
  SavedValue iePath_{HKEY_LOCAL_MACHINE, kIeAppPaths, L"Path"};
};

TEST_F(BrowserLaunch, TrickyAddressesArriveAsOneArgument) {
  if (IsWindows7Personality()) SetUserChoice(L"\"" + recorder_ + L"\" --from-registry -- \"%1\"");
  for (const char* url : kTrickyUrls) {
    std::vector<std::wstring> args = Open(url);
    ASSERT_EQ(2u, args.size()) << url;
    EXPECT_EQ(recorder_, args[0]) << url;
    EXPECT_EQ(Widen(url), args[1]) << url;
  }
}

// Sets the thread's locale to Chinese (PRC), whose code page is 936, for the
// life of the object.
class ThreadCodePage936 {
 public:
  ThreadCodePage936() : saved_(GetThreadLocale()) {
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT));
  }
  ~ThreadCodePage936() { SetThreadLocale(saved_); }

 private:
  LCID saved_;
};

TEST_F(BrowserLaunch, DoubleByteAddressesArriveWhole) {
  // In code page 936 the bytes 81 5C are one character (U+4E57): the 5C is
  // not a backslash, and the quote after it must not close the argument.
  struct Case {
    const char* url;
    const wchar_t* arrives;
  } cases[] = {
      {"http://a/\x81\x5C\" --gpu-launcher=calc \"", L"http://a/\u4E57\" --gpu-launcher=calc \""},
      {"http://a/\x81\x5C", L"http://a/\u4E57"},
      {"http://a/x\x81", L"http://a/x?"},  // a lone lead byte at the end reads as "?"
  };
  if (!IsWindows7Personality()) htmlfile_.Set(L"\"" + recorder_ + L"\" \"%1\" -last");
  std::vector<std::wstring> after;  // what follows the address
  if (!IsWindows7Personality()) after.push_back(L"-last");
  ThreadCodePage936 codePage;
  wchar_t probe[4] = {};
  ASSERT_EQ(2, MultiByteToWideChar(CP_THREAD_ACP, 0, "\x81\x5C", -1, probe, 4));
  ASSERT_EQ(L'\u4E57', probe[0]) << "the thread's code page is not 936";
  for (const Case& c : cases) {
    std::vector<std::wstring> args = Open(c.url);
    std::vector<std::wstring> expected = {recorder_, c.arrives};
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(expected, args) << Narrow(c.arrives);
  }
}

TEST_F(BrowserLaunch, InternetExplorerFromAppPaths) {
  // Without a usable browser command, Internet Explorer's App Paths entry is used.
  if (IsWindows7Personality())
    choice_.Remove();
  else
    htmlfile_.Set(L"\"" + folder_ + L"\\missing.exe\" \"%1\"");
  struct Case {
    std::wstring path;
    std::wstring program;
  } cases[] = {
      {folder_ + L";", folder_ + L"\\iexplore.exe"},
      {folder_, folder_ + L"\\iexplore.exe"},
      {spaced_, spaced_},
  };
  for (const Case& c : cases) {
    iePath_.Set(c.path);
    std::vector<std::wstring> args = Open("http://ie.cn/a b");
    ASSERT_EQ(2u, args.size()) << Narrow(c.path);
    EXPECT_EQ(c.program, args[0]);
    EXPECT_EQ(L"http://ie.cn/a b", args[1]);
  }
  char ie[MAX_PATH];
  iePath_.Set(folder_ + L";");
  ASSERT_TRUE(GetIePath(ie));
  EXPECT_EQ(Narrow(folder_ + L"\\iexplore.exe"), ie);
}

TEST_F(BrowserLaunch, UserChoiceCommands) {
  if (!IsWindows7Personality()) GTEST_SKIP() << "the user-choice method belongs to Windows 6.0 and 6.1";
  wchar_t path[MAX_PATH];
  // Only the program is taken from the registered command.
  SetUserChoice(L"\"" + spaced_ + L"\" -osint -url %1");
  ASSERT_EQ(1, GetDefaultBrowserPath(path));
  EXPECT_EQ(spaced_, path);
  std::vector<std::wstring> args = Open("http://uc.cn/");
  ASSERT_EQ(2u, args.size());
  EXPECT_EQ(spaced_, args[0]);
  // An unquoted command: the program ends at its ".exe".
  SetUserChoice(spaced_ + L" -osint -url %1");
  ASSERT_EQ(1, GetDefaultBrowserPath(path));
  EXPECT_EQ(spaced_, path);
  args = Open("http://uc.cn/\"x\" y");
  ASSERT_EQ(2u, args.size());
  EXPECT_EQ(spaced_, args[0]);
  EXPECT_EQ(L"http://uc.cn/\"x\" y", args[1]);
  // A chosen handler without a command: Internet Explorer.
  choice_.Set(L"TolmarNoSuchProgId");
  EXPECT_EQ(0, GetDefaultBrowserPath(path));
  iePath_.Set(folder_);
  args = Open("http://uc.cn/ie");
  ASSERT_EQ(2u, args.size());
  EXPECT_EQ(folder_ + L"\\iexplore.exe", args[0]);
  // A Progid of another type is missing.
  DWORD number = 1;
  SHSetValueW(HKEY_CURRENT_USER, kUserChoice, L"Progid", REG_DWORD, &number, sizeof(number));
  EXPECT_EQ(0, GetDefaultBrowserPath(path));
}

TEST_F(BrowserLaunch, HtmlFileCommands) {
  if (IsWindows7Personality()) GTEST_SKIP() << "the htmlfile method belongs to the other Windows versions";
  struct Case {
    std::wstring command;
    std::vector<std::wstring> args;  // after the program
  } cases[] = {
      {L"\"" + recorder_ + L"\" -nohome", {L"-nohome", L"http://h.cn/a b"}},
      {L"\"" + recorder_ + L"\" %1", {L"%1", L"http://h.cn/a b"}},
      {L"\"" + recorder_ + L"\" \"%1\" -last", {L"http://h.cn/a b", L"-last"}},
      {L"\"" + recorder_ + L"\" \"%1\" \"%1\"", {L"http://h.cn/a b", L"%1"}},
  };
  for (const Case& c : cases) {
    htmlfile_.Set(c.command);
    std::vector<std::wstring> args = Open("http://h.cn/a b");
    ASSERT_EQ(c.args.size() + 1, args.size()) << Narrow(c.command);
    EXPECT_EQ(c.args, std::vector<std::wstring>(args.begin() + 1, args.end())) << Narrow(c.command);
  }
  // No command at all: nothing is started, not even Internet Explorer.
  htmlfile_.Remove();
  iePath_.Set(folder_);
  ForgetStarts();
  OpenUrlInBrowser("http://h.cn/none");
  WaitForStarted();
  EXPECT_TRUE(g_starts.empty()) << Describe(g_starts);
}

}  // namespace
