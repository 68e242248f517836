#include "hook/framework/engine/x64_decoder.h"

#include <array>

namespace {

// Operand shape of one opcode.
enum : uint16_t {
  M = 1 << 0,      // ModRM byte follows
  I8 = 1 << 1,     // 8-bit immediate
  I16 = 1 << 2,    // 16-bit immediate
  IZ = 1 << 3,     // 16- or 32-bit immediate by operand size
  IV = 1 << 4,     // 16-, 32- or 64-bit immediate (mov r, imm)
  MOFFS = 1 << 5,  // 64-bit (or 32-bit with 0x67) absolute address
  R8 = 1 << 6,     // rel8 branch
  R32 = 1 << 7,    // rel32 branch
  BAD = 1 << 8,    // invalid in 64-bit mode or not handled
  G3 = 1 << 9,     // F6/F7: immediate only for /0 and /1
  END = 1 << 10,   // no fall-through
};

using Table = std::array<uint16_t, 256>;

constexpr void Fill(Table& t, int from, int to, uint16_t flags) {
  for (int i = from; i <= to; ++i) t[i] = flags;
}

constexpr Table MakeOneByteMap() {
  Table t{};
  for (int row = 0x00; row < 0x40; row += 8) {  // add, or, adc, sbb, and, sub, xor, cmp
    Fill(t, row, row + 3, M);
    t[row + 4] = I8;
    t[row + 5] = IZ;
  }
  for (int b : {0x06, 0x07, 0x0E, 0x16, 0x17, 0x1E, 0x1F, 0x27, 0x2F, 0x37, 0x3F}) t[b] = BAD;
  Fill(t, 0x60, 0x62, BAD);  // pusha, popa, bound/EVEX
  t[0x63] = M;
  t[0x68] = IZ;
  t[0x69] = M | IZ;
  t[0x6A] = I8;
  t[0x6B] = M | I8;
  Fill(t, 0x70, 0x7F, R8);
  t[0x80] = M | I8;
  t[0x81] = M | IZ;
  t[0x82] = BAD;
  t[0x83] = M | I8;
  Fill(t, 0x84, 0x8F, M);
  t[0x9A] = BAD;
  t[0x9B] = BAD;  // wait: x64 compilers never emit it, and disassemblers join it to the next x87 instruction
  Fill(t, 0xA0, 0xA3, MOFFS);
  t[0xA8] = I8;
  t[0xA9] = IZ;
  Fill(t, 0xB0, 0xB7, I8);
  Fill(t, 0xB8, 0xBF, IV);
  t[0xC0] = M | I8;
  t[0xC1] = M | I8;
  t[0xC2] = I16 | END;
  t[0xC3] = END;
  t[0xC4] = BAD;  // VEX, handled before the table is consulted
  t[0xC5] = BAD;
  t[0xC6] = M | I8;
  t[0xC7] = M | IZ;
  t[0xC8] = I16 | I8;
  t[0xCA] = I16 | END;
  t[0xCB] = END;
  t[0xCC] = END;
  t[0xCD] = I8;
  t[0xCE] = BAD;
  t[0xCF] = END;
  Fill(t, 0xD0, 0xD3, M);
  Fill(t, 0xD4, 0xD6, BAD);
  Fill(t, 0xD8, 0xDF, M);
  Fill(t, 0xE0, 0xE3, R8);
  Fill(t, 0xE4, 0xE7, I8);
  t[0xE8] = R32;
  t[0xE9] = R32 | END;
  t[0xEA] = BAD;
  t[0xEB] = R8 | END;
  t[0xF4] = END;
  t[0xF6] = M | G3;
  t[0xF7] = M | G3;
  t[0xFE] = M;
  t[0xFF] = M;
  return t;
}

constexpr Table MakeTwoByteMap() {
  Table t{};
  Fill(t, 0x00, 0x03, M);
  t[0x04] = BAD;
  t[0x0A] = BAD;
  t[0x0B] = END;  // ud2
  t[0x0C] = BAD;
  t[0x0D] = M;
  t[0x0F] = BAD;  // 3DNow!
  Fill(t, 0x10, 0x1F, M);
  Fill(t, 0x20, 0x27, BAD);  // moves to and from control and debug registers: privileged
  Fill(t, 0x28, 0x2F, M);
  t[0x36] = BAD;
  t[0x38] = BAD;  // three-byte maps, handled before the table is consulted
  Fill(t, 0x39, 0x3F, BAD);
  Fill(t, 0x40, 0x6F, M);
  Fill(t, 0x70, 0x73, M | I8);
  Fill(t, 0x74, 0x76, M);
  t[0x78] = M;
  t[0x79] = M;
  t[0x7A] = BAD;
  t[0x7B] = BAD;
  Fill(t, 0x7C, 0x7F, M);
  Fill(t, 0x80, 0x8F, R32);
  Fill(t, 0x90, 0x9F, M);
  t[0xA3] = M;
  t[0xA4] = M | I8;
  t[0xA5] = M;
  t[0xA6] = BAD;
  t[0xA7] = BAD;
  Fill(t, 0xAB, 0xAF, M);
  t[0xAC] = M | I8;
  Fill(t, 0xB0, 0xBF, M);
  t[0xBA] = M | I8;
  Fill(t, 0xC0, 0xC7, M);
  t[0xC2] = M | I8;
  t[0xC4] = M | I8;
  t[0xC5] = M | I8;
  t[0xC6] = M | I8;
  Fill(t, 0xD0, 0xFF, M);
  return t;
}

constexpr Table kOneByte = MakeOneByteMap();
constexpr Table kTwoByte = MakeTwoByteMap();

// Legacy prefixes: lock, rep, segment overrides, operand and address size.
bool IsLegacyPrefix(uint8_t b) {
  switch (b) {
    case 0xF0: case 0xF2: case 0xF3: case 0x26: case 0x2E:
    case 0x36: case 0x3E: case 0x64: case 0x65: case 0x66: case 0x67:
      return true;
    default:
      return false;
  }
}

struct tag_Cursor {
  const uint8_t* code;
  size_t avail;
  size_t pos;
  bool Has(size_t n) const { return pos + n <= avail && pos + n <= 15; }
};

// Skips ModRM, SIB and displacement. Records a RIP-relative disp32.
bool SkipModRm(tag_Cursor& c, tag_X64Insn* out) {
  if (!c.Has(1)) return false;
  const uint8_t modrm = c.code[c.pos++];
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  if (mod == 3) return true;
  size_t disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
  if (rm == 4) {
    if (!c.Has(1)) return false;
    const uint8_t sib = c.code[c.pos++];
    if (mod == 0 && (sib & 7) == 5) disp = 4;
  } else if (mod == 0 && rm == 5) {
    out->dispOffset = static_cast<uint8_t>(c.pos);
    disp = 4;
  }
  if (!c.Has(disp)) return false;
  c.pos += disp;
  return true;
}

uint8_t ModRmReg(const tag_Cursor& c) { return (c.code[c.pos] >> 3) & 7; }

struct tag_Prefixes {
  bool opsize = false, addrsize = false, rexW = false, rex = false, simd = false;
};

// VEX-encoded instructions (C4 three-byte, C5 two-byte form).
size_t DecodeVex(tag_Cursor& c, const tag_Prefixes& p, tag_X64Insn* out) {
  if (p.rex || p.opsize || p.simd) return 0;  // #UD before VEX
  const bool three = c.code[c.pos] == 0xC4;
  const size_t payload = three ? 2 : 1;
  if (!c.Has(1 + payload + 1)) return 0;
  unsigned map = three ? (c.code[c.pos + 1] & 0x1F) : 1;
  c.pos += 1 + payload;
  const uint8_t opcode = c.code[c.pos++];
  bool imm8 = false;
  if (map == 1) {
    if (opcode == 0x77) return c.pos;  // vzeroupper / vzeroall
    imm8 = (opcode >= 0x70 && opcode <= 0x73) || opcode == 0xC2 || (opcode >= 0xC4 && opcode <= 0xC6);
  } else if (map == 3) {
    imm8 = true;
  } else if (map != 2) {
    return 0;
  }
  if (!SkipModRm(c, out)) return 0;
  if (imm8) {
    if (!c.Has(1)) return 0;
    c.pos += 1;
  }
  return c.pos;
}

size_t ImmediateSize(uint16_t f, const tag_Prefixes& p) {
  size_t n = 0;
  if (f & I8) n += 1;
  if (f & I16) n += 2;
  // REX.W wins over 0x66: the immediate of a 64-bit operation stays 32 bits.
  if (f & IZ) n += (p.opsize && !p.rexW) ? 2 : 4;
  if (f & IV) n += p.rexW ? 8 : p.opsize ? 2 : 4;
  if (f & MOFFS) n += p.addrsize ? 4 : 8;
  return n;
}

}  // namespace

