// The download report: a finished download sent to the suite's window when
// no file monitor is registered.
#pragma once
#include <windows.h>
#include <cstdint>

// toolId 0 means the host's own.
void SendDownloadReport(const wchar_t* filePath, const wchar_t* downloadUrl, const wchar_t* referrerUrl,
                        uint32_t toolId);
