// How tolmar-console prints what it receives: one JSON line per message.
#pragma once
#include <windows.h>
#include <cstdio>
#include <string>

// JSON text of a UTF-16 string (quoted, escaped, UTF-8).
std::string JsonWide(const wchar_t* text, size_t length);
// JSON text of 8-bit bytes (quoted; bytes outside printable ASCII as \u00XX).
std::string JsonBytes(const char* data, size_t length);
std::string HexBytes(const void* data, size_t length);

// One line for a WM_COPYDATA received by the window of windowClass.
// The payload is untrusted and may be anything.
std::string FormatCopyData(const wchar_t* windowClass, ULONG_PTR dwData, const void* payload, size_t size);

// Writes line and its newline to out in one write and flushes, under a lock
// shared by every caller: lines printed by concurrent threads never merge.
void ConsoleWriteLine(FILE* out, const std::string& line);
