// Placeholder until the DLP engine link exists.
#include "dlp/dlp_start.h"

int StartDlp(uint32_t toolId, const wchar_t* moduleDir) { return 0; }
