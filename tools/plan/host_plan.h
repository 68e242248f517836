// What the module does in a host, worked out by the module's own functions in
// the calling process and put in words. tolmar-plan prints it; the host-plan
// test's probe prints the same lines, so the tool and the test cannot differ.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

#include "hook/framework/install_status.h"
#include "dlp/dlp_clients.h"
#include "host/global_info.h"

// "tool=15 category=1 ext=.crdownload flags=-": the profile of the host.
std::string PlanProfileText(const CGlobalInfo& info);
// "gated-main result=1 group=0 slot=0 child-type=1 child-contentproc=0": when
// the start-up installs the hook set (none, always, gated by the version
// file, or that in the main process only), what Initialize returns, the hook
// group, the WeChat slot and which command lines count as child processes.
std::string PlanGateText(const CGlobalInfo& info, const wchar_t* commandLine);
// The first word of PlanGateText.
const char* PlanGateKind(const CGlobalInfo& info, const wchar_t* commandLine);
// "module!function" of every watched export patched in this process, sorted.
std::vector<std::string> PatchedExportNames();
// "installed", "not-this-host", ... for an installer's outcome.
const char* InstallStatusName(InstallStatus status);

// The names of the host row's choices, as the README's table writes them.
const char* CategoryName(uint32_t category);
const char* StartupGateName(StartupGate gate);
const char* ChildKindName(ChildKind kind);
const char* HookGroupName(StartupHookGroup group);
const char* HookSetName(HookSetKind set);
const char* DownloadRuleName(DownloadRule rule);
const char* DownloadVetoName(DownloadVeto veto);
const char* DeleteRuleName(DeleteRule rule);
const char* DlpChildGateName(DlpChildGate gate);
