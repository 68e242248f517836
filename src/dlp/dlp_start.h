// Start of the data-loss-prevention side in the host.
#pragma once
#include <cstdint>

// Starts the DLP link for the host kind; the result is informational.
int StartDlp(uint32_t toolId, const wchar_t* moduleDir);
