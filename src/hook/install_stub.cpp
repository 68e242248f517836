// Placeholders until the hook sets exist: nothing is attached.
#include "hook/install.h"

void InstallHooksForHost() {}

bool InstallHostHookGroup() { return false; }
