// Reads of memory that the module does not own (a host's objects, another
// module's tables) that can never fault.
//
// Every read first asks VirtualQuery whether each page of the range is
// committed, readable and not a guard page, then copies with
// ReadProcessMemory on the own process, which reports a failure instead of
// raising an exception when the memory changes in between. No exception
// handler is installed, so nothing here interferes with the host's own
// handlers, and the reads are safe on any thread.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

// Copies size bytes from address into out; false (out unspecified) when any
// byte of the range cannot be read.
bool ReadHostMemory(const void* address, void* out, size_t size);

template <typename T>
bool ReadHostValue(uintptr_t address, T* out) {
  return ReadHostMemory(reinterpret_cast<const void*>(address), out, sizeof(T));
}

// Reads a zero-terminated 8-bit string of at most size - 1 characters into
// out; false when the string cannot be read or does not end within that many.
bool ReadHostString(const void* address, char* out, size_t size);
