#include "url/browser_launch.h"

#include <shlwapi.h>

#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include "host/os_version.h"

namespace {

constexpr wchar_t kUserChoiceKey[] =
    L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
constexpr char kHtmlFileCommandKey[] = "htmlfile\\shell\\open\\command";
constexpr char kIeAppPathsKey[] = "SoftWare\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
constexpr char kQuotedPlaceholder[] = "\"%1\"";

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

// The narrow form of a string value, `size` bytes of room.
bool ReadRegStringA(HKEY root, const char* subKey, const char* name, char* out, DWORD room) {
  out[0] = 0;
  HKEY key;
  if (RegOpenKeyExA(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = REG_SZ, size = room;
  LONG status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size);
  RegCloseKey(key);
  bool valid = status == ERROR_SUCCESS && IsStringType(type) && size >= 1 && out[size - 1] == 0;
  if (!valid) out[0] = 0;
  return valid;
}

std::string ToThreadAnsi(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

BOOL StartCommand(const std::string& commandLine) {
  std::vector<char> buffer(commandLine.begin(), commandLine.end());
  buffer.push_back('\0');
  STARTUPINFOA si;
  ZeroMemory(&si, sizeof(si));
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return FALSE;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return TRUE;
}

// "program" address-argument
std::string ProgramCommand(const std::string& program, const char* url) {
  return "\"" + program + "\" " + QuoteCommandArgument(url);
}

void OpenWithIe(const char* url) {
  char ie[MAX_PATH];
  if (GetIePath(ie)) StartCommand(ProgramCommand(ie, url));
}

void OpenWithUserChoice(const char* url) {
  wchar_t browser[MAX_PATH];
  if (!GetDefaultBrowserPath(browser)) {
    OpenWithIe(url);
    return;
  }
  // A command from which no program could be taken falls back like a failed
  // HTML-file start does.
  if (!browser[0]) {
    OpenWithIe(url);
    return;
  }
  StartCommand(ProgramCommand(ToThreadAnsi(browser), url));
}

void OpenWithHtmlFile(const char* url) {
  char command[520];
  DWORD type = 0, size = sizeof(command);
  if (SHGetValueA(HKEY_CLASSES_ROOT, kHtmlFileCommandKey, nullptr, &type, command, &size) != ERROR_SUCCESS ||
      !IsStringType(type))
    return;
  command[sizeof(command) - 1] = '\0';
  std::string line = command;
  std::string argument = QuoteCommandArgument(url);
  size_t placeholder = line.find(kQuotedPlaceholder);
  if (placeholder != std::string::npos)
    line.replace(placeholder, strlen(kQuotedPlaceholder), argument);
  else
    line += " " + argument;
  if (!StartCommand(line)) OpenWithIe(url);
}

bool IsUserChoiceWindows() {
  const OSVERSIONINFOEXW& os = GetOsVersionInfo();
  return os.dwMajorVersion == 6 && (os.dwMinorVersion == 0 || os.dwMinorVersion == 1);
}

}  // namespace

std::string QuoteCommandArgument(const char* text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote gets one more.
    out.append(*p == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += *p;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out += '"';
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
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kIeAppPathsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  RegCloseKey(key);
  char value[MAX_PATH];
  ReadRegStringA(HKEY_LOCAL_MACHINE, kIeAppPathsKey, "Path", value, sizeof(value));  // missing: empty
  lstrcpynA(path, value, MAX_PATH);
  if (StrRStrIA(path, nullptr, ".exe")) return TRUE;  // the value names the program itself
  size_t length = strlen(path);
  if (length && path[length - 1] == ';') path[length - 1] = '\0';
  PathAppendA(path, "iexplore.exe");
  return TRUE;
}

void OpenUrlInBrowser(const char* url) {
  if (!url) return;
  try {
    if (IsUserChoiceWindows())
      OpenWithUserChoice(url);
    else
      OpenWithHtmlFile(url);
  } catch (const std::bad_alloc&) {
  }
}
