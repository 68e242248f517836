// Start of the data-loss-prevention side in the host: whether it runs here
// at all, the engine, the signal thread, the per-process codes the hooks
// use, and the hook set. Also the two auxiliary processes that are handled
// on their own: WeiyunApp's shell-menu process and Feishu's dialog utility.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hook/framework/install_status.h"
#include "host/dlp_client.h"

struct tag_ProcessEntry;

// What the start did for the host's row: InstallDlpHooks' result when the
// side was set up for the row's client; KeptOff when a gate kept it off (the
// product, "wd.ini", the registry, a child process) and in WeiyunApp's
// shell-menu process once it checked the files it names (NotThisHost when it
// names none); NotThisHost for an engine number that does not start the side;
// UnknownHost for a row whose engine number starts the side but that names no
// client of g_DlpClients (nothing is set up); Failed (ERROR_NOT_ENOUGH_MEMORY)
// when the start threw. Called once, last in start-up, with ModuleDir.
tag_InstallResult StartDlp(const tag_ProcessEntry& row, const wchar_t* moduleDir);

// WeiyunApp started as its shell-menu process: checks the files its command
// line names, once, for the engine's application appId (its row's); a
// blocked one ends the process. 0 when the command line names no existing
// file.
int WeiyunMenuShellCheck(const wchar_t* commandLine, uint32_t appId);

// The parts of StartDlp's decisions that depend only on their inputs.

// The side's switch "enable_imd1" of [general] in "wd.ini" in moduleDir;
// false when moduleDir is null or empty or the file does not turn it on.
bool DlpIniGateOn(const wchar_t* moduleDir);
// False when this is a child process the side stays out of (Child of the
// client's row of g_DlpClients): its command line has the child switch and
// its parent is the same client's executable (parentIsClient); the switch
// alone makes no child. Sets g_IsFeishuUtility for Feishu's dialog utility
// command line.
bool PassesDlpChildGate(DlpClient client, const wchar_t* commandLine, bool parentIsClient);
// True when the process that started this one still runs, started before
// it, and runs the same executable file (the same full path, letter case
// aside); false when any of that cannot be read.
bool ParentRunsSameExecutable();
// True for the numbers that let the side start.
bool IsDlpStartingAppId(uint32_t appId);
// Fills g_DlpHostName, g_DlpHostNameW from the host's path and
// g_DlpModuleDir from this module's path.
void SetDlpNames(const wchar_t* hostImagePath, const wchar_t* modulePath);
// The file and folder names that follow " menushell \"" in a command line,
// in order, empty parts left out (not yet checked for existence).
std::vector<std::wstring> MenuShellParts(const wchar_t* commandLine);
