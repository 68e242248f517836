#include "dlp/dlp_start.h"

#include <windows.h>
#include <shlwapi.h>
#include <winternl.h>

#include <cwchar>

#include "dlp/dlp_clients.h"
#include "dlp/dlp_engine.h"
#include "dlp/dlp_hooks.h"
#include "hook/framework/no_throw.h"
#include "host/global_info.h"
#include "host/ini_settings.h"
#include "base/module.h"
#include "host/product_type.h"

namespace {

constexpr uint32_t kConsumerDlpBit = 0x20;
constexpr wchar_t kChildSwitch[] = L" --type=";
constexpr wchar_t kFeishuUtility[] = L"\\app\\Feishu.exe\" --type=utility --utility-sub-type=chrome.mojom.UtilWin ";
constexpr wchar_t kWeiyunMenuShell[] = L"\\WeiyunApp\\WeiyunApp.exe\" menushell ";
constexpr wchar_t kMenuShellList[] = L" menushell \"";
constexpr wchar_t kGateKey[] = L"SOFTWARE\\WOW6432Node\\VornSafe\\VornEntSecurity\\drelkmon";
constexpr wchar_t kGateValue[] = L"LogAction2";
constexpr DWORD kMenuShellEndWaitMs = 5601;
// The engine's numbers that let the side start besides those of the clients
// in the host table.
constexpr uint32_t kOtherStartingAppIds[] = {40, 45};

// The first length characters of text with their ASCII letters upper-cased,
// in the ANSI code page, cut at a whole character to fit size bytes.
void UpperAnsi(const wchar_t* text, size_t length, char* out, size_t size) {
  out[0] = 0;
  wchar_t upper[MAX_PATH + 1];
  if (length > MAX_PATH) length = MAX_PATH;
  for (size_t i = 0; i < length; ++i) upper[i] = text[i] >= L'a' && text[i] <= L'z' ? wchar_t(text[i] - 32) : text[i];
  upper[length] = 0;
  // Two bytes for each character are enough for a double-byte code page. If the conversion fails,
  // out stays the empty string set at the start.
  char ansi[2 * (MAX_PATH + 1)];
  if (!WideCharToMultiByte(CP_ACP, 0, upper, -1, ansi, sizeof ansi, nullptr, nullptr)) return;
  size_t end = 0;
  for (const char* c = ansi; *c;) {
    const char* next = CharNextExA(CP_ACP, c, 0);
    // Stops while there is still room for the zero: with size 260 at most 259 bytes are kept, and
    // a double-byte character that would cross that limit is dropped whole.
    if (next == c || size_t(next - ansi) >= size) break;
    end = size_t(next - ansi);
    c = next;
  }
  memcpy(out, ansi, end);
  out[end] = 0;
}


}  // namespace

bool DlpIniGateOn(const wchar_t* moduleDir) {
  // Without a module folder there is no file of ours to read: a rooted
  // "\\wd.ini" would be the current drive's, which the host decides.
  wchar_t path[MAX_PATH + 1];
  if (!BuildWdIniPath(moduleDir, path)) return false;
  return GetPrivateProfileIntW(L"general", L"enable_imd1", 0, path) != 0;
}

