// Sets registry values (HKLM unless told otherwise) for one test and puts
// back what was there before.
#pragma once
#include <windows.h>

#include "host/suite_registry.h"

#include <string>
#include <vector>

namespace testutil {

class RegistryGuard {
 public:
  explicit RegistryGuard(HKEY root = HKEY_LOCAL_MACHINE) : root_(root) {}
  ~RegistryGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Restore(*it);
  }
  void SetDword(const wchar_t* key, const wchar_t* value, DWORD data) {
    Save(key, value);
    HKEY h = nullptr;
    if (RegCreateKeyExW(root_, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(h, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
    RegCloseKey(h);
  }
  void SetString(const wchar_t* key, const wchar_t* value, const wchar_t* text) {
    Save(key, value);
    HKEY h = nullptr;
    if (RegCreateKeyExW(root_, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
      return;
    RegSetValueExW(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
  }
  void Delete(const wchar_t* key, const wchar_t* value) {
    Save(key, value);
    RegDeleteKeyValueW(root_, key, value);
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
    if (RegGetValueW(root_, key, value, RRF_RT_ANY | RRF_NOEXPAND, &s.type, nullptr, &size) ==
        ERROR_SUCCESS) {
      s.data.resize(size);
      s.existed = RegGetValueW(root_, key, value, RRF_RT_ANY | RRF_NOEXPAND, &s.type,
                               s.data.data(), &size) == ERROR_SUCCESS;
    }
    saved_.push_back(s);
  }
  void Restore(const Saved& s) const {
    if (!s.existed) {
      RegDeleteKeyValueW(root_, s.key.c_str(), s.value.c_str());
      return;
    }
    HKEY h = nullptr;
    if (RegCreateKeyExW(root_, s.key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
      return;
    RegSetValueExW(h, s.value.c_str(), 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
    RegCloseKey(h);
  }
  HKEY root_;
  std::vector<Saved> saved_;
};

// The suite's keys, as the module names them.
constexpr const wchar_t* kWarder = kWarderKey;
constexpr const wchar_t* kWarder32 = kWarderKey32;
constexpr const wchar_t* kFileAction = kFileActionKey;

}  // namespace testutil
