#include "base/thread_block.h"

namespace threadblock {

// Cold paths: an expansion slot before the thread has its array, or one
// beyond the array. TlsGetValue sets the last-error value to 0
// when it succeeds; a detour's caller must not see that.
uintptr_t SlotValueSlow(DWORD slot) {
  const DWORD saved = LastError();
  const uintptr_t value = reinterpret_cast<uintptr_t>(TlsGetValue(slot));
  SetLastErrorValue(saved);
  return value;
}

void SetSlotValueSlow(DWORD slot, uintptr_t value) {
  const DWORD saved = LastError();
  TlsSetValue(slot, reinterpret_cast<void*>(value));
  SetLastErrorValue(saved);
}

}  // namespace threadblock
