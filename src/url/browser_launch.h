// Opening a web address in the user's browser: the browser's command is
// found in the registry and started with the address as its one argument.
#pragma once
#include <windows.h>
#include <string>

// How the module starts the browser: past its own CreateProcessW detour
// where the hook layer has one (it sets that starter when it is linked in),
// CreateProcessW otherwise.
typedef decltype(&CreateProcessW) CreateProcessWFn;
void SetBrowserProcessStarter(CreateProcessWFn start);

// Starts the user's browser (at most two attempts) with the address, 8-bit
// text in the thread's code page; the browser gets it as one UTF-16 argument.
void OpenUrlInBrowser(const char* url);
// The program of the user's chosen http handler. 1 when the handler and its
// command were read.
BOOL GetDefaultBrowserPath(wchar_t path[MAX_PATH]);
// Internet Explorer's program from its App Paths key. TRUE when the key opened.
BOOL GetIePath(char path[MAX_PATH]);
// The address as exactly one command-line argument: quoted, with quotes and
// the backslashes before them escaped the way CommandLineToArgvW undoes it.
std::wstring QuoteCommandArgument(const wchar_t* text);
// The program part of a registered command line: the text between its first
// two quotes, or, for an unquoted command, the text up to the first ".exe"
// that ends a word, else up to the first space.
std::wstring CommandProgram(const wchar_t* command);
