#include "runtime/msvc_rtti.h"

#include <cstring>

#include "runtime/host_memory.h"

namespace {

struct tag_Locator {
  uint32_t Signature;
  uint32_t Offset;
  uint32_t CdOffset;
  int32_t TypeDescriptor;
  int32_t Hierarchy;
  int32_t Self;
};
static_assert(sizeof(tag_Locator) == 24, "locator layout");

struct tag_Hierarchy {
  uint32_t Signature;
  uint32_t Attributes;
  uint32_t BaseCount;
  int32_t BaseArray;
};
static_assert(sizeof(tag_Hierarchy) == 16, "hierarchy layout");

struct tag_BaseClass {
  int32_t TypeDescriptor;
  uint32_t ContainedBases;
  int32_t MemberDisplacement;
  int32_t VbtableDisplacement;
  int32_t VbtableOffset;
  uint32_t Attributes;
  int32_t Hierarchy;
};
static_assert(sizeof(tag_BaseClass) == 28, "base class layout");

constexpr uint32_t kLocatorSignatureX64 = 1;
constexpr size_t kTypeNameOffset = 16;

// A decorated name with its whole kind prefix (".?AV", ".?AU", ...): the
// class name after it is then part of the copy, if empty.
bool ReadTypeName(uintptr_t typeDescriptor, char (&name)[kRttiMaxName]) {
  if (!ReadHostString(reinterpret_cast<const void*>(typeDescriptor + kTypeNameOffset), name, sizeof name))
    return false;
  return name[0] == '.' && name[1] == '?' && name[2] == 'A' && name[3] != 0;
}

// The address of a base subobject inside the complete object.
bool BaseAddress(uintptr_t complete, const tag_BaseClass& base, uintptr_t* out) {
  uintptr_t at = complete;
  if (base.VbtableDisplacement >= 0) {
    // A virtual base: its place is in the virtual-base table.
    uintptr_t vbtable = 0;
    int32_t offset = 0;
    if (!ReadHostValue(complete + base.VbtableDisplacement, &vbtable) ||
        !ReadHostValue(vbtable + base.VbtableOffset, &offset))
      return false;
    at += base.VbtableDisplacement + intptr_t(offset);
  }
  *out = at + intptr_t(base.MemberDisplacement);
  return true;
}

}  // namespace

bool RttiNameIs(const char* decorated, const char* className) {
  if (!decorated || !className) return false;
  if (strncmp(decorated, ".?AV", 4) != 0 && strncmp(decorated, ".?AU", 4) != 0) return false;
  size_t len = strlen(className);
  return strncmp(decorated + 4, className, len) == 0 && strcmp(decorated + 4 + len, "@@") == 0;
}

bool RttiLocate(const void* object, tag_RttiObject* out) {
  uintptr_t self = reinterpret_cast<uintptr_t>(object);
  uintptr_t vfptr = 0, locatorAddress = 0;
  tag_Locator locator;
  if (!ReadHostValue(self, &vfptr) || !ReadHostValue(vfptr - sizeof(void*), &locatorAddress) ||
      !ReadHostValue(locatorAddress, &locator))
    return false;
  if (locator.Signature != kLocatorSignatureX64 || locator.Self <= 0 ||
      uintptr_t(locator.Self) > locatorAddress)
    return false;
  uintptr_t imageBase = locatorAddress - uintptr_t(locator.Self);
  uint16_t magic = 0;
  if (!ReadHostValue(imageBase, &magic) || magic != IMAGE_DOS_SIGNATURE) return false;
  uintptr_t complete = self - locator.Offset;
  if (locator.CdOffset) {
    // Set while a class with virtual bases is being constructed.
    int32_t displacement = 0;
    if (!ReadHostValue(self - locator.CdOffset, &displacement)) return false;
    complete -= intptr_t(displacement);
  }
  out->ImageBase = imageBase;
  out->Complete = complete;
  out->TypeDescriptor = imageBase + uint32_t(locator.TypeDescriptor);
  out->Hierarchy = imageBase + uint32_t(locator.Hierarchy);
  return true;
}

bool RttiCompleteTypeName(const void* object, char (&name)[kRttiMaxName]) {
  tag_RttiObject found;
  return RttiLocate(object, &found) && ReadTypeName(found.TypeDescriptor, name);
}

void* RttiCast(const void* object, const char* className) {
  tag_RttiObject found;
  tag_Hierarchy hierarchy;
  if (!className || !RttiLocate(object, &found) || !ReadHostValue(found.Hierarchy, &hierarchy)) return nullptr;
  if (hierarchy.BaseCount == 0 || hierarchy.BaseCount > kRttiMaxBases) return nullptr;
  uintptr_t array = found.ImageBase + uint32_t(hierarchy.BaseArray);
  for (uint32_t i = 0; i < hierarchy.BaseCount; ++i) {
    int32_t entry = 0;
    tag_BaseClass base;
    char name[kRttiMaxName];
    if (!ReadHostValue(array + i * sizeof(int32_t), &entry) ||
        !ReadHostValue(found.ImageBase + uint32_t(entry), &base) ||
        !ReadTypeName(found.ImageBase + uint32_t(base.TypeDescriptor), name))
      return nullptr;
    if (!RttiNameIs(name, className) || (base.Attributes & kRttiBaseNotCastable)) continue;
    uintptr_t at = 0;
    return BaseAddress(found.Complete, base, &at) ? reinterpret_cast<void*>(at) : nullptr;
  }
  return nullptr;
}
