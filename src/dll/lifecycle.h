// The module's unload steps, in their order: the top of the module, so that
// the shutdown order may reach every part it ends.
#pragma once
// processExit: the process is ending (DllMain's reserved argument is set),
// not a FreeLibrary.
void OnProcessDetach(bool processExit);
