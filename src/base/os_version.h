// Windows version facts, worked out once per process.
#pragma once
#include <windows.h>
#include <cstdint>

// One process-wide record: GetVersionExW, replaced by ntdll's RtlGetVersion
// when that reports a greater build number. Filled on the first call.
const OSVERSIONINFOEXW& GetOsVersionInfo();

constexpr uint32_t kOsOther = 0x1;
constexpr uint32_t kOs5x = 0x2;
constexpr uint32_t kOs6061 = 0x4;
constexpr uint32_t kOs6263 = 0x8;
constexpr uint32_t kOs10 = 0x10;
constexpr uint32_t kOs64BitCpu = 0x20;

// The version bits for a major/minor pair (no bit when `known` is false).
uint32_t OsVersionBits(bool known, DWORD major, DWORD minor);
// The version bits plus 0x20 on a 64-bit processor; computed with the
// module's globals.
extern const uint32_t g_OsVersionFlags;
