// A DLL that plays "another module" in the framework tests: it calls back
// into the test program from its own code, imports kernel32 functions by
// name and one function by ordinal, and exports a function too short to
// patch. Copied to tolmar64.dll it also plays a chained copy of the module.
#include <windows.h>

extern "C" int OrdinalOnly();

static volatile LONG g_calls;

// Calls fn(arg) from this DLL's code; the work after the call keeps it a real call.
extern "C" __declspec(dllexport) __attribute__((noinline)) void* CallViaProbe(void* (*fn)(void*), void* arg) {
  void* result = fn(arg);
  InterlockedIncrement(&g_calls);
  return result;
}

// Calls kernel32!GetTickCount through this DLL's import table.
extern "C" __declspec(dllexport) DWORD ProbeTicks() { return GetTickCount(); }

// Calls ordinal_probe.dll's export, imported by ordinal.
extern "C" __declspec(dllexport) int ProbeOrdinal() { return OrdinalOnly(); }

// xor eax,eax ; ret: too short to take a 5-byte jump.
extern "C" __declspec(dllexport) __attribute__((naked)) int ShortFunction() {
  __asm__("xorl %eax, %eax\n\tret");
}
