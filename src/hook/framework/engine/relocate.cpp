#include "hook/framework/engine/relocate.h"

#include <cstring>

#include "hook/framework/engine/x64_decoder.h"

namespace {

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

int64_t ReadSigned(const uint8_t* p, size_t size) {
  if (size == 1) return static_cast<int8_t>(p[0]);
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

struct tag_Emitter {
  uint8_t* code;
  size_t length;
  uint64_t base;  // address at which code will run
  void Bytes(const void* p, size_t n) {
    memcpy(code + length, p, n);
    length += n;
  }
  void Byte(uint8_t b) { code[length++] = b; }
  // jmp [rip+0] followed by the absolute target: reaches anywhere.
  void AbsoluteJump(uint64_t target) {
    static const uint8_t kJmpRip[6] = {0xFF, 0x25, 0, 0, 0, 0};
    Bytes(kJmpRip, sizeof(kJmpRip));
    Bytes(&target, 8);
  }
  // E9 rel32 when target is in reach, the absolute form otherwise.
  void Jump(uint64_t target) {
    const int64_t rel = static_cast<int64_t>(target - (base + length + 5));
    if (!FitsInt32(rel)) return AbsoluteJump(target);
    const int32_t rel32 = static_cast<int32_t>(rel);
    Byte(0xE9);
    Bytes(&rel32, 4);
  }
};

// Rewritten forms of the relative branches (each at most 16 bytes).
void EmitBranch(tag_Emitter& e, const tag_X64Insn& insn, const uint8_t* src, uint64_t target) {
  switch (insn.kind) {
    case kInsnJmpRel:
      e.AbsoluteJump(target);
      break;
    case kInsnCallRel: {
      // call [rip+2]; jmp over the address; dq target
      static const uint8_t kCall[8] = {0xFF, 0x15, 0x02, 0, 0, 0, 0xEB, 0x08};
      e.Bytes(kCall, sizeof(kCall));
      e.Bytes(&target, 8);
      break;
    }
    case kInsnJccRel:
      // The inverted condition skips the absolute jump taken on the original one.
      e.Byte(static_cast<uint8_t>(0x70 | (insn.condition ^ 1)));
      e.Byte(14);
      e.AbsoluteJump(target);
      break;
    case kInsnLoopRel:
      // loop/jrcxz +2 reaches the absolute jump; otherwise the short jmp skips it.
      e.Bytes(src, insn.relOffset);
      e.Byte(2);
      e.Byte(0xEB);
      e.Byte(14);
      e.AbsoluteJump(target);
      break;
  }
}

// Copies one instruction and fixes its RIP-relative displacement.
bool EmitRipRelative(tag_Emitter& e, const tag_X64Insn& insn, const uint8_t* src, uint64_t srcIp) {
  if (insn.addrSize32) return false;
  const uint64_t target = srcIp + insn.length + ReadSigned(src + insn.dispOffset, 4);
  const int64_t disp = static_cast<int64_t>(target - (e.base + e.length + insn.length));
  if (!FitsInt32(disp)) return false;
  const int32_t disp32 = static_cast<int32_t>(disp);
  uint8_t* at = e.code + e.length;
  e.Bytes(src, insn.length);
  memcpy(at + insn.dispOffset, &disp32, 4);
  return true;
}

// The code that follows the copied bytes, as far as it can be followed from
// the entry within srcAvail bytes: does any branch or call in it land inside
// the copied bytes (after their first)? Conditional branches are followed
// both ways, an unconditional jump only to its target; ret, indirect jumps
// and instructions the decoder does not know end a path. A path that leaves
// the readable bytes ends there too.
bool FollowingCodeBranchesInto(const uint8_t* src, size_t srcAvail, uint64_t srcAddr, size_t copied,
                               const uint64_t* seeds, size_t seedCount) {
  const size_t kMaxPaths = 64;
  size_t work[kMaxPaths];
  size_t pending = 0;
  uint8_t seen[(kRelocScanBytes + 7) / 8] = {};
  const size_t limit = srcAvail < kRelocScanBytes ? srcAvail : kRelocScanBytes;
  auto push = [&](uint64_t at) {
    if (at < srcAddr + copied || at >= srcAddr + limit || pending == kMaxPaths) return;
    work[pending++] = static_cast<size_t>(at - srcAddr);
  };
  for (size_t i = 0; i < seedCount; ++i) push(seeds[i]);
  while (pending) {
    size_t pos = work[--pending];
    while (pos < limit && !(seen[pos / 8] & (1u << (pos % 8)))) {
      seen[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
      tag_X64Insn insn;
      const size_t n = DecodeX64Instruction(src + pos, limit - pos, &insn);
      if (n == 0) break;
      if (insn.kind != kInsnPlain) {
        const uint64_t target = srcAddr + pos + n + ReadSigned(src + pos + insn.relOffset, insn.relSize);
        if (target > srcAddr && target < srcAddr + copied) return true;
        if (insn.kind != kInsnCallRel) push(target);
      }
      if (insn.endsFlow) break;
      pos += n;
    }
  }
  return false;
}

}  // namespace

RelocResult RelocateEntry(const uint8_t* src, size_t srcAvail, uint64_t srcAddr, uint64_t dstAddr,
                          size_t minBytes, tag_RelocatedEntry* out) {
  memset(out, 0, sizeof(*out));
  tag_Emitter e = {out->code, 0, dstAddr};
  uint64_t branchTargets[kRelocMaxInsns + 1];
  size_t branches = 0;
  bool lastEndsFlow = false;
  size_t pos = 0;
  while (pos < minBytes) {
    tag_X64Insn insn;
    const size_t n = DecodeX64Instruction(src + pos, srcAvail - pos, &insn);
    // Every rewritten form is at most 16 bytes; keep room for the jump back.
    if (n == 0 || out->count == kRelocMaxInsns || e.length + 16 + 14 > kRelocMaxCode) return kRelocUnknownInsn;
    const uint64_t ip = srcAddr + pos;
    out->srcOffset[out->count] = static_cast<uint8_t>(pos);
    out->dstOffset[out->count] = static_cast<uint8_t>(e.length);
    out->count++;
    if (insn.kind != kInsnPlain) {
      const uint64_t target = ip + n + ReadSigned(src + pos + insn.relOffset, insn.relSize);
      branchTargets[branches++] = target;
      EmitBranch(e, insn, src + pos, target);
    } else if (insn.dispOffset != 0) {
      if (!EmitRipRelative(e, insn, src + pos, ip)) return kRelocOutOfRange;
    } else {
      e.Bytes(src + pos, n);
    }
    pos += n;
    if (insn.call && pos < minBytes) return kRelocReturnInside;
    lastEndsFlow = insn.endsFlow != 0;
    if (insn.endsFlow && pos < minBytes) return kRelocTooShort;
  }
  // The copied bytes are overwritten, so nothing may branch back into them:
  // neither the copied branches nor the code that runs after them.
  for (size_t i = 0; i < branches; ++i) {
    if (branchTargets[i] >= srcAddr && branchTargets[i] < srcAddr + pos) return kRelocBranchInside;
  }
  if (!lastEndsFlow) branchTargets[branches++] = srcAddr + pos;
  if (FollowingCodeBranchesInto(src, srcAvail, srcAddr, pos, branchTargets, branches)) return kRelocBranchInside;
  out->copied = static_cast<uint8_t>(pos);
  e.Jump(srcAddr + pos);
  out->codeLength = static_cast<uint8_t>(e.length);
  return kRelocOk;
}
