// Copies whole instructions from a function's entry to another address and
// rewrites what depends on where the code runs: RIP-relative operands and
// relative branches and calls. The result ends with a jump back to the first
// instruction that was not copied.
#pragma once
#include <cstddef>
#include <cstdint>

enum : size_t {
  kRelocMaxInsns = 16,
  kRelocMaxCode = 160,  // worst case: 5 copied branches of 16 bytes each plus the jump back
  kRelocScanBytes = 512,  // how far past the entry the code is searched for branches back into it
};

struct tag_RelocatedEntry {
  uint8_t copied;                     // bytes taken from the source (>= the bytes asked for)
  uint8_t count;                      // instructions taken
  uint8_t srcOffset[kRelocMaxInsns];  // start of each instruction in the source
  uint8_t dstOffset[kRelocMaxInsns];  // start of its rewritten form in code
  uint8_t codeLength;
  uint8_t code[kRelocMaxCode];
};

// Why a relocation was refused.
enum RelocResult {
  kRelocOk = 0,
  kRelocUnknownInsn,   // the decoder does not know an instruction in the range
  kRelocTooShort,      // a ret/jmp ends the function before enough bytes
  kRelocBranchInside,  // a branch targets the bytes being replaced (a copied one, or one in the
                       // code that follows them)
  kRelocOutOfRange,    // a RIP-relative operand cannot reach its target from dst (or is 32-bit)
  kRelocReturnInside,  // a copied call returns into the bytes being replaced: a thread inside
                       // its callee during a commit would come back into the middle of the jump
};

// src: readable copy of the entry bytes (srcAvail of them) that live at
// srcAddr. Decodes whole instructions until at least minBytes are covered and
// writes their relocated form for address dstAddr into *out. The bytes past
// the copied ones (up to kRelocScanBytes of src) are searched for branches
// back into the copied range: give as many as are readable.
RelocResult RelocateEntry(const uint8_t* src, size_t srcAvail, uint64_t srcAddr, uint64_t dstAddr,
                          size_t minBytes, tag_RelocatedEntry* out);
