// Reads and writes of memory that the module does not own (a host's
// objects, another module's tables) that never fault the host.
//
// The copy runs under GuardedCall4 (hook/framework/guarded_call.h), whose frame
// handler ends it when it touches memory that is not there or not allowed:
// the copy then reports failure. A copy that succeeds costs a call and the
// bytes; nothing is asked of the system first. A guard page that a copy
// touched has its guard put back, so the thread whose stack it guards still
// sees its stack grow. Vectored handlers of the host see such a fault first,
// as they would see one in a __try block.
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

// Copies size bytes from data to address, the same way round: the range
// must be writable as it is (no protection is changed). False when a byte
// could not be written; the bytes before it may have been.
bool WriteHostMemory(void* address, const void* data, size_t size);

// Touching a guard page raises the fault and takes the guard off: this puts
// it back on the page that holds address (what the copies above do after
// such a fault; code that reads the host's memory under its own guarded call
// uses it).
void RestoreGuardPage(uintptr_t address);

// Reads a zero-terminated 8-bit string of at most size - 1 characters into
// out; false when the string cannot be read or does not end within that many.
bool ReadHostString(const void* address, char* out, size_t size);
