// Run-time type information of objects built by Microsoft's compiler, read
// the way its dynamic_cast reads it. Every read of the object and of the
// records goes through ReadHostMemory, so a bad pointer gives "no answer"
// instead of a fault.
//
// The records of x64 code (image-relative offsets are counted from the base
// of the module that holds the records; the locator's last field is its own
// offset, which gives that base):
//
//   object:             +0 vfptr (method table)
//   method table [-1]:  complete-object locator
//   locator (24 bytes): +0 signature (1 on x64), +4 offset of this method
//                       table's subobject in the complete object, +8
//                       constructor-displacement offset, +12 type
//                       descriptor, +16 class hierarchy, +20 the locator
//   type descriptor:    +0 method table of type_info, +8 spare, +16
//                       decorated name ".?AV" (class) or ".?AU" (struct) +
//                       name + "@@"
//   class hierarchy:    +0 signature, +4 attributes, +8 number of base
//                       classes, +12 base class array (offsets, 4 bytes each;
//                       the first entry is the complete class itself)
//   base class (28 b):  +0 type descriptor, +4 number of contained bases,
//                       +8 member displacement, +12 displacement of the
//                       virtual-base table pointer (-1: not a virtual base),
//                       +16 displacement inside that table, +20 attributes,
//                       +24 class hierarchy of the base
#pragma once
#include <cstddef>
#include <cstdint>

// Decorated names are read up to this many bytes (terminator included).
constexpr size_t kRttiMaxName = 256;
// A hierarchy that claims more base classes than this is not believed.
constexpr uint32_t kRttiMaxBases = 1024;

// Base-class attributes that make a base unreachable for a cast: not
// visible, ambiguous, private or protected.
constexpr uint32_t kRttiBaseNotCastable = 0x1 | 0x2 | 0x4;

// The complete object behind a (sub)object pointer and its records.
struct tag_RttiObject {
  uintptr_t ImageBase;      // base of the module that holds the records
  uintptr_t Complete;       // the complete object
  uintptr_t TypeDescriptor;  // of the complete class
  uintptr_t Hierarchy;       // class hierarchy descriptor
};

// Reads the locator of object's method table; false when object does not
// look like an object of Microsoft's x64 code.
bool RttiLocate(const void* object, tag_RttiObject* out);

// The decorated name of the object's complete class (".?AVName@@"); false
// when it cannot be read.
bool RttiCompleteTypeName(const void* object, char (&name)[kRttiMaxName]);

// True when decorated is ".?AV" or ".?AU" + className + "@@".
bool RttiNameIs(const char* decorated, const char* className);

// dynamic_cast<className*>(object): the pointer to the object's public,
// unambiguous base (or the complete class) named className, or null. The
// name is the undecorated class name ("IDrelkRule"); class and struct
// spellings both match.
void* RttiCast(const void* object, const char* className);
