// Code patching of x64 functions with transactions.
//
// A hook redirects the entry of a target function to a detour with a 5-byte
// relative jump. The jump reaches a small relay next to the target (within
// +-2 GB), which jumps on to the detour wherever it lives. The target's first
// instructions are copied, relocated, into a trampoline followed by a jump
// back to the rest of the target, so the detour can still call the original.
//
// Usage (every call returns a Win32 error code, NO_ERROR on success):
//
//   static void* real = GetProcAddress(module, "DeleteFileW");
//   if (DetourTransactionBegin() != NO_ERROR) return FALSE;   // another is open
//   if (DetourUpdateThread(GetCurrentThread()) != NO_ERROR ||
//       DetourAttach(&real, (void*)MyDeleteFileW) != NO_ERROR) {
//     DetourTransactionAbort();
//     return FALSE;
//   }
//   return DetourTransactionCommit() == NO_ERROR;              // real -> trampoline
//
// Rules:
// - One transaction per process. DetourTransactionBegin fails at once with
//   ERROR_INVALID_OPERATION while any transaction is open (on any thread); it
//   never waits. Every other call fails with ERROR_INVALID_OPERATION unless
//   the calling thread opened the transaction.
// - DetourAttach and DetourDetach only queue; nothing is patched and the
//   pointer variable is not touched until DetourTransactionCommit. A failed
//   attach or detach poisons the transaction: commit then aborts it and
//   returns that first error, so a commit result of NO_ERROR means every
//   queued change is in place.
// - DetourTransactionAbort drops everything queued and closes the
//   transaction; it is safe to call whenever the caller's thread owns one.
// - Enlisted threads (DetourUpdateThread) are suspended while the patch is
//   written; one whose instruction pointer lies inside the bytes being
//   replaced continues at the same instruction inside the trampoline.
//   Enlisting the current thread is accepted and does nothing.
// - Threads that are not enlisted keep running. The 5 patched bytes are
//   written with one atomic store (8 bytes when they lie in one aligned
//   quadword, 16 bytes with lock cmpxchg16b when they lie in one aligned
//   16-byte block); a target where neither holds is refused.
// - Detach puts the original bytes back. Trampolines are never freed (a
//   thread may still be inside one); a later attach of the same target
//   reuses its trampoline.
//
// Error codes:
//   ERROR_INVALID_OPERATION  no transaction of this thread is open / one is open already
//   ERROR_INVALID_HANDLE     a null pointer variable, target or detour
//   ERROR_INVALID_BLOCK      the entry cannot be relocated safely (unknown instruction,
//                            function too short before ret/jmp, branch into the patched
//                            bytes, operand out of reach, patch cannot be written
//                            atomically), or detach of something that is not our hook
//   ERROR_NOT_ENOUGH_MEMORY  no memory within +-2 GB of the target, or too many queued
//                            changes or threads in one transaction
//   ERROR_ACCESS_DENIED      the target's page protection could not be changed
#pragma once
#include <windows.h>

LONG DetourTransactionBegin();
LONG DetourUpdateThread(HANDLE thread);
LONG DetourAttach(void** pointer, void* detour);
LONG DetourDetach(void** pointer, void* detour);
LONG DetourTransactionCommit();
LONG DetourTransactionAbort();
