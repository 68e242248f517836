// The download report: a finished download announced to the suite's window,
// and the download tasks that give a download its address and referrer.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "host/property_list.h"

struct tag_DownloadTask {
  std::wstring address;   // "url"
  std::wstring referrer;  // "referer", may be empty
  std::wstring path;      // expected final path, lower case
};

// The report's list for these inputs, in wire order; false when nothing
// would be sent (empty path, no ToolId). enterprise picks the enterprise keys.
bool BuildDownloadReport(tag_PropertyList& list, const wchar_t* filePath, const wchar_t* downloadUrl,
                         const wchar_t* referrerUrl, uint32_t toolId, bool enterprise);

// A message for a suite window: its bytes, dwData and window class.
struct tag_SuiteMessage {
  std::string Bytes;
  DWORD Data = 0;
  const wchar_t* WindowClass = nullptr;
};
// The report as the suite's window gets it; false when nothing would be sent.
bool BuildDownloadReportMessage(const wchar_t* filePath, const wchar_t* downloadUrl, const wchar_t* referrerUrl,
                                uint32_t toolId, tag_SuiteMessage& out);

// 0 when a message was handed to the module's sender, -1 when nothing was
// sent. toolId 0 means the host's own.
int32_t SendDownloadReport(const wchar_t* filePath, const wchar_t* downloadUrl, const wchar_t* referrerUrl,
                           uint32_t toolId);

void RememberDownloadTask(const tag_DownloadTask& task);
BOOL TakeDownloadTask(const wchar_t* path, tag_DownloadTask& out);
void ClearDownloadTasks();  // tests

typedef DWORD(WINAPI* GetPrivateProfileStringW_t)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR);
// After a successful read of [task] url from a browser task file: remembers
// the download's address, referrer and final path. Its texts allocate: it
// runs as detour work, which stops an exception.
void CaptureTaskIni(GetPrivateProfileStringW_t real, const wchar_t* section, const wchar_t* key, const wchar_t* file);
