#include "dll/lifecycle.h"

#include "dlp/dlp_engine.h"
#include "files/excluded_paths.h"
#include "host/drag_out_list.h"
#include "host/monitor_registry.h"
#include "host/suite_registry.h"
#include "host/suite_sender.h"

void OnProcessDetach(bool processExit) {
  // What the module's sender had not sent yet, and the reports of the
  // workers ExitProcess ended, go out now.
  if (processExit) FlushSuiteOutbox();
  // The switch reader's thread ends by itself once told; under the loader
  // lock it cannot end before this returns, so it is not waited for.
  StopSuiteSwitchReader(0);
  FreeAllMonitors();
  ClearExcludedPaths();
  CloseSharedSectionEvent();
  ReleaseDlpEngine();
}
