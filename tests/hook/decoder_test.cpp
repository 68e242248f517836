// The instruction decoder and the relocation of copied entries, on crafted bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hook/framework/engine/relocate.h"
#include "hook/framework/engine/x64_decoder.h"

namespace {

struct DecodeCase {
  const char* what;
  std::vector<uint8_t> bytes;
  size_t length;  // 0: must be rejected
  uint8_t kind;
  uint8_t dispOffset;
  uint8_t endsFlow;
};

const DecodeCase kDecodeCases[] = {
    {"sub rsp,38h", {0x48, 0x83, 0xEC, 0x38}, 4, kInsnPlain, 0, 0},
    {"lea rsp,[rsp+0]", {0x48, 0x8D, 0xA4, 0x24, 0, 0, 0, 0}, 8, kInsnPlain, 0, 0},
    {"jmp [rip+x]", {0xFF, 0x25, 1, 2, 3, 4}, 6, kInsnPlain, 2, 1},
    {"mov r10,rcx", {0x4C, 0x8B, 0xD1}, 3, kInsnPlain, 0, 0},
    {"mov eax,imm32", {0xB8, 0x55, 0, 0, 0}, 5, kInsnPlain, 0, 0},
    {"mov rax,imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kInsnPlain, 0, 0},
    {"mov ax,imm16", {0x66, 0xB8, 1, 2}, 4, kInsnPlain, 0, 0},
    {"mov rax,[rip+x]", {0x48, 0x8B, 0x05, 1, 2, 3, 4}, 7, kInsnPlain, 3, 0},
    {"cmp byte [rip+x],imm8", {0x80, 0x3D, 1, 2, 3, 4, 5}, 7, kInsnPlain, 2, 0},
    {"mov dword [rip+x],imm32", {0xC7, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, 10, kInsnPlain, 2, 0},
    {"mov [rsp+8],rbx", {0x48, 0x89, 0x5C, 0x24, 0x08}, 5, kInsnPlain, 0, 0},
    {"mov rax,[rbp+disp32]", {0x48, 0x8B, 0x85, 1, 2, 3, 4}, 7, kInsnPlain, 0, 0},
    {"mov rax,[disp32] (sib, no base)", {0x48, 0x8B, 0x04, 0x25, 1, 2, 3, 4}, 8, kInsnPlain, 0, 0},
    {"test byte [rcx],imm8", {0xF6, 0x01, 0x80}, 3, kInsnPlain, 0, 0},
    {"not dword [rcx] (F7 /2, no imm)", {0xF7, 0x11}, 2, kInsnPlain, 0, 0},
    {"test eax,imm32 (F7 /0)", {0xF7, 0xC0, 1, 2, 3, 4}, 6, kInsnPlain, 0, 0},
    {"test ax,imm16 (66 F7 /0)", {0x66, 0xF7, 0xC0, 1, 2}, 5, kInsnPlain, 0, 0},
    {"endbr64", {0xF3, 0x0F, 0x1E, 0xFA}, 4, kInsnPlain, 0, 0},
    {"nopw cs:[rax+rax+0]", {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 10, kInsnPlain, 0, 0},
    {"movdqa xmm0,[rip+x]", {0x66, 0x0F, 0x6F, 0x05, 1, 2, 3, 4}, 8, kInsnPlain, 4, 0},
    {"pshufd xmm0,xmm1,imm8", {0x66, 0x0F, 0x70, 0xC1, 0x1B}, 5, kInsnPlain, 0, 0},
    {"pshufb (0F 38)", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 5, kInsnPlain, 0, 0},
    {"palignr (0F 3A, imm8)", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6, kInsnPlain, 0, 0},
    {"vmovdqu ymm0,[rcx] (C5)", {0xC5, 0xFE, 0x6F, 0x01}, 4, kInsnPlain, 0, 0},
    {"vpermq ymm0,ymm1,imm8 (C4 map 3)", {0xC4, 0xE3, 0xFD, 0x00, 0xC1, 0x1B}, 6, kInsnPlain, 0, 0},
    {"vzeroupper", {0xC5, 0xF8, 0x77}, 3, kInsnPlain, 0, 0},
    {"syscall", {0x0F, 0x05}, 2, kInsnPlain, 0, 0},
    {"mov al,[moffs64]", {0xA0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, kInsnPlain, 0, 0},
    {"enter imm16,imm8", {0xC8, 1, 2, 3}, 4, kInsnPlain, 0, 0},
    {"ret", {0xC3}, 1, kInsnPlain, 0, 1},
    {"ret imm16", {0xC2, 8, 0}, 3, kInsnPlain, 0, 1},
    {"int3", {0xCC}, 1, kInsnPlain, 0, 1},
    {"ud2", {0x0F, 0x0B}, 2, kInsnPlain, 0, 1},
    {"jmp rax", {0xFF, 0xE0}, 2, kInsnPlain, 0, 1},
    {"call [rip+x]", {0xFF, 0x15, 1, 2, 3, 4}, 6, kInsnPlain, 2, 0},
    {"jmp rel8", {0xEB, 0x10}, 2, kInsnJmpRel, 0, 1},
    {"jmp rel32", {0xE9, 1, 2, 3, 4}, 5, kInsnJmpRel, 0, 1},
    {"call rel32", {0xE8, 1, 2, 3, 4}, 5, kInsnCallRel, 0, 0},
    {"je rel8", {0x74, 0x10}, 2, kInsnJccRel, 0, 0},
    {"jne rel32", {0x0F, 0x85, 1, 2, 3, 4}, 6, kInsnJccRel, 0, 0},
    {"jrcxz rel8", {0xE3, 0x10}, 2, kInsnLoopRel, 0, 0},
    {"push imm32", {0x68, 1, 2, 3, 4}, 5, kInsnPlain, 0, 0},
    {"imul eax,ecx,imm8", {0x6B, 0xC1, 0x10}, 3, kInsnPlain, 0, 0},
    // 0x66 with REX.W: REX.W decides, the immediate stays 32 bits.
    {"66 REX.W mov rax,imm32 (C7 /0)", {0x66, 0x48, 0xC7, 0xC0, 1, 2, 3, 4}, 8, kInsnPlain, 0, 0},
    {"66 REX.W add rax,imm32 (05)", {0x66, 0x48, 0x05, 1, 2, 3, 4}, 7, kInsnPlain, 0, 0},
    {"66 REX.W add rax,imm32 (81 /0)", {0x66, 0x48, 0x81, 0xC0, 1, 2, 3, 4}, 8, kInsnPlain, 0, 0},
    {"66 REX.W push imm32 (68)", {0x66, 0x48, 0x68, 1, 2, 3, 4}, 7, kInsnPlain, 0, 0},
    {"66 REX.W imul rax,rax,imm32 (69)", {0x66, 0x48, 0x69, 0xC0, 1, 2, 3, 4}, 8, kInsnPlain, 0, 0},
    {"66 REX.W test rax,imm32 (A9)", {0x66, 0x48, 0xA9, 1, 2, 3, 4}, 7, kInsnPlain, 0, 0},
    {"66 REX.W test rax,imm32 (F7 /0)", {0x66, 0x48, 0xF7, 0xC0, 1, 2, 3, 4}, 8, kInsnPlain, 0, 0},
    {"66 REX.W mov rax,imm64 (B8)", {0x66, 0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, kInsnPlain, 0, 0},
    // Rejected: invalid in 64-bit mode, not handled, or cut off.
    {"push es (invalid)", {0x06}, 0, 0, 0, 0},
    {"EVEX", {0x62, 0xF1, 0x7C, 0x48, 0x10, 0x01}, 0, 0, 0, 0},
    {"XOP", {0x8F, 0xE9, 0x78, 0xC3, 0xC1}, 0, 0, 0, 0},
    {"3DNow!", {0x0F, 0x0F, 0xC1, 0xB4}, 0, 0, 0, 0},
    {"xbegin", {0xC7, 0xF8, 1, 2, 3, 4}, 0, 0, 0, 0},
    {"16-bit branch", {0x66, 0xE9, 1, 2}, 0, 0, 0, 0},
    {"REX then legacy prefix", {0x48, 0x66, 0x90}, 0, 0, 0, 0},
    {"cut off modrm", {0x48, 0x8B}, 0, 0, 0, 0},
    {"cut off disp32", {0x48, 0x8B, 0x05, 1, 2}, 0, 0, 0, 0},
    {"cut off imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6}, 0, 0, 0, 0},
    {"longer than 15 bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x81, 0xC0, 1, 2}, 0, 0, 0, 0},
};

TEST(X64Decoder, LengthsKindsAndRipOperands) {
  for (const DecodeCase& c : kDecodeCases) {
    tag_X64Insn insn;
    const size_t n = DecodeX64Instruction(c.bytes.data(), c.bytes.size(), &insn);
    EXPECT_EQ(c.length, n) << c.what;
    if (n == 0 || c.length == 0) continue;
    EXPECT_EQ(c.kind, insn.kind) << c.what;
    EXPECT_EQ(c.dispOffset, insn.dispOffset) << c.what;
    EXPECT_EQ(c.endsFlow, insn.endsFlow) << c.what;
  }
}

// Relocations are checked by decoding the rewritten code and working out
// where each operand or branch points from its new address.
const uint64_t kSrc = 0x7FFF00001000ull;
const uint64_t kDstNear = 0x7FFF00100000ull;

int32_t Rel32At(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint64_t QwordAt(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Follows an "FF 25 00000000 dq target" absolute jump.
uint64_t AbsoluteJumpTarget(const uint8_t* p) {
  EXPECT_EQ(0xFF, p[0]);
  EXPECT_EQ(0x25, p[1]);
  EXPECT_EQ(0, Rel32At(p + 2));
  return QwordAt(p + 6);
}

uint64_t JumpBackTarget(const tag_RelocatedEntry& e, uint64_t dst) {
  const uint8_t* p = e.code + e.codeLength - 5;
  if (p[0] == 0xE9) return dst + e.codeLength + Rel32At(p + 1);
  return AbsoluteJumpTarget(e.code + e.codeLength - 14);
}

TEST(Relocation, RipRelativeOperandKeepsItsTarget) {
  const uint8_t entry[] = {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00,  // mov rax,[rip+10h]
                           0xC3};
  tag_RelocatedEntry e;
  ASSERT_EQ(kRelocOk, RelocateEntry(entry, sizeof(entry), kSrc, kDstNear, 5, &e));
  EXPECT_EQ(7, e.copied);
  EXPECT_EQ(1, e.count);
  const uint64_t target = kSrc + 7 + 0x10;
  EXPECT_EQ(target, kDstNear + 7 + static_cast<int64_t>(Rel32At(e.code + 3)));
  EXPECT_EQ(kSrc + 7, JumpBackTarget(e, kDstNear));
}

TEST(Relocation, RipRelativeOperandOutOfReachIsRefused) {
  const uint8_t entry[] = {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00, 0xC3};
  tag_RelocatedEntry e;
  EXPECT_EQ(kRelocOutOfRange, RelocateEntry(entry, sizeof(entry), kSrc, kSrc + 0x100000000ull, 5, &e));
}

TEST(Relocation, EipRelativeOperandIsRefused) {
  const uint8_t entry[] = {0x67, 0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00, 0xC3};  // mov rax,[eip+10h]
  tag_RelocatedEntry e;
  EXPECT_EQ(kRelocOutOfRange, RelocateEntry(entry, sizeof(entry), kSrc, kDstNear, 5, &e));
}

TEST(Relocation, BranchesBecomeAbsoluteAndKeepTheirTargets) {
  // xor eax,eax ; je +0x20 ; call rel32 ; ...
  const uint8_t entry[] = {0x31, 0xC0, 0x74, 0x20, 0xE8, 0x00, 0x01, 0x00, 0x00, 0x90, 0x90};
  tag_RelocatedEntry e;
  ASSERT_EQ(kRelocOk, RelocateEntry(entry, sizeof(entry), kSrc, kDstNear, 5, &e));
  EXPECT_EQ(9, e.copied);
  ASSERT_EQ(3, e.count);
  // je becomes jne over an absolute jump to the old target.
  const uint8_t* je = e.code + e.dstOffset[1];
  EXPECT_EQ(0x75, je[0]);
  EXPECT_EQ(14, je[1]);
  EXPECT_EQ(kSrc + 4 + 0x20, AbsoluteJumpTarget(je + 2));
  // call becomes call [rip+2] ; jmp +8 ; dq target.
  const uint8_t* call = e.code + e.dstOffset[2];
  EXPECT_EQ(0xFF, call[0]);
  EXPECT_EQ(0x15, call[1]);
  EXPECT_EQ(2, Rel32At(call + 2));
  EXPECT_EQ(0xEB, call[6]);
  EXPECT_EQ(kSrc + 9 + 0x100, QwordAt(call + 8));
  EXPECT_EQ(kSrc + 9, JumpBackTarget(e, kDstNear));
}

TEST(Relocation, LoopBranchKeepsItsTarget) {
  const uint8_t entry[] = {0xE3, 0x30, 0x48, 0x83, 0xEC, 0x28, 0x90};  // jrcxz ; sub rsp,28h
  tag_RelocatedEntry e;
  ASSERT_EQ(kRelocOk, RelocateEntry(entry, sizeof(entry), kSrc, kDstNear, 5, &e));
  const uint8_t* p = e.code;
  EXPECT_EQ(0xE3, p[0]);
  EXPECT_EQ(2, p[1]);
  EXPECT_EQ(0xEB, p[2]);
  EXPECT_EQ(14, p[3]);
  EXPECT_EQ(kSrc + 2 + 0x30, AbsoluteJumpTarget(p + 4));
}

TEST(Relocation, FarJumpBackUsesAbsoluteForm) {
  const uint8_t entry[] = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0xC1, 0x90};
  tag_RelocatedEntry e;
  const uint64_t far = kSrc + 0x300000000ull;
  ASSERT_EQ(kRelocOk, RelocateEntry(entry, sizeof(entry), kSrc, far, 5, &e));
  EXPECT_EQ(7, e.copied);
  EXPECT_EQ(0, memcmp(e.code, entry, 7));
  EXPECT_EQ(kSrc + 7, JumpBackTarget(e, far));
}

struct RefuseCase {
  const char* what;
  std::vector<uint8_t> bytes;
  RelocResult expected;
};

const RefuseCase kRefuseCases[] = {
    {"ret before 5 bytes", {0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC}, kRelocTooShort},
    {"short jmp before 5 bytes", {0xEB, 0x10, 0xCC, 0xCC, 0xCC, 0xCC}, kRelocTooShort},
    {"loop back into the copied bytes", {0x31, 0xC0, 0x75, 0xFC, 0x90, 0x90, 0x90}, kRelocBranchInside},
    {"loop after the copied bytes back to +2", {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0x75, 0xFA, 0xC3},
     kRelocBranchInside},
    {"call back into the copied bytes", {0x31, 0xC0, 0x01, 0xC8, 0xFF, 0xCA, 0xE8, 0xF7, 0xFF, 0xFF, 0xFF, 0xC3},
     kRelocBranchInside},
    {"forward branch into the copied bytes", {0x74, 0x01, 0x90, 0x48, 0x83, 0xEC, 0x28}, kRelocBranchInside},
    {"unknown instruction", {0x31, 0xC0, 0x62, 0xF1, 0x7C, 0x48, 0x10, 0x01}, kRelocUnknownInsn},
    {"entry cut off by the end of readable memory", {0x48, 0x83, 0xEC}, kRelocUnknownInsn},
};

TEST(Relocation, UnsafeEntriesAreRefused) {
  for (const RefuseCase& c : kRefuseCases) {
    tag_RelocatedEntry e;
    EXPECT_EQ(c.expected, RelocateEntry(c.bytes.data(), c.bytes.size(), kSrc, kDstNear, 5, &e)) << c.what;
  }
}

TEST(Relocation, BranchJustPastTheCopiedBytesIsAccepted) {
  // je to the first byte after the copied range: the original code is intact there.
  const uint8_t entry[] = {0x74, 0x03, 0x48, 0x8B, 0xC1, 0x90};
  tag_RelocatedEntry e;
  ASSERT_EQ(kRelocOk, RelocateEntry(entry, sizeof(entry), kSrc, kDstNear, 5, &e));
  EXPECT_EQ(5, e.copied);
}

}  // namespace
