// A signature-free pass-through detour for tests: a few bytes of machine code
// that count each call and jump on through the call-through pointer, leaving
// every register, the stack, the result and the last-error value untouched.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct CountingDetour {
  // lock inc dword [rip+25] ; jmp [rip+27]   (counter at +32, pointer at +40)
  uint8_t code[32];
  volatile LONG calls;
  uint32_t pad;
  void* real;  // the call-through pointer handed to DetourAttach

  static CountingDetour* Create(void* target) {
    auto* d = static_cast<CountingDetour*>(
        VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (!d) return nullptr;
    static const uint8_t kCode[13] = {0xF0, 0xFF, 0x05, 25, 0, 0, 0, 0xFF, 0x25, 27, 0, 0, 0};
    memset(d->code, 0xCC, sizeof(d->code));
    memcpy(d->code, kCode, sizeof(kCode));
    d->calls = 0;
    d->real = target;
    return d;
  }
  static void Destroy(CountingDetour* d) { VirtualFree(d, 0, MEM_RELEASE); }
  void* Entry() { return code; }
};
static_assert(offsetof(CountingDetour, calls) == 32, "counter offset");
static_assert(offsetof(CountingDetour, real) == 40, "pointer offset");
