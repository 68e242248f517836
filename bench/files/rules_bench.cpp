// Cost of the rules that run inside hooked file calls.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "files/download_filter.h"
#include "files/excluded_paths.h"
#include "host/global_info.h"

namespace {

std::wstring WriteRulesIni() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring path = std::wstring(temp) + L"tolmar_bench_wd_" + std::to_wstring(GetCurrentProcessId()) + L".ini";
  std::string text = "[DownloadRule]\r\nrulecount=10\r\n";
  const char* patterns[] = {"*\\TEMP\\*",      "*\\Cache\\*",   "*.tmp",          "*\\Logs\\*.log",
                            "?:\\ProgramData\\*", "*\\~$*",       "*\\Thumbs.db",   "*\\AppData\\*\\Crash*",
                            "*\\node_modules\\*", "*\\.git\\*"};
  for (int i = 0; i < 10; ++i)
    text += "name" + std::to_string(i) + "=*\r\nrule" + std::to_string(i) + "=" + patterns[i] + "\r\n";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

// A path of exactly `chars` characters under the user's documents: folders
// named `folder` (numbered), then a document name.
std::wstring DeepPath(const std::wstring& folder, size_t chars) {
  std::wstring path = L"C:\\Users\\u\\Documents";
  const std::wstring file = L"\\quarterly report final.docx";
  for (int i = 0; path.size() + file.size() < chars; ++i) path += L"\\" + folder + std::to_wstring(i);
  path += file;
  if (path.size() > chars) path.erase(path.size() - file.size() - (path.size() - chars), path.size() - chars);
  return path;
}

}  // namespace

int main() {
  tag_HostIdentity chrome{L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", L"C:\\suite\\Tolmar64.dll",
                      L"chrome.exe"};
  CGlobalInfo::Get().InitFrom(chrome, 0);
  volatile int sink = 0;
  double rename = MedianNsPerCall(300000, [&] {
    OnMoveFileEx(TRUE, L"C:\\Users\\u\\Downloads\\quarterly report.pdf", L"C:\\Users\\u\\Downloads\\report.pdf");
    sink = sink + 1;
  });
  printf("rule_movefileex_nomatch_ns: %.2f\n", rename);
  printf("rule_movefileex_nomatch_goal_ratio: %.2f\n", rename / 25.0);  // goal: at most 1

  std::wstring ini = WriteRulesIni();
  SetExcludedPathTexts(L"", L"C:\\Windows\\explorer.exe", L"");
  BuildExcludedFolders();
  LoadDownloadRulesFrom(ini.c_str());
  DeleteFileW(ini.c_str());
  const wchar_t* document = L"C:\\Users\\u\\Documents\\Projects\\2024\\quarterly report final.docx";
  auto time = [&](const std::wstring& path, int calls) {
    return MedianNsPerCall(calls, [&] { sink = sink + static_cast<int>(IsExcludedPath(path.c_str())); });
  };
  const double excluded = time(document, 30000);
  const double ascii260 = time(DeepPath(L"Projects", 260), 10000);
  const double cjk260 = time(DeepPath(L"\u9879\u76ee\u8d44\u6599", 260), 10000);
  const double long1000 = time(DeepPath(L"Projects", 1000), 3000);
  // A '~' that no short name has (nor any rule matches), in a 100-character path.
  const double tilde = time(DeepPath(L"notes~old", 100), 300);
  // A short name (`~1`) in a folder of an existing file's path, as a host
  // hands it over: expanded once, then its folder's long form kept.
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring shortFolder = std::wstring(temp) + L"PROJEC~1";
  const std::wstring shortFile = shortFolder + L"\\quarterly report final.docx";
  CreateDirectoryW(shortFolder.c_str(), nullptr);
  HANDLE h = CreateFileW(shortFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  const double shortName = time(shortFile, 3000);
  DeleteFileW(shortFile.c_str());
  RemoveDirectoryW(shortFolder.c_str());
  printf("excluded_path_ns: %.2f\n", excluded);
  printf("excluded_path_goal_ratio: %.2f\n", excluded / 400.0);  // goal: at most 1
  printf("excluded_path_260_ns: %.2f\n", ascii260);
  printf("excluded_path_260_goal_ratio: %.2f\n", ascii260 / 1500.0);  // goal: at most 1
  printf("excluded_path_cjk_vs_ascii: %.2f\n", cjk260 / ascii260);
  printf("excluded_path_cjk_vs_ascii_goal_ratio: %.2f\n", cjk260 / ascii260 / 1.5);  // goal: at most 1
  printf("excluded_path_1000_ns: %.2f\n", long1000);
  printf("excluded_path_tilde_ns: %.2f\n", tilde);
  printf("excluded_path_tilde_goal_ratio: %.2f\n", tilde / 5000.0);  // goal: at most 1
  printf("excluded_path_shortname_ns: %.2f\n", shortName);
  printf("excluded_path_shortname_goal_ratio: %.2f\n", shortName / 2000.0);  // goal: at most 1
  printf("excluded_path_folders: %zu\nexcluded_path_rules: %zu\n", ExcludedFolders().size(),
         DownloadRulePatterns().size());
  return 0;
}
