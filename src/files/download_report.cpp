#include "files/download_report.h"

void SendDownloadReport(const wchar_t*, const wchar_t*, const wchar_t*, uint32_t) {}
