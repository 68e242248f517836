// The module's own handle and its load and unload steps.
#pragma once
#include <windows.h>

// Handle of Tolmar64.dll as the loader gave it (null when the core library
// runs inside a test program instead of the DLL).
HMODULE GetModuleHandleSelf();
void SetModuleHandleSelf(HMODULE module);

void OnProcessAttach(HMODULE module);
void OnProcessDetach();
