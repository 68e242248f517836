// Extra behaviour of tolmar-console beyond printing (for example answering
// tray requests). A role lives in a role_*.cpp file of this folder and
// registers itself with a static ConsoleRoleRegistration.
#pragma once
#include <windows.h>
#include <string>

struct ConsoleRole {
  // argv[i] is an option the console does not know: return how many
  // arguments the role takes from i (0 when the option is not its own).
  int (*TakeOption)(int argc, wchar_t** argv, int i);
  // Once the windows exist; monitorWindow is the "QVornWarderClass" window.
  void (*OnStart)(HWND monitorWindow);
  // After a WM_COPYDATA was printed: receiver got it from sender (wParam).
  void (*OnCopyData)(HWND receiver, HWND sender, const COPYDATASTRUCT* cds);
  // Any other message of the console's windows that the console does not
  // handle (WM_TIMER, WM_APP + n ...); return true when handled.
  bool (*OnMessage)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

struct ConsoleRoleRegistration {
  explicit ConsoleRoleRegistration(const ConsoleRole* role);
};

// Prints one line to standard output and flushes it.
void ConsolePrintLine(const std::string& line);
