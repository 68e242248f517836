#include "host/ini_settings.h"

#include <shlwapi.h>
#include <cwchar>
#include <new>

#include "host/global_info.h"

tag_IniSwitches g_IniSwitches;

namespace {

constexpr wchar_t kIniFileName[] = L"wd.ini";
constexpr DWORD kFirstSectionBuffer = 1024;
constexpr DWORD kMaxSectionBuffer = 32767;

struct tag_SwitchKey {
  const wchar_t* Key;
  uint32_t tag_IniSwitches::*Switch;
};
const tag_SwitchKey kSwitchKeys[] = {
    {L"enable_hook_hxoutlook", &tag_IniSwitches::HookHxOutlook},
    {L"enable_hook_explorer_dragdrop", &tag_IniSwitches::HookExplorerDrag},
    {L"enable_hook_outlookx64", &tag_IniSwitches::HookOutlookX64},
    {L"enable_hook_whatsapp", &tag_IniSwitches::HookWhatsApp},
    {L"enable_wxul", &tag_IniSwitches::WeChatWindowHook},
};

// One "key=value" entry; key is the text before the equals sign.
void ApplyEntry(wchar_t* entry, tag_IniSwitches& switches) {
  wchar_t* equals = wcschr(entry, L'=');
  if (!equals || equals == entry) return;
  if (entry[0] != L'e' && entry[0] != L'E') return;
  *equals = 0;
  const wchar_t* value = equals + 1;
  for (const tag_SwitchKey& sk : kSwitchKeys) {
    if (_wcsicmp(entry, sk.Key) != 0) continue;
    switches.*sk.Switch = wcstol(value, nullptr, 10) != 0 ? 1 : 0;
    break;
  }
  *equals = L'=';
}

}  // namespace

bool BuildWdIniPath(const wchar_t* moduleDir, wchar_t (&out)[MAX_PATH + 1]) {
  out[0] = 0;
  // Without a folder the name alone would make the profile functions look
  // in the Windows folder.
  if (!moduleDir || !moduleDir[0]) return false;
  wcsncpy(out, moduleDir, MAX_PATH);
  out[MAX_PATH] = 0;
  if (!PathAppendW(out, kIniFileName)) {
    out[0] = 0;
    return false;
  }
  return true;
}

void ApplyGeneralEntries(const wchar_t* section, size_t length, tag_IniSwitches& switches) {
  if (!section) return;
  // Work on a copy so that the walk never runs past `length` characters.
  wchar_t* copy = new (std::nothrow) wchar_t[length + 2];
  if (!copy) return;
  wmemcpy(copy, section, length);
  copy[length] = copy[length + 1] = 0;
  for (wchar_t* entry = copy; *entry; entry += wcslen(entry) + 1) ApplyEntry(entry, switches);
  delete[] copy;
}

BOOL ReadGeneralSection(const wchar_t* iniPath, tag_IniSwitches& switches) {
  DWORD size = kFirstSectionBuffer;
  for (;;) {
    wchar_t* buffer = new (std::nothrow) wchar_t[size];
    if (!buffer) return TRUE;
    DWORD length = GetPrivateProfileSectionW(L"general", buffer, size, iniPath);
    if (length < size - 2) {
      ApplyGeneralEntries(buffer, length, switches);
      delete[] buffer;
      return TRUE;
    }
    delete[] buffer;
    if (size >= kMaxSectionBuffer) return FALSE;
    size = size * 2 > kMaxSectionBuffer ? kMaxSectionBuffer : size * 2;
  }
}

BOOL ReadIniSettings() {
  wchar_t iniPath[MAX_PATH + 1];
  if (!BuildWdIniPath(CGlobalInfo::Get().ModuleDir, iniPath)) return TRUE;
  return ReadGeneralSection(iniPath, g_IniSwitches);
}
