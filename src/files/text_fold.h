// Small text helpers for the rules that run inside hooked file calls, where
// a call into the C library, shlwapi or user32 per character would be too
// slow.
#pragma once
#include <windows.h>

#include <cstddef>

// Upper case of an ASCII letter, every other character unchanged (what the
// C library's case functions do in the "C" locale).
inline wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

// The system's upper case of one character (CharUpperW).
inline wchar_t SystemUpper(wchar_t c) {
  return static_cast<wchar_t>(reinterpret_cast<UINT_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<UINT_PTR>(c)))));
}

// Upper case for case-insensitive path comparison, as the system's CharUpperW
// gives it: ASCII directly, other characters from a table filled once from
// the system's own answers (while it is being filled, from the system).
wchar_t FoldNonAscii(wchar_t c);
inline wchar_t FoldCase(wchar_t c) { return c < 0x80 ? AsciiUpper(c) : FoldNonAscii(c); }

// Writes FoldCase of the n characters of text into folded; true when that
// differs from their ASCII upper case (AsciiUpper) somewhere, so false means
// folded is also the ASCII upper case of the text.
bool FoldText(const wchar_t* text, size_t n, wchar_t* folded);

// Length of s, counting at most `limit` characters.
inline size_t BoundedLength(const wchar_t* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

// Length of s (eight characters at a time).
size_t TextLength(const wchar_t* s);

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

// Length of s; *found tells whether the character c occurs in it.
size_t LengthAndFind(const wchar_t* s, wchar_t c, bool* found);

// True when folded text (length n) contains folded part (length m > 0).
bool ContainsFolded(const wchar_t* text, size_t n, const wchar_t* part, size_t m);
