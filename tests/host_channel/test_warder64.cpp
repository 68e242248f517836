// Stand-in for the suite's monitor module: only the tray-running query, with
// its answer set by the test.
#include <windows.h>

namespace {
volatile LONG g_TrayRunning = 1;
}

extern "C" __declspec(dllexport) int WINAPI IsTraystupidRealRunning() { return g_TrayRunning; }
extern "C" __declspec(dllexport) void WINAPI SetTrayRunningForTest(int running) { InterlockedExchange(&g_TrayRunning, running); }
