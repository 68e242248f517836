// The hook point the built-in browser's URL monitor keeps: where the
// navigation function lies in "flue.dll", which bytes must be found there,
// and where its URL object lies among the function's arguments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "url/hook_points.h"

// The only hook-point type the URL monitor can use.
constexpr uint32_t kUrlHookPointType = 1;

struct tag_UrlHookPoint {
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
UrlHookPointFill FillUrlHookPoint(uint32_t type, const std::vector<tag_HookPointItem>& items, tag_UrlHookPoint* point);

// Whether a point may be hooked, in the order of the checks. A file's point
// is outside input: it is hooked only with a pattern to compare, and only
// where both the patched bytes and the compared ones lie in one code
// section of "flue.dll"'s image.
enum UrlHookPointPlace {
  kUrlPlaceOk,
  kUrlPlaceNoPattern,     // the record has no pattern: nothing would confirm the target
  kUrlPlaceNoTarget,      // the target offset is 0
  kUrlPlaceBadModule,     // the module's headers cannot be read
  kUrlPlaceOutsideImage,  // the target or the pattern lies outside the module's image
  kUrlPlaceOutsideCode,   // ... or outside the one code section that holds the target
};
const char* UrlHookPointPlaceText(UrlHookPointPlace place);

// Bytes from the target that the detour overwrites at least (a near jump).
constexpr uint32_t kUrlHookPatchBytes = 5;

// The checks that need no module: pattern and target.
UrlHookPointPlace CheckUrlHookPointFields(const tag_UrlHookPoint& point);
// All of them against a module's PE headers (its first `size` bytes, as
// mapped or as in its file; sections are judged by their image addresses).
UrlHookPointPlace PlaceUrlHookPoint(const tag_UrlHookPoint& point, const uint8_t* headers, size_t size);
