#include "files/text_fold.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

// The system's upper case of every character, by 256-character page. Most
// pages map every character to itself and need no storage; the pages that
// have case (Latin, Greek, Cyrillic, fullwidth and a few more) are copied.
// The table is filled from CharUpperBuffW, one page per call, so it answers
// exactly what the system answers on this machine.
constexpr size_t kPageChars = 256;
constexpr size_t kStoredPages = 48;
constexpr uint8_t kSelfPage = 0;        // every character is its own upper case
constexpr uint8_t kSystemPage = 0xFF;   // more cased pages than stored: ask the system

struct tag_PageRun {
  wchar_t First = 0;  // first character
  wchar_t Span = 0;   // characters after the first; First == Span == 0: none
};

struct tag_FoldTable {
  uint8_t PageOf[256];  // kSelfPage, kSystemPage or 1 + index into Pages
  wchar_t Pages[kStoredPages][kPageChars];
  // The two longest runs of pages above ASCII's whose every character is its
  // own upper case (on the usual systems: the CJK and Hangul blocks), which
  // the folding loop tests eight characters at a time.
  tag_PageRun SelfRuns[2];
};

tag_FoldTable g_FoldTable;
volatile LONG g_FoldTableState = 0;  // 0 empty, 1 being filled, 2 ready

void FillFoldTable(tag_FoldTable& table) {
  size_t stored = 0;
  for (size_t page = 0; page < 256; ++page) {
    // One page holds either high or low surrogates, never both, so no pair
    // forms inside a call: each character is cased on its own, as CharUpperW
    // cases one character.
    wchar_t chars[kPageChars];
    for (size_t i = 0; i < kPageChars; ++i) chars[i] = static_cast<wchar_t>(page << 8 | i);
    CharUpperBuffW(chars, kPageChars);
    bool self = true;
    for (size_t i = 0; i < kPageChars && self; ++i) self = chars[i] == static_cast<wchar_t>(page << 8 | i);
    if (self) {
      table.PageOf[page] = kSelfPage;
    } else if (stored < kStoredPages) {
      for (size_t i = 0; i < kPageChars; ++i) table.Pages[stored][i] = chars[i];
      table.PageOf[page] = static_cast<uint8_t>(++stored);
    } else {
      table.PageOf[page] = kSystemPage;
    }
  }
  size_t runs[2][2] = {};  // first page and page count of the two longest
  for (size_t page = 1; page < 256;) {
    size_t end = page;
    while (end < 256 && table.PageOf[end] == kSelfPage) ++end;
    const size_t count = end - page;
    if (count > runs[1][1]) {
      runs[1][0] = page;
      runs[1][1] = count;
      if (runs[1][1] > runs[0][1]) std::swap(runs[0], runs[1]);
    }
    page = end > page ? end : page + 1;
  }
  for (size_t r = 0; r < 2; ++r)
    if (runs[r][1]) {
      table.SelfRuns[r].First = static_cast<wchar_t>(runs[r][0] << 8);
      table.SelfRuns[r].Span = static_cast<wchar_t>((runs[r][1] << 8) - 1);
    }
}

// The table once it is ready; null while it is not (the first caller fills
// it, callers that meet it half-filled ask the system meanwhile: no thread
// waits for another). Filling keeps the thread's last-error value.
const tag_FoldTable* ReadyFoldTable() {
  if (g_FoldTableState == 2) return &g_FoldTable;
  if (InterlockedCompareExchange(&g_FoldTableState, 1, 0) != 0) return g_FoldTableState == 2 ? &g_FoldTable : nullptr;
  const DWORD lastError = GetLastError();
  FillFoldTable(g_FoldTable);
  SetLastError(lastError);
  InterlockedExchange(&g_FoldTableState, 2);
  return &g_FoldTable;
}

inline wchar_t FoldWith(const tag_FoldTable* table, wchar_t c) {
  if (c < 0x80) return AsciiUpper(c);
  if (!table) return SystemUpper(c);
  const uint8_t page = table->PageOf[c >> 8];
  if (page == kSelfPage) return c;
  if (page == kSystemPage) return SystemUpper(c);
  return table->Pages[page - 1][c & 0xFF];
}

}  // namespace

wchar_t FoldNonAscii(wchar_t c) { return FoldWith(ReadyFoldTable(), c); }

