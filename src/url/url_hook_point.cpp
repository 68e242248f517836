#include "url/url_hook_point.h"

#include <windows.h>

#include <cstring>

UrlHookPointFill FillUrlHookPoint(uint32_t type, const std::vector<tag_HookPointItem>& items, tag_UrlHookPoint* point) {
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

namespace {

struct tag_PlaceText {
  UrlHookPointPlace Place;
  const char* Text;
};
const tag_PlaceText kPlaceTexts[] = {
    {kUrlPlaceOk, "the target and the pattern lie in flue.dll's code"},
    {kUrlPlaceNoPattern, "the record has no pattern: the target would be patched unchecked"},
    {kUrlPlaceNoTarget, "the target offset is 0"},
    {kUrlPlaceBadModule, "the module's headers cannot be read"},
    {kUrlPlaceOutsideImage, "the target or the pattern lies outside the module's image"},
    {kUrlPlaceOutsideCode, "the target or the pattern lies outside the module's code section"},
};

// [start, start + length) inside [0, limit), computed without overflow.
bool RangeInside(int64_t start, uint64_t length, uint64_t limit) {
  return start >= 0 && uint64_t(start) <= limit && length <= limit - uint64_t(start);
}

bool RangeInSection(int64_t start, uint64_t length, const IMAGE_SECTION_HEADER& section) {
  const uint64_t size = section.Misc.VirtualSize ? section.Misc.VirtualSize : section.SizeOfRawData;
  return start >= int64_t(section.VirtualAddress) &&
         RangeInside(start - int64_t(section.VirtualAddress), length, size);
}

// The NT headers and section table inside the first size bytes, or false.
bool ReadPeHeaders(const uint8_t* headers, size_t size, IMAGE_NT_HEADERS64* nt, const uint8_t** sections) {
  IMAGE_DOS_HEADER dos;
  if (!headers || size < sizeof dos) return false;
  memcpy(&dos, headers, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 || !RangeInside(dos.e_lfanew, sizeof *nt, size))
    return false;
  memcpy(nt, headers + dos.e_lfanew, sizeof *nt);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
  const uint64_t table = uint64_t(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                         nt->FileHeader.SizeOfOptionalHeader;
  if (!RangeInside(int64_t(table), uint64_t(nt->FileHeader.NumberOfSections) * sizeof(IMAGE_SECTION_HEADER), size))
    return false;
  *sections = headers + table;
  return true;
}

}  // namespace

const char* UrlHookPointPlaceText(UrlHookPointPlace place) {
  for (const tag_PlaceText& row : kPlaceTexts)
    if (row.Place == place) return row.Text;
  return "unknown";
}

UrlHookPointPlace CheckUrlHookPointFields(const tag_UrlHookPoint& point) {
  if (point.PatternLength == 0) return kUrlPlaceNoPattern;
  if (point.TargetOffset == 0) return kUrlPlaceNoTarget;
  return kUrlPlaceOk;
}

UrlHookPointPlace PlaceUrlHookPoint(const tag_UrlHookPoint& point, const uint8_t* headers, size_t size) {
  const UrlHookPointPlace fields = CheckUrlHookPointFields(point);
  if (fields != kUrlPlaceOk) return fields;
  IMAGE_NT_HEADERS64 nt;
  const uint8_t* table = nullptr;
  if (!ReadPeHeaders(headers, size, &nt, &table)) return kUrlPlaceBadModule;
  const int64_t target = point.TargetOffset;
  const int64_t pattern = target + point.PatternOffset;
  const uint64_t image = nt.OptionalHeader.SizeOfImage;
  if (!RangeInside(target, kUrlHookPatchBytes, image) || !RangeInside(pattern, point.PatternLength, image))
    return kUrlPlaceOutsideImage;
  for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    memcpy(&section, table + i * sizeof section, sizeof section);
    if (!(section.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE))) continue;
    if (RangeInSection(target, kUrlHookPatchBytes, section) && RangeInSection(pattern, point.PatternLength, section))
      return kUrlPlaceOk;
  }
  return kUrlPlaceOutsideCode;
}
