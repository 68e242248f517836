// The reader of Microsoft's run-time type information, over records laid
// out as data the way that compiler lays them out, and its reads of memory
// that cannot be read.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "runtime/host_memory.h"
#include "runtime/msvc_rtti.h"

namespace {

// A fake image: "MZ" at its base, records at chosen offsets, objects and
// method tables in the same region (offsets are counted from the base).
class FakeImage {
 public:
  static constexpr size_t kSize = 0x10000;
  FakeImage() {
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    base_[0] = 'M';
    base_[1] = 'Z';
    next_ = 0x100;
  }
  ~FakeImage() { VirtualFree(base_, 0, MEM_RELEASE); }
  uint8_t* base() const { return base_; }

  uint32_t Alloc(size_t size) {
    uint32_t at = uint32_t(next_);
    next_ = (next_ + size + 15) & ~size_t(15);
    return at;
  }
  void Put32(uint32_t at, uint32_t v) { memcpy(base_ + at, &v, 4); }
  void PutPtr(uint32_t at, const void* p) { memcpy(base_ + at, &p, 8); }

  uint32_t TypeDescriptor(const char* decorated) {
    uint32_t at = Alloc(16 + strlen(decorated) + 1);
    PutPtr(at, base_);
    strcpy(reinterpret_cast<char*>(base_ + at + 16), decorated);
    return at;
  }
  // mdisp, pdisp (-1: not virtual), vdisp, attributes
  uint32_t BaseClass(uint32_t td, int32_t mdisp, int32_t pdisp = -1, int32_t vdisp = 0, uint32_t attributes = 0) {
    uint32_t at = Alloc(28);
    Put32(at, td);
    Put32(at + 4, 0);
    Put32(at + 8, uint32_t(mdisp));
    Put32(at + 12, uint32_t(pdisp));
    Put32(at + 16, uint32_t(vdisp));
    Put32(at + 20, attributes);
    Put32(at + 24, 0);
    return at;
  }
  uint32_t Hierarchy(std::initializer_list<uint32_t> bases) {
    uint32_t array = Alloc(4 * bases.size());
    uint32_t i = 0;
    for (uint32_t b : bases) Put32(array + 4 * i++, b);
    uint32_t at = Alloc(16);
    Put32(at, 0);
    Put32(at + 4, bases.size() > 1 ? 1 : 0);
    Put32(at + 8, uint32_t(bases.size()));
    Put32(at + 12, array);
    return at;
  }
  uint32_t Locator(uint32_t offset, uint32_t td, uint32_t hierarchy, uint32_t signature = 1) {
    uint32_t at = Alloc(24);
    Put32(at, signature);
    Put32(at + 4, offset);
    Put32(at + 8, 0);
    Put32(at + 12, td);
    Put32(at + 16, hierarchy);
    Put32(at + 20, at);
    return at;
  }
  // A method table of two entries preceded by the locator; returns the
  // table's address (what an object's vfptr holds).
  void* Table(uint32_t locator) {
    uint32_t at = Alloc(24);
    PutPtr(at, base_ + locator);
    return base_ + at + 8;
  }
  uint8_t* Object(size_t size) { return base_ + Alloc(size); }

