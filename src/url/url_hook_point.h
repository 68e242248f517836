// The hook point the built-in browser's URL monitor keeps: where the
// navigation function lies in "flue.dll", which bytes must be found there,
// and where its URL object lies among the function's arguments.
#pragma once
#include <cstdint>
#include <vector>

#include "url/hook_points.h"

// The only hook-point type the URL monitor can use.
constexpr uint32_t kUrlHookPointType = 1;

struct UrlHookPoint {
  uint32_t Type;
  uint32_t Word16;
  uint32_t TargetOffset;   // from the base of "flue.dll"
  int32_t PatternOffset;   // from the target to the compared bytes
  uint32_t PatternLength;  // bytes (2 * N); 0: no pattern test
  uint8_t Pattern[2 * kHookPatternMaxUnits];
  uint32_t UrlObjectOffset;  // inside the structure the third argument points to
  uint32_t UrlObjectWord2;   // carried along
};

enum UrlHookPointFill {
  kUrlPointNone,        // type 0 or no item: nothing is held
  kUrlPointIncomplete,  // another type: the point is held but cannot be hooked
  kUrlPointComplete,
};

// How the monitor reads a file's points: the type, then the first item.
// point is zeroed first; it is meaningful unless kUrlPointNone comes back.
UrlHookPointFill FillUrlHookPoint(uint32_t type, const std::vector<tag_HookPointItem>& items, UrlHookPoint* point);
