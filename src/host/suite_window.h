// The suite's windows, found by who runs them: a window of one of the
// suite's classes speaks for the suite only when its process runs a program
// of the suite (its image in the suite's installation folder, signed by the
// maker). Every sender to a suite window finds it here.
#pragma once
#include <windows.h>

// The answer for a process: true when it runs a program of the suite.
typedef bool (*SuiteProcessTest)(DWORD processId);

// The first top-level window of the class whose process passes the test;
// windows that fail are skipped (FindWindowExW goes on after them). Null
// when none passes: the same as when the suite has no window.
HWND FindVerifiedSuiteWindow(const wchar_t* windowClass);
HWND FindVerifiedSuiteWindowAs(const wchar_t* windowClass, SuiteProcessTest test);
// Replaces the test FindVerifiedSuiteWindow uses (null: IsSuiteProcess),
// for in-process tests whose own window stands in for the suite's.
void SetSuiteProcessTest(SuiteProcessTest test);

// The module's test: the process's image passes IsSuiteProgram. The answer
// is kept per process id and creation time, so a process id that comes
// round again for another program is asked again; a process that cannot be
// opened or read fails.
bool IsSuiteProcess(DWORD processId);

// At process exit, when no other thread runs: the answer kept earlier for
// the process; without one, the check made now with our own signature check
// (the platform's does not run then), unless a check was under way in a
// thread the exit ended (it may hold a lock of the heap or of the check):
// then false.
bool IsSuiteProcessAtExit(DWORD processId);
