// The module's own handle, its pinning, and the threads it starts.
#pragma once
#include <windows.h>

// Handle of Tolmar64.dll as the loader gave it (null when the core library
// runs inside a test program instead of the DLL).
HMODULE GetModuleHandleSelf();
void SetModuleHandleSelf(HMODULE module);

// Keeps the module loaded until the process ends (FreeLibrary no longer
// unloads it): patched code jumps into it and its threads run in it. Once
// per process; keeps the last-error value.
void PinModule();
// Starts a thread of the module (CreateRemoteThread on this process when
// remote is set, CreateThread otherwise) after pinning the module.
HANDLE StartModuleThread(LPTHREAD_START_ROUTINE routine, void* param, bool remote = false);

// The loader's attach: the module's handle.
void OnProcessAttach(HMODULE module);
