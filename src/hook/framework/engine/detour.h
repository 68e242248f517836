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
//   if (DetourTransactionBegin() != NO_ERROR) return FALSE;   // another stayed open
//   if (DetourUpdateThread(GetCurrentThread()) != NO_ERROR ||
//       DetourAttach(&real, (void*)MyDeleteFileW) != NO_ERROR) {
//     DetourTransactionAbort();
//     return FALSE;
//   }
//   return DetourTransactionCommit() == NO_ERROR;              // real -> trampoline
//
// Rules:
// - One transaction per process. While another thread's transaction is open,
//   DetourTransactionBegin waits for it to close, at most about a second,
//   and then fails with ERROR_INVALID_OPERATION; on the thread that owns the
//   open one it fails at once. Every other call fails with
//   ERROR_INVALID_OPERATION unless the calling thread opened the transaction.
// - DetourAttach and DetourDetach only queue; nothing is patched and the
//   pointer variable is not touched until DetourTransactionCommit. A failed
//   attach or detach poisons the transaction: commit then aborts it and
//   returns that first error, so a commit result of NO_ERROR means every
//   queued change is in place.
// - DetourTransactionAbort drops everything queued and closes the
//   transaction; it is safe to call whenever the caller's thread owns one.
// - The commit stops every other thread of the process (the enlisted ones
//   through the caller's handles, all others through handles of its own) and
//   reads each one's context back before anything is written. A thread that
//   stopped between two of the instructions being replaced goes on at the
//   same instruction inside the trampoline; on detach, one that stopped at an
//   instruction inside the trampoline goes back to the target. Then, with
//   every other thread confirmed stopped, the pages are made writable, the
//   trampolines, call-through pointers and patches are written, and each
//   page gets its protection back before any thread runs again: no thread
//   ever runs while a target's or a trampoline's page is writable and
//   executable. A page whose protection someone else changed meanwhile keeps
//   theirs; one that cannot be given its protection back fails the commit. A thread that exists
//   but cannot be stopped, read or moved fails the commit. No commit waits
//   without bound: a thread whose stop cannot be confirmed in time (under
//   Wine, one that another thread is still creating) makes the commit thaw
//   everything and try again a few times, then fail with ERROR_TIMEOUT,
//   changing nothing (see thread_freeze.h); while a thread whose stop an
//   earlier commit could not confirm still exists and its read has not come
//   back, a commit fails with ERROR_TIMEOUT at once. DetourUpdateThread
//   is therefore only needed for a handle the caller wants checked; enlisting
//   the current thread is accepted and does nothing.
// - The 5 patched bytes are written so that a thread arriving during the
//   write never runs half a jump: one atomic store when they lie in one
//   aligned quadword (8 bytes) or 16-byte block (lock cmpxchg16b), else a
//   short "jmp $" park (see patch_window.h); a target on the last byte of a
//   quadword is refused.
// - A commit either makes every queued change or none: a failure at any step
//   leaves every target, every page protection and every pointer variable as
//   it was. Each page a window touches gets its own protection back, once,
//   whichever windows share it.
// - Detach puts the original bytes back. Trampolines are never freed (a
//   thread may still be inside one); a later attach of the same target
//   reuses its trampoline.
//
// Error codes:
//   ERROR_INVALID_OPERATION  no transaction of this thread is open / one is open already
//   ERROR_INVALID_HANDLE     a null pointer variable, target or detour; an enlisted handle
//                            that is not a thread of this process
//   ERROR_INVALID_BLOCK      the entry cannot be relocated safely (unknown instruction,
//                            function too short before ret/jmp, a branch -- copied, or in
//                            the code that follows -- into the patched bytes, a copied call
//                            that returns into them (a thread inside its callee would come
//                            back into the middle of the jump: only the instruction pointers
//                            of stopped threads are moved, never return addresses), operand out
//                            of reach, target on the last byte of a quadword, or one of the
//                            ntdll stubs the commit's own context reader runs: its wait,
//                            event and context read), a thread
//                            stopped where it cannot be moved, a window changed under
//                            the commit, or detach of something that is not our hook
//   ERROR_NOT_ENOUGH_MEMORY  no memory within +-2 GB of the target, or too many queued
//                            changes or threads in one transaction
//   ERROR_ACCESS_DENIED      a target's or trampoline's page protection could not be changed
//                            or given back, or a thread could not be stopped or read (or
//                            that thread's own error code)
//   ERROR_TIMEOUT            a thread's stop could not be confirmed in time, attempt after
//                            attempt, or an earlier commit's could not and that thread
//                            still holds its reader (the commit changed nothing; a later
//                            one may succeed)
#pragma once
#include <windows.h>

LONG DetourTransactionBegin();
LONG DetourUpdateThread(HANDLE thread);
LONG DetourAttach(void** pointer, void* detour);
LONG DetourDetach(void** pointer, void* detour);
LONG DetourTransactionCommit();
LONG DetourTransactionAbort();

// Whether DetourAttach could patch this target, answered without writing or
// allocating anything and outside any transaction: NO_ERROR when its entry
// is committed code that decodes, relocates and can take the jump; else the
// error DetourAttach would give (ERROR_INVALID_BLOCK, ERROR_INVALID_HANDLE).
// A target that passes may still fail to attach (no memory within reach of
// it, an operand the real trampoline cannot reach); one that fails never
// attaches.
LONG DetourCheckAttach(void* target);

// Commits that stopped the process's threads so far (every one that got
// past its queued errors, successful or not): for tests and benchmarks.
LONG DetourCommitCount();
