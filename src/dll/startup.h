// Start-up of the module in its host: once per process.
#pragma once
#include <windows.h>
#include <cstdint>

#include "hook/framework/install_status.h"
#include "host/global_info.h"
#include "host/suite_registry.h"

extern "C" uint32_t Initialize();

// What the start-up's installers and starts said; NotRun for a step the
// start-up did not take.
struct tag_StartupResults {
  tag_InstallResult HookGroup = {InstallStatus::NotRun, NO_ERROR};
  tag_InstallResult HookSet = {InstallStatus::NotRun, NO_ERROR};
  tag_InstallResult Dlp = {InstallStatus::NotRun, NO_ERROR};
};
const tag_StartupResults& StartupResults();

// Bits of tag_StartupPlan::GateReads.
constexpr uint32_t kReadProcIM = 0x1;
constexpr uint32_t kReadProcDownload = 0x2;
constexpr uint32_t kReadDownloadTrace = 0x4;

// What the start-up does for one host; worked out without side effects.
struct tag_StartupPlan {
  uint32_t Result = 1;          // what Initialize returns; 0: kept off by the gates
  uint32_t GateReads = 0;       // which registry gates were consulted
  bool ReadVersionGate = false;  // "Vornwarderpro.tpi" was consulted
  bool VersionGatePassed = false;
  StartupHookGroup HookGroup = StartupHookGroup::None;
  bool InstallHookSet = false;  // filter, per-function hook set
  bool AllocateWeChatSlot = false;
};

// The decisions for a profile and its command line (reads the registry
// gates and the version file, changes nothing).
tag_StartupPlan PlanStartup(const CGlobalInfo& info, const wchar_t* commandLine);
// The same for a host given by its paths and command line.
tag_StartupPlan PlanStartupFor(const tag_HostIdentity& id, uint32_t enterpriseSuite);

// True when the version file in moduleDir is 3.1.1.4640 or newer.
bool VersionGatePasses(const wchar_t* moduleDir);
