// Helpers for the tray channel tests: talking to an answer window as the
// tray does, and loading the test monitor module beside the test program.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "host/property_list.h"
#include "host/tray_ui.h"

inline std::wstring ExeDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.rfind(L'\\'));
}

// The test "warder64.dll" in the program's folder; `running` is what its
// IsTraystupidRealRunning answers.
inline std::wstring WarderPath() { return ExeDir() + L"\\warder64.dll"; }

inline void SetTrayRunning(int running) {
  HMODULE warder = GetModuleHandleW(WarderPath().c_str());
  if (!warder) warder = LoadLibraryW(WarderPath().c_str());
  auto set = reinterpret_cast<void(WINAPI*)(int)>(GetProcAddress(warder, "SetTrayRunningForTest"));
  if (set) set(running);
}

inline LRESULT SendCopyData(HWND window, DWORD dwData, const std::string& bytes) {
  COPYDATASTRUCT data{dwData, static_cast<DWORD>(bytes.size()), const_cast<char*>(bytes.data())};
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, 5000, &result);
  return static_cast<LRESULT>(result);
}

inline std::string AnswerBytes(uint64_t object, uint32_t userresp) {
  tag_PropertyList list;
  AddPropertyU64(list, "_obj_64", object);
  AddPropertyU32(list, "userresp", userresp);
  std::string bytes;
  SerializePropertyList(list, bytes);
  return bytes;
}

inline void PostProgress(HWND window, UINT message, uint64_t object) {
  PostMessageW(window, message, static_cast<WPARAM>(object >> 32), static_cast<LPARAM>(object & 0xFFFFFFFFu));
}

inline uint32_t FindU32(const tag_PropertyList& list, const char* key, uint32_t missing = 0xDEADBEEF) {
  uint32_t value = missing;
  FindItem(list, key, PT_UINT32, &value, sizeof(value));
  return value;
}
