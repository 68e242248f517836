// The URL checks at the two launch points of messaging clients: an address
// opened with ShellExecuteExW (QQ) and a browser started with CreateProcessW
// (DingTalk). Each returns 1 when the call must run, or 0 when it must not,
// having then written the value the detour returns to *result.
#pragma once
#include <windows.h>
#include <shellapi.h>

BOOL CheckShellExecuteUrl(SHELLEXECUTEINFOW* info, BOOL* result);
BOOL CheckCommandLineUrl(const wchar_t* commandLine, BOOL* result);
