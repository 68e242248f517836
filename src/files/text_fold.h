// Small text helpers for the rules that run inside hooked file calls, where
// a call into the C library or shlwapi per character would be too slow.
#pragma once
#include <windows.h>

#include <cstddef>

// Upper case of an ASCII letter, every other character unchanged (what the
// C library's case functions do in the "C" locale).
inline wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// Upper case for case-insensitive path comparison: ASCII directly, other
// characters through the system's case table.
inline wchar_t FoldCase(wchar_t c) {
  if (c < 0x80) return AsciiUpper(c);
  return static_cast<wchar_t>(reinterpret_cast<UINT_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(c)))));
}

// Length of s, counting at most `limit` characters.
inline size_t BoundedLength(const wchar_t* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

inline size_t TextLength(const wchar_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The first n characters of a and b are equal ignoring ASCII case.
inline bool EqualAsciiNoCase(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// a (length n) ends with suffix (length m), ignoring ASCII case.
inline bool EndsWithAsciiNoCase(const wchar_t* a, size_t n, const wchar_t* suffix, size_t m) {
  return m <= n && EqualAsciiNoCase(a + n - m, suffix, m);
}

// True when folded text (length n) contains folded part (length m > 0).
inline bool ContainsFolded(const wchar_t* text, size_t n, const wchar_t* part, size_t m) {
  if (m == 0 || m > n) return false;
  const wchar_t first = part[0];
  for (size_t i = 0; i + m <= n; ++i) {
    if (text[i] != first) continue;
    size_t k = 1;
    while (k < m && text[i + k] == part[k]) ++k;
    if (k == m) return true;
  }
  return false;
}
