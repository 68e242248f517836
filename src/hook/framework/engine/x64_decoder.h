// Instruction-length decoder for x64 code as found at function entries.
//
// It knows the general-purpose, x87, SSE and VEX-encoded instructions that
// compilers emit. Anything it does not know (EVEX, XOP, 3DNow!, instructions
// that are invalid in 64-bit mode, prefix orders no compiler emits) is
// rejected, so a caller never copies bytes it cannot account for.
#pragma once
#include <cstddef>
#include <cstdint>

// What the patcher needs to know about one decoded instruction.
enum X64InsnKind : uint8_t {
  kInsnPlain = 0,   // no relative operand (may still be RIP-relative, see dispOffset)
  kInsnJmpRel,      // EB rel8, E9 rel32
  kInsnJccRel,      // 70-7F rel8, 0F 80-8F rel32
  kInsnCallRel,     // E8 rel32
  kInsnLoopRel,     // E0-E3 (loopne, loope, loop, jrcxz) rel8
};

struct tag_X64Insn {
  uint8_t length;      // total bytes, 1..15
  uint8_t kind;        // X64InsnKind
  uint8_t dispOffset;  // offset of a RIP-relative disp32, 0 when there is none
  uint8_t relOffset;   // offset of the branch displacement (kinds other than plain)
  uint8_t relSize;     // 1 or 4 (kinds other than plain)
  uint8_t endsFlow;    // ret, unconditional jmp, int3, ud2, hlt: no fall-through
  uint8_t condition;   // kInsnJccRel: the condition code 0..15
  uint8_t addrSize32;  // 0x67 prefix: 32-bit addressing (a RIP-relative operand wraps at 4 GB)
  uint8_t call;        // a call (E8, FF /2, FF /3): it returns to the instruction after it
};

// Decodes the instruction at code (at most avail bytes readable). Returns its
// length and fills *out, or returns 0 when the bytes are unknown, invalid in
// 64-bit mode or cut off by avail.
size_t DecodeX64Instruction(const uint8_t* code, size_t avail, tag_X64Insn* out);
