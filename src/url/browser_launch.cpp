#include "url/browser_launch.h"

#include <shlwapi.h>

#include <cwchar>
#include <new>

#include "base/os_version.h"

namespace {

CreateProcessWFn g_ProcessStarter = nullptr;

constexpr wchar_t kUserChoiceKey[] =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
constexpr wchar_t kHtmlFileCommandKey[] = L"htmlfile\\shell\\open\\command";
constexpr wchar_t kIeAppPathsKey[] = L"SoftWare\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr wchar_t kQuotedPlaceholder[] = L"\"%1\"";

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// A string value of at most MAX_PATH characters including its terminator; a
// value of another type, of odd length or without a terminator is missing.
bool ReadRegStringW(HKEY root, const wchar_t* subKey, const wchar_t* name, wchar_t out[MAX_PATH]) {
  out[0] = 0;
  HKEY key;
  if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = MAX_PATH * sizeof(wchar_t);
  LONG status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
  RegCloseKey(key);
  bool valid = status == ERROR_SUCCESS && IsStringType(type) && size % 2 == 0 && size >= 2 &&
               out[size / 2 - 1] == 0;
  if (!valid) out[0] = 0;
  return valid;
}

// The address is 8-bit text in the thread's code page. Everything that builds
// the command line works on its UTF-16 form: in double-byte code pages a
// quote or backslash byte can be the second half of a character, so quoting
// the bytes could end the argument early.
bool AddressText(const char* url, std::wstring* text) {
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, url, -1, nullptr, 0);
  if (n <= 0) return false;
  text->assign(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_THREAD_ACP, 0, url, -1, &(*text)[0], n) != n) return false;
  text->resize(static_cast<size_t>(n - 1));
  return true;
}

// Past the module's own CreateProcessW detour: in a host where it checks
// command lines, it would stop the browser the user chose to open.
BOOL StartCommand(std::wstring commandLine) {
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof(si));
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi;
  const CreateProcessWFn start = g_ProcessStarter ? g_ProcessStarter : &CreateProcessW;
  if (!start(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return FALSE;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return TRUE;
}

// "program" address-argument
std::wstring ProgramCommand(const wchar_t* program, const std::wstring& address) {
  return L"\"" + std::wstring(program) + L"\" " + QuoteCommandArgument(address.c_str());
}

// Internet Explorer's program from its App Paths key, as GetIePath describes.
BOOL IePath(wchar_t path[MAX_PATH]) {
  path[0] = 0;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kIeAppPathsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(key);
  ReadRegStringW(HKEY_LOCAL_MACHINE, kIeAppPathsKey, L"Path", path);  // missing: empty
  if (StrRStrIW(path, nullptr, L".exe")) return TRUE;  // the value names the program itself
  size_t length = wcslen(path);
  if (length && path[length - 1] == L';') path[length - 1] = 0;
  PathAppendW(path, L"iexplore.exe");
  return TRUE;
}

void OpenWithIe(const std::wstring& address) {
  wchar_t ie[MAX_PATH];
  if (IePath(ie)) StartCommand(ProgramCommand(ie, address));
}

void OpenWithUserChoice(const std::wstring& address) {
  wchar_t browser[MAX_PATH];
  // A command from which no program could be taken falls back like a failed
  // HTML-file start does.
  if (!GetDefaultBrowserPath(browser) || !browser[0]) {
    OpenWithIe(address);
    return;
  }
  StartCommand(ProgramCommand(browser, address));
}

void OpenWithHtmlFile(const std::wstring& address) {
  wchar_t command[520];
  DWORD type = 0, size = sizeof(command);
  if (SHGetValueW(HKEY_CLASSES_ROOT, kHtmlFileCommandKey, nullptr, &type, command, &size) != ERROR_SUCCESS ||
      !IsStringType(type))
    return;
  command[ARRAYSIZE(command) - 1] = 0;
  std::wstring line = command;
  std::wstring argument = QuoteCommandArgument(address.c_str());
  size_t placeholder = line.find(kQuotedPlaceholder);
  if (placeholder != std::wstring::npos)
    line.replace(placeholder, wcslen(kQuotedPlaceholder), argument);
  else
    line += L" " + argument;
  if (!StartCommand(line)) OpenWithIe(address);
}

bool IsUserChoiceWindows() {
  const OSVERSIONINFOEXW& os = GetOsVersionInfo();
  return os.dwMajorVersion == 6 && (os.dwMinorVersion == 0 || os.dwMinorVersion == 1);
}

}  // namespace

void SetBrowserProcessStarter(CreateProcessWFn start) { g_ProcessStarter = start; }

std::wstring QuoteCommandArgument(const wchar_t* text) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t* p = text ? text : L""; *p; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one more.
    out.append(*p == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += *p;
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');  // they stand before the closing quote
  out += L'"';
  return out;
}

std::wstring CommandProgram(const wchar_t* command) {
  std::wstring text = command ? command : L"";
  if (!text.empty() && text[0] == L'"') {
    size_t close = text.find(L'"', 1);
    return close == std::wstring::npos ? std::wstring() : text.substr(1, close - 1);
  }
  for (size_t at = 0; at + 4 <= text.size(); ++at) {
    if (_wcsnicmp(text.c_str() + at, L".exe", 4) != 0) continue;
    wchar_t after = at + 4 < text.size() ? text[at + 4] : L'\0';
    if (after == L'\0' || after == L' ' || after == L'\t') return text.substr(0, at + 4);
  }
  return text.substr(0, text.find(L' '));
}

BOOL GetDefaultBrowserPath(wchar_t path[MAX_PATH]) {
  path[0] = 0;
  wchar_t progId[MAX_PATH];
  if (!ReadRegStringW(HKEY_CURRENT_USER, kUserChoiceKey, L"Progid", progId)) return 0;
  wchar_t commandKey[MAX_PATH + 32];
  if (_snwprintf(commandKey, MAX_PATH + 32, L"%s\\shell\\open\\command", progId) < 0) return 0;
  commandKey[MAX_PATH + 31] = 0;
  wchar_t command[MAX_PATH];
  if (!ReadRegStringW(HKEY_CLASSES_ROOT, commandKey, nullptr, command)) return 0;
  std::wstring program = CommandProgram(command);
  wcsncpy(path, program.c_str(), MAX_PATH - 1);
  path[MAX_PATH - 1] = 0;
  return 1;
}

BOOL GetIePath(char path[MAX_PATH]) {
  path[0] = '\0';
  wchar_t wide[MAX_PATH];
  if (!IePath(wide)) return FALSE;
  if (!WideCharToMultiByte(CP_ACP, 0, wide, -1, path, MAX_PATH, nullptr, nullptr)) path[0] = '\0';
  return TRUE;
}

void OpenUrlInBrowser(const char* url) {
  if (!url) return;
  try {
    std::wstring address;
    if (!AddressText(url, &address)) return;
    if (IsUserChoiceWindows())
      OpenWithUserChoice(address);
    else
      OpenWithHtmlFile(address);
  } catch (const std::bad_alloc&) {
  }
}
