#include "url/launch_checks.h"

// The verdict service is not linked in yet: every launch runs.
BOOL CheckShellExecuteUrl(SHELLEXECUTEINFOW*, BOOL*) { return TRUE; }
BOOL CheckCommandLineUrl(const wchar_t*, BOOL*) { return TRUE; }
