// Helpers shared by the runtime tests: fixture paths, test certificates,
// scratch folders.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

// TOLMAR_BIN\runtime_fixtures\<kind>\<name>.dll; kind is unsigned, maker,
// dev, stranger or tampered.
std::wstring FixtureDll(const wchar_t* kind, const char* name);
// Hex thumbprint of a test certificate (maker, dev, stranger; sha1 or sha256).
std::wstring Thumbprint(const char* cert, const char* alg);
// Makes the maker (SHA-256) and development (SHA-1) test certificates the
// process's maker certificates.
void UseTestMakerCertificates();
// A fresh empty folder under the temp folder, unique to this call.
std::wstring NewScratchDir(const wchar_t* tag);
bool MakeDirs(const std::wstring& dir);
bool WriteText(const std::wstring& path, const std::wstring& text);
std::vector<uint8_t> ReadBytes(const std::wstring& path);
bool WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes);
// Copies a fixture DLL to dest (creating folders).
bool PlaceFixture(const wchar_t* kind, const char* name, const std::wstring& dest);
// Sets (value non-null) or deletes a REG_SZ value under HKLM.
void SetHklmString(const wchar_t* key, const wchar_t* name, const wchar_t* value);
