// The bytes around a target's first five that are replaced by the jump, and
// how they are written so that a thread running the target never executes
// half a jump.
#pragma once
#include <cstdint>

enum PatchWriteMode : uint8_t {
  kWriteQword,  // the 5 bytes lie in one aligned quadword: one 8-byte store
  kWriteOword,  // they lie in one aligned 16-byte block: one lock cmpxchg16b
  kWriteSpin,   // otherwise: park arriving threads on a 2-byte "jmp $" (itself
                // one 8-byte store), write the other 3 bytes, then replace the
                // "jmp $" with the jump's first 2 bytes in one 8-byte store
                // (retried until it lands, so the "jmp $" never stays)
};

struct tag_PatchWindow {
  uint8_t* at;            // start of the window (aligned to 8 or 16)
  uint8_t size;           // bytes covered by original/patched: 8, 16, or up to the jump's end (spin)
  uint8_t offset;         // target - at
  uint8_t mode;           // PatchWriteMode
  uint8_t original[16];   // window contents before the patch
  uint8_t patched[16];    // window contents with the jump in place
};

// Plans the window for a 5-byte jmp rel32 from target to jumpTarget (which
// must be within reach). Fails when the jump cannot reach, or when the target
// is the last byte of a quadword (no mode can write it safely).
bool PlanPatchWindow(uint8_t* target, const void* jumpTarget, tag_PatchWindow* window);

// Replaces the window's contents `from` by `to` as its mode says. The pages
// must be writable. Returns false (nothing written) when the window did not
// hold `from`.
bool SwapPatchWindow(const tag_PatchWindow& window, const uint8_t* from, const uint8_t* to);
