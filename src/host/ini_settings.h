// The module's own INI file "wd.ini" and its [general] switches.
#pragma once
#include <windows.h>
#include <cstdint>

// The five [general] switches; 1 (on) until the file says otherwise.
struct tag_IniSwitches {
  uint32_t HookHxOutlook = 1;      // "enable_hook_hxoutlook"
  uint32_t HookExplorerDrag = 1;   // "enable_hook_explorer_dragdrop"
  uint32_t HookOutlookX64 = 1;     // "enable_hook_outlookx64"
  uint32_t HookWhatsApp = 1;       // "enable_hook_whatsapp"
  uint32_t WeChatWindowHook = 1;   // "enable_wxul"
};

// The process-wide switches (read by the hook groups).
extern tag_IniSwitches g_IniSwitches;

// moduleDir (cut to 260 characters) with "wd.ini" appended; false when
// moduleDir is null or empty or the result does not fit.
bool BuildWdIniPath(const wchar_t* moduleDir, wchar_t (&out)[MAX_PATH + 1]);

// Reads [general] of the INI file at iniPath into switches. 0 only when the
// section needs a buffer of 32767 characters or more (switches unchanged).
BOOL ReadGeneralSection(const wchar_t* iniPath, tag_IniSwitches& switches);
// Applies a section as GetPrivateProfileSectionW returns it (entries ended
// by a zero, the list by an empty entry); at most `length` characters read.
void ApplyGeneralEntries(const wchar_t* section, size_t length, tag_IniSwitches& switches);
// The module's [general] from "wd.ini" beside the module, into g_IniSwitches.
BOOL ReadIniSettings();