namespace {

// Lanes of v that lie in the run: (v - First) <= Span, unsigned.
inline __m128i InRun(__m128i v, const tag_PageRun& run) {
  const __m128i offset = _mm_sub_epi16(v, _mm_set1_epi16(static_cast<short>(run.First)));
  return _mm_cmpeq_epi16(_mm_subs_epu16(offset, _mm_set1_epi16(static_cast<short>(run.Span))), _mm_setzero_si128());
}

}  // namespace

bool FoldText(const wchar_t* text, size_t n, wchar_t* folded) {
  const tag_FoldTable* table = g_FoldTableState == 2 ? &g_FoldTable : nullptr;
  const tag_PageRun* runs = table ? table->SelfRuns : nullptr;
  bool differs = false;
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  const __m128i beforeA = _mm_set1_epi16(L'a' - 1), afterZ = _mm_set1_epi16(L'z' + 1);
  const __m128i caseBit = _mm_set1_epi16(0x20);
  size_t i = 0;
  while (i < n) {
    // Eight characters at a time while each is ASCII or in a run of
    // characters without case; the ASCII upper case then is the folding.
    if (i + 8 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      __m128i plain = _mm_cmpeq_epi16(_mm_and_si128(v, high), zero);
      if (runs) plain = _mm_or_si128(plain, _mm_or_si128(InRun(v, runs[0]), InRun(v, runs[1])));
      if (_mm_movemask_epi8(plain) == 0xFFFF) {
        // Signed comparisons: characters from 0x8000 on are below 'a'.
        const __m128i lower = _mm_and_si128(_mm_cmpgt_epi16(v, beforeA), _mm_cmplt_epi16(v, afterZ));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(folded + i), _mm_sub_epi16(v, _mm_and_si128(lower, caseBit)));
        i += 8;
        continue;
      }
    }
    const wchar_t c = text[i];
    if (c >= 0x80 && !table) {
      table = ReadyFoldTable();
      runs = table ? table->SelfRuns : nullptr;
    }
    const wchar_t f = FoldWith(table, c);
    differs = differs || f != AsciiUpper(c);
    folded[i++] = f;
  }
  return differs;
}

size_t TextLength(const wchar_t* s) {
  bool found;
  return LengthAndFind(s, 0, &found);
}

size_t LengthAndFind(const wchar_t* s, wchar_t c, bool* found) {
  *found = false;
  size_t i = 0;
  // Up to the first 16-byte boundary one by one; from there whole aligned
  // blocks, which never reach into the next page (a character's address is
  // even, so a boundary is reached).
  if (reinterpret_cast<uintptr_t>(s) & 1) {
    // Text at an odd address (a host may hand one over): each character is
    // copied out, since a wchar_t there cannot be read as one.
    for (;; ++i) {
      wchar_t unit;
      memcpy(&unit, reinterpret_cast<const char*>(s) + 2 * i, sizeof unit);
      if (!unit) return i;
      *found = *found || unit == c;
    }
  }
  for (; reinterpret_cast<uintptr_t>(s + i) & 15; ++i) {
    if (!s[i]) return i;
    *found = *found || s[i] == c;
  }
  const __m128i zero = _mm_setzero_si128(), wanted = _mm_set1_epi16(static_cast<short>(c));
  for (;; i += 8) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(s + i));
    const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
    const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, wanted)));
    if (ends) {
      const unsigned end = static_cast<unsigned>(__builtin_ctz(ends));
      if (hits & ((1u << end) - 1)) *found = true;
      return i + end / 2;
    }
    if (hits) *found = true;
  }
}

bool ContainsFolded(const wchar_t* text, size_t n, const wchar_t* part, size_t m) {
  if (m == 0 || m > n) return false;
  // Candidates are the positions whose first and last characters both fit,
  // eight positions at a time; only those are compared in full.
  const __m128i first = _mm_set1_epi16(static_cast<short>(part[0]));
  const __m128i last = _mm_set1_epi16(static_cast<short>(part[m - 1]));
  size_t i = 0;
  for (; i + m + 7 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, last))));
    while (mask) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      const wchar_t* at = text + i + bit / 2;
      size_t k = 1;
      while (k + 1 < m && at[k] == part[k]) ++k;
      if (k + 1 >= m) return true;
      mask &= ~(3u << bit);
    }
  }
  for (; i + m <= n; ++i) {
    if (text[i] != part[0]) continue;
    size_t k = 1;
    while (k < m && text[i + k] == part[k]) ++k;
    if (k == m) return true;
  }
  return false;
}
