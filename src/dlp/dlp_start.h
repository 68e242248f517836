// Start of the data-loss-prevention side in the host: whether it runs here
// at all, the engine, the signal thread, the per-process codes the hooks
// use, and the hook set. Also the two auxiliary processes that are handled
// on their own: WeiyunApp's shell-menu process and Feishu's dialog utility.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "hook/framework/install_status.h"

// What the start did: InstallDlpHooks' result when the side was set up;
// KeptOff when a gate kept it off (the product, "wd.ini", the registry, a
// child process) and in WeiyunApp's shell-menu process once it checked the
// files it names (NotThisHost when it names none); NotThisHost for an engine
// number that does not start the side; UnknownHost for a host that is none
// of the DLP hosts; Failed (ERROR_NOT_ENOUGH_MEMORY) when the start threw.
// Called once, last in start-up, with ModuleDir.
tag_InstallResult StartDlp(uint32_t toolId, const wchar_t* moduleDir);

// WeiyunApp started as its shell-menu process: checks the files its command
// line names, once; a blocked one ends the process. 0 when the command line
// names no existing file.
int WeiyunMenuShellCheck(const wchar_t* commandLine);

// The parts of StartDlp's decisions that depend only on their inputs.

// The side's switch "enable_imd1" of [general] in "wd.ini" in moduleDir;
// false when moduleDir is null or empty or the file does not turn it on.
bool DlpIniGateOn(const wchar_t* moduleDir);
// False when this is a child process the side stays out of (DlpChild of the
// ToolId's host row): its command line has the child switch and its parent
// is the same client's executable (parentIsClient); the switch alone makes
// no child. Sets IsFeishuUtility for Feishu's dialog utility command line.
bool PassesDlpChildGate(uint32_t toolId, const wchar_t* commandLine, bool parentIsClient);
// True when the process that started this one still runs, started before
// it, and runs the same executable file (the same full path, letter case
// aside); false when any of that cannot be read.
bool ParentRunsSameExecutable();
// The engine's number for a ToolId (DlpAppId of its host row), or 0.
uint32_t DlpAppIdFor(uint32_t toolId);
// True for the numbers that let the side start.
bool IsDlpStartingAppId(uint32_t appId);
// The client code for a host file name, or 0.
uint32_t DlpHostCodeFor(const wchar_t* fileName);
// True when ";NAME;" is one of the DLP hosts.
bool IsDlpHostToken(const char* token);
// Fills DlpHostName, DlpHostNameW, DlpHostToken from the host's path and
// DlpModuleDir from this module's path.
void SetDlpNames(const wchar_t* hostImagePath, const wchar_t* modulePath);
// The file and folder names that follow " menushell \"" in a command line,
// in order, empty parts left out (not yet checked for existence).
std::vector<std::wstring> MenuShellParts(const wchar_t* commandLine);
