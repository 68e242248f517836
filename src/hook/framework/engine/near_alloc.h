// Executable slots for trampolines, allocated within reach of a rel32 jump
// (+-2 GB) of the function they belong to. Slots are taken from 64 KB blocks
// reserved near each target and are never returned to the system: a thread
// may still be running in a trampoline after its hook was removed.
#pragma once
#include <cstddef>
#include <cstdint>

enum : size_t { kNearSlotSize = 256 };

// A slot of kNearSlotSize bytes whose every byte lies within +-2 GB (minus a
// margin) of address, or null. The slot is executable and read-only; the
// commit writes it while every other thread is stopped.
uint8_t* AllocNearSlot(const void* address);

// Returns a slot to its block's free list. Only for slots that no thread can
// reach (a trampoline that was never published).
void FreeNearSlot(uint8_t* slot);
