// Start-up of the module in its host: once per process.
#pragma once
#include <cstdint>

extern "C" uint32_t Initialize();
