// Lookups in ntdll that do not go through the loader.
#pragma once
#include <windows.h>

#include <cstdint>

// Finds an export of ntdll.dll by its exact name by walking the process's
// loaded-module list and ntdll's export directory (the loader lock is not
// taken). Forwarded exports are not followed. Null when not found.
void* ResolveNtdllExport(const char* name);

// The handle value of the loader's work event, read out of the code of
// ntdll!LdrInitShimEngineDynamic, or 0. Computed once per process (the
// attempt is remembered whether it succeeded or not).
uintptr_t FindLoaderEvent();

// The scanner behind FindLoaderEvent, on the code at `function`: looks for
// "xor ecx,ecx" followed by two calls in the 48 bytes that start 48 bytes in,
// follows the first of those calls 16 bytes into the called function, finds
// "sub rsp,imm8; mov r14,[rip+disp32]" in the next 32 bytes and returns the
// pointer-sized value of that global. Every byte it reads is checked to be
// readable first; any miss answers 0.
uintptr_t FindLoaderEventAt(const uint8_t* function);
