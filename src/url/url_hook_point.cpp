#include "url/url_hook_point.h"

#include <cstring>

UrlHookPointFill FillUrlHookPoint(uint32_t type, const std::vector<tag_HookPointItem>& items, UrlHookPoint* point) {
  memset(point, 0, sizeof *point);
  if (type == 0 || items.empty()) return kUrlPointNone;
  point->Type = type;
  if (type != kUrlHookPointType) return kUrlPointIncomplete;
  const tag_HookPointItem& item = items.front();
  point->Word16 = item.Word16;
  point->TargetOffset = item.TargetOffset;
  if (item.PatternUnits != 0) {
    point->PatternOffset = item.PatternOffset;
    point->PatternLength = 2 * item.PatternUnits;
    memcpy(point->Pattern, item.Pattern, point->PatternLength);
  }
  uint32_t objectOffset, second;
  memcpy(&objectOffset, item.Extra, 4);
  memcpy(&second, item.Extra + 4, 4);
  if (objectOffset != kHookPointAbsent) {
    point->UrlObjectOffset = objectOffset;
    point->UrlObjectWord2 = second;
  }
  return kUrlPointComplete;
}