namespace {

bool RegistryGateOn() {
  // Only the value's existence counts, not its content. One byte is enough to learn that: a 4-byte
  // value gives ERROR_MORE_DATA, which also opens the gate.
  BYTE value = 0;
  DWORD type = 0, size = sizeof value;
  DWORD rc = SHGetValueW(HKEY_LOCAL_MACHINE, kGateKey, kGateValue, &type, &value, &size);
  return rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA;
}

void ProcessPaths(wchar_t (&host)[MAX_PATH + 1], wchar_t (&module)[MAX_PATH + 1]) {
  host[0] = module[0] = 0;
  GetModuleFileNameW(nullptr, host, MAX_PATH + 1);
  GetModuleFileNameW(GetModuleHandleSelf(), module, MAX_PATH + 1);
  // Windows XP leaves a path that was cut to fit without a terminator, so the last element is set
  // to zero here.
  host[MAX_PATH] = module[MAX_PATH] = 0;
}

void SetNamesFromProcess() {
  wchar_t host[MAX_PATH + 1], module[MAX_PATH + 1];
  ProcessPaths(host, module);
  SetDlpNames(host, module);
}

void StartEventThread() {
  HANDLE thread = StartModuleThread(DlpEventThread, nullptr, true);
  // Closing the handle does not stop the thread.
  if (thread) CloseHandle(thread);
}

// The full path of a process's executable, empty when it cannot be read.
std::wstring ImagePath(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  if (!QueryFullProcessImageNameW(process, 0, &path[0], &size) || size == 0 || size >= path.size()) return std::wstring();
  path.resize(size);
  return path;
}

ULONGLONG CreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return ULONGLONG(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

// The shell-menu process only checks the files it names: the side stays off.
tag_InstallResult MenuShellResult(const wchar_t* commandLine, uint32_t appId) {
  return {WeiyunMenuShellCheck(commandLine, appId) ? InstallStatus::KeptOff : InstallStatus::NotThisHost, NO_ERROR};
}

constexpr tag_InstallResult kKeptOff = {InstallStatus::KeptOff, NO_ERROR};

tag_InstallResult RunStartDlp(const tag_ProcessEntry& row, const wchar_t* moduleDir, const wchar_t* commandLine) {
  if (!(ProbeConsumerProduct(GetModuleHandleSelf()) & kConsumerDlpBit)) return kKeptOff;
  if (!DlpIniGateOn(moduleDir)) return kKeptOff;
  // Only what the starter cannot choose freely makes a child process.
  const bool parentIsClient = (CommandLineHas(commandLine, kChildSwitch) || CommandLineHas(commandLine, kWeiyunMenuShell)) &&
                              ParentRunsSameExecutable();
  if (!PassesDlpChildGate(row.Dlp, commandLine, parentIsClient)) return kKeptOff;
  VerdictCache();  // its lock
  if (parentIsClient && CommandLineHas(commandLine, kWeiyunMenuShell)) return MenuShellResult(commandLine, row.DlpAppId);
  if (row.DlpAppId) g_DlpAppId.store(row.DlpAppId);
  if (!IsDlpStartingAppId(g_DlpAppId.load())) return {InstallStatus::NotThisHost, NO_ERROR};
  SetNamesFromProcess();
  if (!FindDlpClient(row.Dlp)) return {InstallStatus::UnknownHost, NO_ERROR};
  if (!RegistryGateOn()) return kKeptOff;
  RefreshDlpRules();
  StartEventThread();
  g_DlpHostCode = static_cast<uint32_t>(row.Dlp);
  DlpDropLock();
  return InstallDlpHooks();
}

}  // namespace

bool PassesDlpChildGate(DlpClient client, const wchar_t* commandLine, bool parentIsClient) {
  if (CommandLineHas(commandLine, kFeishuUtility)) g_IsFeishuUtility.store(1);
  const tag_DlpClientRow* row = FindDlpClient(client);
  switch (row ? row->Child : DlpChildGate::None) {
    case DlpChildGate::MainOrDialogUtility:
      if (g_IsFeishuUtility.load()) return true;
      [[fallthrough]];
    case DlpChildGate::MainProcess: return !(parentIsClient && CommandLineHas(commandLine, kChildSwitch));
    case DlpChildGate::None: break;
  }
  return true;
}

bool ParentRunsSameExecutable() {
  PROCESS_BASIC_INFORMATION info = {};
  if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info, nullptr) != 0)
    return false;
  const DWORD parentId = DWORD(info.InheritedFromUniqueProcessId);
  if (parentId == 0 || parentId == GetCurrentProcessId()) return false;
  HANDLE parent = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parentId);
  if (!parent) return false;
  // A parent that ended may have left its number to a newer process.
  const ULONGLONG parentStart = CreationTime(parent), ownStart = CreationTime(GetCurrentProcess());
  const std::wstring parentImage = ImagePath(parent), ownImage = ImagePath(GetCurrentProcess());
  CloseHandle(parent);
  return parentStart != 0 && ownStart != 0 && parentStart <= ownStart && !ownImage.empty() &&
         CompareStringOrdinal(parentImage.c_str(), int(parentImage.size()), ownImage.c_str(), int(ownImage.size()),
                              TRUE) == CSTR_EQUAL;
}

bool IsDlpStartingAppId(uint32_t appId) {
  if (appId == 0) return false;
  for (size_t i = 0; i < g_ProcessTableSize; ++i)
    if (g_ProcessTable[i].DlpAppId == appId) return true;
  for (uint32_t other : kOtherStartingAppIds)
    if (other == appId) return true;
  return false;
}

void SetDlpNames(const wchar_t* hostImagePath, const wchar_t* modulePath) {
  const wchar_t* host = hostImagePath ? hostImagePath : L"";
  const wchar_t* slash = wcsrchr(host, L'\\');
  const wchar_t* name = slash ? slash + 1 : host;
  UpperAnsi(name, wcslen(name), g_DlpHostName, sizeof g_DlpHostName);
  if (!MultiByteToWideChar(CP_ACP, 0, g_DlpHostName, -1, g_DlpHostNameW, 260)) g_DlpHostNameW[0] = 0;
  const wchar_t* module = modulePath ? modulePath : L"";
  const wchar_t* moduleSlash = wcsrchr(module, L'\\');
  UpperAnsi(module, moduleSlash ? size_t(moduleSlash - module) : 0, g_DlpModuleDir, sizeof g_DlpModuleDir);
}

// From menushell "C:\a.txt;C:\b.txt" come the two parts C:\a.txt and C:\b.txt. Empty pieces
// between semicolons are left out.
std::vector<std::wstring> MenuShellParts(const wchar_t* commandLine) {
  std::vector<std::wstring> parts;
  const wchar_t* found = commandLine ? StrStrIW(commandLine, kMenuShellList) : nullptr;
  if (!found) return parts;
  std::wstring list(found + wcslen(kMenuShellList));
  if (list.empty()) return parts;
  list.pop_back();  // the closing quotation mark
  size_t start = 0;
  // After a final semicolon start equals the size: the search finds nothing, no part is added, and
  // start moves past the end, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

int WeiyunMenuShellCheck(const wchar_t* commandLine, uint32_t appId) {
  SetNamesFromProcess();
  std::vector<std::wstring> kept;
  for (std::wstring& part : MenuShellParts(commandLine))
    if (PathFileExistsW(part.c_str())) kept.push_back(std::move(part));
  if (kept.empty()) return 0;
  g_DlpAppId.store(appId);
  RefreshDlpRules();
  for (const std::wstring& path : kept) {
    uint32_t verdict = 0;
    DlpCheckFile(path.c_str(), &verdict);
    if (verdict) EndDlpProcess(kMenuShellEndWaitMs);
  }
  return 1;
}

tag_InstallResult StartDlp(const tag_ProcessEntry& row, const wchar_t* moduleDir) {
  return NoThrow(tag_InstallResult{InstallStatus::Failed, ERROR_NOT_ENOUGH_MEMORY},
                 [&] { return RunStartDlp(row, moduleDir, GetCommandLineW()); });
}