 private:
  uint8_t* base_;
  size_t next_;
};

void SetVfptr(uint8_t* at, void* table) { memcpy(at, &table, 8); }

TEST(MsvcRtti, SingleAndMultipleInheritance) {
  FakeImage img;
  // class Leaf : public Base
  uint32_t tdLeaf = img.TypeDescriptor(".?AVLeaf@@"), tdBase = img.TypeDescriptor(".?AVBase@@");
  uint32_t single = img.Hierarchy({img.BaseClass(tdLeaf, 0), img.BaseClass(tdBase, 0)});
  uint8_t* leaf = img.Object(16);
  SetVfptr(leaf, img.Table(img.Locator(0, tdLeaf, single)));

  // class Both : public A, public IFace (a struct), IFace at +8, and a private base Hidden at +16
  uint32_t tdBoth = img.TypeDescriptor(".?AVBoth@@"), tdA = img.TypeDescriptor(".?AVA@@");
  uint32_t tdFace = img.TypeDescriptor(".?AUIFace@@"), tdHidden = img.TypeDescriptor(".?AVHidden@@");
  uint32_t multiple = img.Hierarchy({img.BaseClass(tdBoth, 0), img.BaseClass(tdA, 0), img.BaseClass(tdFace, 8),
                                     img.BaseClass(tdHidden, 16, -1, 0, 0x4)});
  uint8_t* both = img.Object(24);
  SetVfptr(both, img.Table(img.Locator(0, tdBoth, multiple)));
  SetVfptr(both + 8, img.Table(img.Locator(8, tdBoth, multiple)));
  SetVfptr(both + 16, img.Table(img.Locator(16, tdBoth, multiple)));

  struct Case {
    const void* from;
    const char* to;
    const void* expected;
  };
  const Case cases[] = {
      {leaf, "Leaf", leaf},        {leaf, "Base", leaf},       {leaf, "Other", nullptr},
      {leaf, "Lea", nullptr},      {both, "IFace", both + 8},  {both + 8, "A", both},
      {both + 8, "Both", both},    {both + 8, "IFace", both + 8}, {both, "Hidden", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, RttiCast(c.from, c.to)) << c.to;

  char name[kRttiMaxName];
  ASSERT_TRUE(RttiCompleteTypeName(both + 8, name));
  EXPECT_STREQ(".?AVBoth@@", name);

  // A name must hold its whole kind prefix: callers read the class name
  // after its fourth character.
  for (const char* decorated : {".?A", ".?AV"}) {
    uint32_t td = img.TypeDescriptor(decorated);
    uint8_t* object = img.Object(8);
    SetVfptr(object, img.Table(img.Locator(0, td, img.Hierarchy({img.BaseClass(td, 0)}))));
    memset(name, 'X', sizeof name);
    EXPECT_EQ(strlen(decorated) == 4, RttiCompleteTypeName(object, name)) << decorated;
  }
}

TEST(MsvcRtti, VirtualBaseIsFoundThroughItsTable) {
  FakeImage img;
  // class V : public virtual VB; layout: +0 vfptr, +8 vbptr, +24 VB (vfptr).
  uint32_t tdV = img.TypeDescriptor(".?AVV@@"), tdVB = img.TypeDescriptor(".?AVVB@@");
  uint32_t hierarchy = img.Hierarchy({img.BaseClass(tdV, 0), img.BaseClass(tdVB, 0, 8, 4)});
  uint8_t* v = img.Object(32);
  int32_t* vbtable = reinterpret_cast<int32_t*>(img.Object(8));
  vbtable[0] = -8;
  vbtable[1] = 16;  // from the vbptr at +8 to VB at +24
  SetVfptr(v, img.Table(img.Locator(0, tdV, hierarchy)));
  memcpy(v + 8, &vbtable, 8);
  SetVfptr(v + 24, img.Table(img.Locator(24, tdV, hierarchy)));
  EXPECT_EQ(v + 24, RttiCast(v, "VB"));
  EXPECT_EQ(v, RttiCast(v + 24, "V"));
}

TEST(MsvcRtti, BrokenRecordsAndUnreadableMemoryGiveNoAnswer) {
  FakeImage img;
  uint32_t td = img.TypeDescriptor(".?AVThing@@");
  uint32_t hierarchy = img.Hierarchy({img.BaseClass(td, 0)});
  uint8_t* good = img.Object(8);
  SetVfptr(good, img.Table(img.Locator(0, td, hierarchy)));
  ASSERT_NE(nullptr, RttiCast(good, "Thing"));

  uint8_t* wrongSignature = img.Object(8);
  SetVfptr(wrongSignature, img.Table(img.Locator(0, td, hierarchy, 0)));
  uint8_t* tooManyBases = img.Object(8);
  uint32_t huge = img.Hierarchy({img.BaseClass(td, 0)});
  img.Put32(huge + 8, 0x7FFFFFFF);
  SetVfptr(tooManyBases, img.Table(img.Locator(0, td, huge)));
  uint8_t* farHierarchy = img.Object(8);
  SetVfptr(farHierarchy, img.Table(img.Locator(0, td, 0x7FFFFF00)));

  // A page that is unmapped, one without access, and one that is a guard page.
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  DWORD old = 0;
  ASSERT_TRUE(VirtualFree(pages, 4096, MEM_DECOMMIT));
  ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
  ASSERT_TRUE(VirtualProtect(pages + 8192, 4096, PAGE_READWRITE | PAGE_GUARD, &old));
  uint8_t* vfptrUnmapped = img.Object(8);
  SetVfptr(vfptrUnmapped, pages + 8);
  uint8_t* vfptrGuarded = img.Object(8);
  SetVfptr(vfptrGuarded, pages + 8192 + 8);
  // A type name that runs up to an unreadable page without ending.
  uint8_t* endless = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  memset(endless, 'A', 4096);
  ASSERT_TRUE(VirtualProtect(endless + 4096, 4096, PAGE_NOACCESS, &old));

  const void* unreadable[] = {nullptr, pages + 16, pages + 4096, pages + 8192, vfptrUnmapped, vfptrGuarded,
                              endless + 4096 - 32};
  for (const void* object : unreadable) {
    EXPECT_EQ(nullptr, RttiCast(object, "Thing")) << object;
    char name[kRttiMaxName];
    EXPECT_FALSE(RttiCompleteTypeName(object, name)) << object;
  }
  for (const void* object : {wrongSignature, tooManyBases, farHierarchy})
    EXPECT_EQ(nullptr, RttiCast(object, "Thing")) << static_cast<const void*>(object);
  char text[64];
  EXPECT_FALSE(ReadHostString(endless + 4096 - 16, text, sizeof text));

  // The guard page is still a guard page: nothing touched it.
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(pages + 8192, &info, sizeof info);
  EXPECT_TRUE(info.Protect & PAGE_GUARD);
  VirtualFree(endless, 0, MEM_RELEASE);
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(HostMemory, ReadsOnlyRangesThatAreWhollyReadable) {
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  memset(pages, 0x5A, 4096);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
  uint8_t out[16] = {};
  EXPECT_TRUE(ReadHostMemory(pages + 4096 - 16, out, 16));
  EXPECT_EQ(0x5A, out[15]);
  EXPECT_FALSE(ReadHostMemory(pages + 4096 - 8, out, 16));  // runs into the page without access
  EXPECT_FALSE(ReadHostMemory(pages + 4096, out, 1));
  EXPECT_FALSE(ReadHostMemory(pages, out, 0));
  EXPECT_FALSE(ReadHostMemory(reinterpret_cast<void*>(~uintptr_t(0) - 4), out, 16));  // wraps around
  char text[8];
  pages[4096 - 3] = 'h';
  pages[4096 - 2] = 'i';
  pages[4096 - 1] = 0;
  EXPECT_TRUE(ReadHostString(pages + 4096 - 3, text, sizeof text));  // ends before the unreadable page
  EXPECT_STREQ("hi", text);
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST(HostMemory, WritesOnlyRangesThatAreWhollyWritableAsTheyAre) {
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 3 * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  memset(pages, 0, 3 * 4096);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_READONLY, &old));
  ASSERT_TRUE(VirtualProtect(pages + 8192, 4096, PAGE_READWRITE | PAGE_GUARD, &old));
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(WriteHostMemory(pages + 4096 - 16, data, 16));
  EXPECT_EQ(0, memcmp(pages + 4096 - 16, data, 16));
  // Into a read-only page: nothing is written and the page stays read-only.
  EXPECT_FALSE(WriteHostMemory(pages + 4096 - 8, data, 16));
  EXPECT_EQ(1, pages[4096 - 16]);
  EXPECT_EQ(0, pages[4096]);
  MEMORY_BASIC_INFORMATION info;
  VirtualQuery(pages + 4096, &info, sizeof info);
  EXPECT_EQ(static_cast<DWORD>(PAGE_READONLY), info.Protect);
  // A guard page keeps its guard.
  EXPECT_FALSE(WriteHostMemory(pages + 8192, data, 1));
  VirtualQuery(pages + 8192, &info, sizeof info);
  EXPECT_TRUE(info.Protect & PAGE_GUARD);
  EXPECT_FALSE(WriteHostMemory(pages, data, 0));
  EXPECT_FALSE(WriteHostMemory(reinterpret_cast<void*>(~uintptr_t(0) - 4), data, 16));
  VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
