#include "host/module.h"

#include "dlp/dlp_engine.h"
#include "files/excluded_paths.h"
#include "host/drag_out_list.h"
#include "host/monitor_registry.h"

namespace {
HMODULE g_ModuleHandle = nullptr;
}

HMODULE GetModuleHandleSelf() { return g_ModuleHandle; }
void SetModuleHandleSelf(HMODULE module) { g_ModuleHandle = module; }

void OnProcessAttach(HMODULE module) { g_ModuleHandle = module; }

void OnProcessDetach() {
  FreeAllMonitors();
  ClearExcludedPaths();
  CloseSharedSectionEvent();
  ReleaseDlpEngine();
}
