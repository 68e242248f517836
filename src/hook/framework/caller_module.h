// Which module a detour was called from.
#pragma once
#include <windows.h>

// TRUE when returnAddress lies in the loaded module moduleName, or when the
// call came from that module through another copy of this module chained in
// front of it ("tolmar64.dll" hooking the same function): frames of this
// module and then of that copy are skipped on the captured stack, and the
// first frame in any other module decides. A return address in no module,
// no stack walker, or running out of frames answers FALSE.
BOOL IsCalledFromModule(void* returnAddress, const wchar_t* moduleName);

// Captures up to count return addresses of the current stack, innermost
// first (ntdll's RtlCaptureStackBackTrace, resolved at run time). Returns how
// many were captured, 0 when the walker is missing.
ULONG CaptureCallerFrames(void** frames, ULONG count);
