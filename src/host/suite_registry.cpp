#include "host/suite_registry.h"

#include <shlwapi.h>

DWORD ReadSuiteDword(const wchar_t* key, const wchar_t* value, DWORD defaultValue) {
  DWORD data = defaultValue;
  DWORD type = 0;
  DWORD size = sizeof(data);
  if (SHGetValueW(HKEY_LOCAL_MACHINE, key, value, &type, &data, &size) != ERROR_SUCCESS) return defaultValue;
  // A value of another type or size says nothing about the switch.
  if (type != REG_DWORD || size != sizeof(data)) return defaultValue;
  return data;
}
