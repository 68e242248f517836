// A different build's Tolmar64.pdb: a small DLL linked under the same name,
// whose PDB the symbol test offers for the shipped DLL (it must be refused).
#include <windows.h>

extern "C" __declspec(dllexport) int InitMonitor() { return 0; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
