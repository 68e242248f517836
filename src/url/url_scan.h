// Byte searches over a run of an address whose length is known, eight bytes
// at a time (and character searches over UTF-16 text, four at a time): a loop of a byte at a time over each address, several times per
// check, was most of a URL check's cost. Every read lies inside the run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace urlscan {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t Load(const char* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of each byte of word that is zero, and of no other.
inline uint64_t ZeroBytes(uint64_t word) { return ~(((word & kLows) + kLows) | word | kLows); }

inline uint64_t BytesEqual(uint64_t word, unsigned char c) { return ZeroBytes(word ^ (kOnes * c)); }

inline size_t FirstMarked(uint64_t marks) { return static_cast<size_t>(__builtin_ctzll(marks)) / 8; }

// The index of the first byte of text[0, length) that is a or b; length when none is.
inline size_t FindEither(const char* text, size_t length, char a, char b) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t word = Load(text + i);
    if (const uint64_t marks = BytesEqual(word, static_cast<unsigned char>(a)) |
                               BytesEqual(word, static_cast<unsigned char>(b)))
      return i + FirstMarked(marks);
  }
  for (; i < length; ++i)
    if (text[i] == a || text[i] == b) return i;
  return length;
}

inline size_t FindByte(const char* text, size_t length, char c) { return FindEither(text, length, c, c); }

// Every byte of text[0, length) is 1 to 127.
inline bool AllAscii(const char* text, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t word = Load(text + i);
    if ((word & kHighs) || ZeroBytes(word)) return false;
  }
  for (; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) < 1 || static_cast<unsigned char>(text[i]) > 127) return false;
  return true;
}

// The same for UTF-16 text, four characters at a time.
constexpr uint64_t kWideOnes = 0x0001000100010001ull;
constexpr uint64_t kWideLows = 0x7FFF7FFF7FFF7FFFull;
constexpr uint64_t kWideAboveAscii = 0xFF80FF80FF80FF80ull;

inline uint64_t LoadWide(const wchar_t* at) {
  static_assert(sizeof(wchar_t) == 2, "UTF-16 characters");
  uint64_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of each character of word that is zero, and of no other.
inline uint64_t ZeroChars(uint64_t word) { return ~(((word & kWideLows) + kWideLows) | word | kWideLows); }

inline uint64_t CharsEqual(uint64_t word, wchar_t c) { return ZeroChars(word ^ (kWideOnes * uint16_t(c))); }

// The index of the first character of text[0, length) that is a or b; length when none is.
inline size_t FindEitherWide(const wchar_t* text, size_t length, wchar_t a, wchar_t b) {
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const uint64_t word = LoadWide(text + i);
    if (const uint64_t marks = CharsEqual(word, a) | CharsEqual(word, b))
      return i + static_cast<size_t>(__builtin_ctzll(marks)) / 16;
  }
  for (; i < length; ++i)
    if (text[i] == a || text[i] == b) return i;
  return length;
}

// Every character of text[0, length) is 1 to 127.
inline bool AllAsciiWide(const wchar_t* text, size_t length) {
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const uint64_t word = LoadWide(text + i);
    if ((word & kWideAboveAscii) || ZeroChars(word)) return false;
  }
  for (; i < length; ++i)
    if (text[i] == 0 || text[i] > 127) return false;
  return true;
}

}  // namespace urlscan
