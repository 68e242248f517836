// The suite's DWORD switches under HKEY_LOCAL_MACHINE.
#pragma once
#include <windows.h>

// Reads a DWORD with SHGetValueW into a buffer that holds the default
// beforehand, so a missing or unreadable value yields the default.
DWORD ReadSuiteDword(const wchar_t* key, const wchar_t* value, DWORD defaultValue);

constexpr const wchar_t kWarderKey[] = L"SOFTWARE\\VornSafe\\warder";
constexpr const wchar_t kWarderKey32[] = L"SOFTWARE\\WOW6432Node\\VornSafe\\warder";
constexpr const wchar_t kFileActionKey[] = L"SOFTWARE\\VornEDRSensor\\FileAction";
