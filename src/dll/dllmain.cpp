// Entry point of Tolmar64.dll. All module code lives in the core library;
// this file only hands the loader's notifications to it.
#include <windows.h>

#include "host/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      OnProcessAttach(instance);
      break;
    case DLL_PROCESS_DETACH:
      OnProcessDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
