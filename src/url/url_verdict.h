// What the suite's verdict functions answer about an address, and the
// warning class each answer calls for.
#pragma once
#include <windows.h>
#include <cstdint>

// Flags bits that decide the class; the low 8 bits are the level.
constexpr uint32_t kVerdictWarn = 0x100;
constexpr uint32_t kVerdictTrusted = 0x200;
constexpr uint32_t kVerdictScored = 0x400;
constexpr uint32_t kVerdictKindMask = 0xE0000;
constexpr uint32_t kVerdictStatusNoWarning = 20;

// The outputs of one query, from either query function.
struct tag_UrlVerdict {
  uint32_t Flags = 0;
  uint32_t Category = 0;
  uint32_t SubType = 0;
  uint32_t Extra = 0;
  uint32_t Detail = 0;
  uint32_t Status = 0;  // extended query only
  uint32_t Level() const { return Flags & 0xFF; }
};

// The class for an address a messenger is about to open (0: no action,
// 1 to 5: the warning the tray shows).
uint32_t ImUrlClass(const tag_UrlVerdict& verdict);
// The class for an address in WeChat's built-in browser (0 to 3).
uint32_t WeixinWebClass(const tag_UrlVerdict& verdict);
// Whether the verdict is serious enough for the block report.
bool IsReportedBlock(const tag_UrlVerdict& verdict);