size_t DecodeX64Instruction(const uint8_t* code, size_t avail, tag_X64Insn* out) {
  tag_X64Insn insn = {};
  tag_Cursor c = {code, avail, 0};
  tag_Prefixes p;
  while (c.Has(1) && IsLegacyPrefix(code[c.pos])) {
    if (p.rex) return 0;  // a REX prefix must come last
    const uint8_t b = code[c.pos++];
    p.opsize |= b == 0x66;
    p.addrsize |= b == 0x67;
    p.simd |= b == 0xF2 || b == 0xF3;
  }
  if (c.Has(1) && (code[c.pos] & 0xF0) == 0x40) {
    p.rex = true;
    p.rexW = (code[c.pos] & 0x08) != 0;
    c.pos++;
  }
  if (!c.Has(1)) return 0;
  const uint8_t op = code[c.pos];
  if ((op & 0xF0) == 0x40 || IsLegacyPrefix(op)) return 0;  // prefix after REX
  if (op == 0xC4 || op == 0xC5) {
    const size_t n = DecodeVex(c, p, &insn);
    if (n == 0) return 0;
    insn.length = static_cast<uint8_t>(n);
    *out = insn;
    return n;
  }
  c.pos++;
  uint16_t flags;
  uint8_t op2 = 0;
  if (op != 0x0F) {
    flags = kOneByte[op];
  } else {
    if (!c.Has(1)) return 0;
    op2 = code[c.pos++];
    if (op2 == 0x38 || op2 == 0x3A) {
      if (!c.Has(1)) return 0;
      c.pos++;
      flags = op2 == 0x3A ? (M | I8) : M;
    } else {
      flags = kTwoByte[op2];
      if ((op2 == 0x78 || op2 == 0x79) && (p.opsize || p.simd)) return 0;  // SSE4a extrq/insertq
    }
  }
  if (flags & BAD) return 0;
  if (flags & (R8 | R32)) {
    if (p.opsize) return 0;  // 16-bit branch displacements are not used in 64-bit code
    const size_t rel = (flags & R8) ? 1 : 4;
    if (!c.Has(rel)) return 0;
    insn.relOffset = static_cast<uint8_t>(c.pos);
    insn.relSize = static_cast<uint8_t>(rel);
    if (op == 0x0F) {
      insn.kind = kInsnJccRel;
      insn.condition = op2 & 0x0F;
    } else if (op >= 0x70 && op <= 0x7F) {
      insn.kind = kInsnJccRel;
      insn.condition = op & 0x0F;
    } else if (op >= 0xE0 && op <= 0xE3) {
      insn.kind = kInsnLoopRel;
    } else {
      insn.kind = op == 0xE8 ? kInsnCallRel : kInsnJmpRel;
      insn.call = op == 0xE8 ? 1 : 0;
    }
    c.pos += rel;
  } else if (flags & M) {
    if (!c.Has(1)) return 0;
    const uint8_t reg = ModRmReg(c);
    if (op == 0x8F && reg != 0) return 0;                     // XOP
    if (op == 0xC7 && code[c.pos] == 0xF8) return 0;          // xbegin rel32
    if ((flags & G3) && reg < 2) flags |= (op == 0xF6) ? I8 : IZ;
    if (op == 0xFF && (reg == 4 || reg == 5)) flags |= END;   // jmp indirect
    if (op == 0xFF && (reg == 2 || reg == 3)) insn.call = 1;  // call indirect
    if (!SkipModRm(c, &insn)) return 0;
  }
  const size_t imm = ImmediateSize(flags, p);
  if (!c.Has(imm)) return 0;
  c.pos += imm;
  insn.length = static_cast<uint8_t>(c.pos);
  insn.endsFlow = (flags & END) ? 1 : 0;
  insn.addrSize32 = p.addrsize ? 1 : 0;
  *out = insn;
  return c.pos;
}
