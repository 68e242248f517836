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

}  // namespace

int main() {
  HostIdentity chrome{L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", L"C:\\suite\\Tolmar64.dll",
                      L"chrome.exe"};
  CGlobalInfo::Get().InitFrom(chrome, 0);
  volatile int sink = 0;
  double rename = MedianNsPerCall(300000, [&] {
    OnMoveFileEx(TRUE, L"C:\\Users\\u\\Downloads\\quarterly report.pdf", L"C:\\Users\\u\\Downloads\\report.pdf");
    sink = sink + 1;
  });
  printf("rule_movefileex_nomatch_ns: %.2f\n", rename);
  printf("rule_movefileex_nomatch_goal_ratio: %.2f\n", rename / 200.0);  // goal: at most 1

  std::wstring ini = WriteRulesIni();
  SetExcludedPathTexts(L"", L"C:\\Windows\\explorer.exe", L"");
  BuildExcludedFolders();
  LoadDownloadRulesFrom(ini.c_str());
  DeleteFileW(ini.c_str());
  const wchar_t* document = L"C:\\Users\\u\\Documents\\Projects\\2024\\quarterly report final.docx";
  double excluded = MedianNsPerCall(30000, [&] { sink = sink + static_cast<int>(IsExcludedPath(document)); });
  printf("excluded_path_ns: %.2f\n", excluded);
  printf("excluded_path_goal_ratio: %.2f\n", excluded / 2000.0);  // goal: at most 1
  printf("excluded_path_folders: %zu\nexcluded_path_rules: %zu\n", ExcludedFolders().size(),
         DownloadRulePatterns().size());
  return 0;
}
