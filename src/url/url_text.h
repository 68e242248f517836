// Conversions between the 8-bit and the UTF-16 forms of an address.
#pragma once
#include <windows.h>
#include <string>

// The text in UTF-16; empty when it cannot be converted.
inline std::wstring MultiToWide(UINT codePage, const char* text) {
  if (!text || !*text) return std::wstring();
  int n = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(codePage, 0, text, -1, &out[0], n) != n) return std::wstring();
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The text in the code page; empty when it cannot be converted.
inline std::string WideToMulti(UINT codePage, const wchar_t* text) {
  if (!text || !*text) return std::string();
  int n = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(codePage, 0, text, -1, &out[0], n, nullptr, nullptr) != n) return std::string();
  out.resize(static_cast<size_t>(n - 1));
  return out;
}
