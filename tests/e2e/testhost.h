// Shared by the test host's source files.
#pragma once
#include <windows.h>

// Prints "OP result=R error=E".
void Report(const wchar_t* op, unsigned long long result, DWORD error);

// Operations of testhost_com.cpp; each takes its arguments and returns
// how many it used.
int OpFileOp(wchar_t** a);
int OpFileOpHooks(wchar_t** a);
int OpPublish(wchar_t** a);
int OpDrive(wchar_t** a);
int OpMonitor(wchar_t** a);
