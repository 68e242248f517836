// File versions, as a file's version resource gives them.
#pragma once
#include <windows.h>
#include <cstdint>

// Reads the fixed file version of a file's version resource (root block).
bool ReadFileVersion(const wchar_t* path, uint32_t* ms, uint32_t* ls);
