// Calling a host's own function so that a structured exception raised inside
// it (an access fault, a stack overflow, RaiseException, a C++ throw of the
// host's compiler) ends the call instead of the process.
//
// mingw has no __try. GuardedCall4 is a small assembly routine whose unwind
// information names a handler of its own (the ".seh_handler" of the x64
// exception directory). The system's dispatcher asks that handler only for
// exceptions that leave the called function: anything the host catches
// itself never reaches it. The handler unwinds the host's frames to the
// routine (their own unwind handlers run) and the routine returns 0 with the
// fault noted. Nothing is installed process-wide and a call that does not
// fault costs one indirect call.
#pragma once
#include <windows.h>

#include <cstdint>

// What ended a guarded call.
struct tag_GuardedFault {
  volatile LONG faulted;  // 1 when an exception left the called function
  DWORD code;             // its exception code
  uintptr_t address;      // for an access fault the address touched, else where it was raised
};

// fn(a1, a2, a3, a4) with the four arguments in rcx, rdx, r8 and r9; its
// rax. When an exception leaves fn: *fault (may be null) says which, and the
// result is 0.
extern "C" uintptr_t GuardedCall4(void* fn, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                  tag_GuardedFault* fault);
