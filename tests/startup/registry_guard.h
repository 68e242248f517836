// Sets HKLM values for one test and puts back what was there before.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace testutil {

class RegistryGuard {
 public:
  ~RegistryGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Restore(*it);
  }
  void SetDword(const wchar_t* key, const wchar_t* value, DWORD data) {
    Save(key, value);
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(h, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
    RegCloseKey(h);
  }
  void SetString(const wchar_t* key, const wchar_t* value, const wchar_t* text) {
    Save(key, value);
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }
  void Delete(const wchar_t* key, const wchar_t* value) {
    Save(key, value);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, value);
  }

 private:
  struct Saved {
    std::wstring key, value;
    bool existed;
    DWORD type;
    std::vector<BYTE> data;
  };
  void Save(const wchar_t* key, const wchar_t* value) {
    for (const Saved& s : saved_)
      if (s.key == key && s.value == value) return;
    Saved s{key, value, false, 0, {}};
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_ANY | RRF_NOEXPAND, &s.type, nullptr, &size) ==
        ERROR_SUCCESS) {
      s.data.resize(size);
      s.existed = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_ANY | RRF_NOEXPAND, &s.type,
                               s.data.data(), &size) == ERROR_SUCCESS;
    }
    saved_.push_back(s);
  }
  static void Restore(const Saved& s) {
    if (!s.existed) {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, s.key.c_str(), s.value.c_str());
      return;
    }
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, s.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
      return;
    RegSetValueExW(h, s.value.c_str(), 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
    RegCloseKey(h);
  }
  std::vector<Saved> saved_;
};

constexpr wchar_t kWarder[] = L"SOFTWARE\\VornSafe\\warder";
constexpr wchar_t kWarder32[] = L"SOFTWARE\\WOW6432Node\\VornSafe\\warder";
constexpr wchar_t kFileAction[] = L"SOFTWARE\\VornEDRSensor\\FileAction";

}  // namespace testutil
