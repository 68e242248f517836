#include "url/im_url.h"

#include "hook/framework/no_throw.h"
#include "host/suite_registry.h"
#include "url/url_scan.h"

#include <emmintrin.h>
#include <shlwapi.h>

#include <cstring>

namespace {

// The messaging vendor's own domains, searched in this order.
struct VendorDomain {
  const char* Name;
  size_t Length;
};
const VendorDomain kVendorHosts[4] = {{"qq.com", 6}, {"tencent.com", 11}, {"qpic.cn", 7}, {"gtimg.cn", 8}};

// Query parameters that carry credentials, searched in this order.
const char* const kCredentialNames[7] = {"pass=", "password=", "pw=", "key=", "token=", "user=", "username="};

struct tag_UrlPrefixRule {
  const char* prefix;
  size_t minLength;  // the whole text must be at least this long
};

const tag_UrlPrefixRule kUrlPrefixes[3] = {{"http://", 8}, {"https://", 9}, {"www.", 5}};

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The prefixes are ASCII: ASCII folding is what _strnicmp does to them in the
// "C" locale, without a library call per test.
inline bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (AsciiLower(*text) != AsciiLower(*prefix)) return false;
  return true;
}

bool HasHttpScheme(const char* url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

void PrefixHttp(std::string& url) {
  if (!HasHttpScheme(url.c_str())) url.insert(0, "http://");
}

constexpr size_t kNoRootSlash = ~size_t(0);

// Where AddRootSlash puts its "/": before the first '?' or '#' when the
// last '/' before it is one of the first eight characters (the scheme's);
// else kNoRootSlash.
size_t RootSlashAt(const char* url, size_t length) {
  const size_t p = urlscan::FindEither(url, length, '?', '#');
  if (p == length) return kNoRootSlash;
  for (size_t i = p; i-- > 0;)
    if (url[i] == '/') return i > 7 ? kNoRootSlash : p;
  return kNoRootSlash;
}

// A run of a text, not terminated: 8-bit, or UTF-16 of ASCII characters
// alone (whose 8-bit form in every code page is their low bytes).
template <class CharT>
struct tag_TextSpan {
  const CharT* Begin;
  size_t Length;
};

// The first c in [from, end), or end.
inline const char* FindChar(const char* from, const char* end, char c) {
  return from + urlscan::FindByte(from, size_t(end - from), c);
}

inline const wchar_t* FindChar(const wchar_t* from, const wchar_t* end, wchar_t c) {
  return from + urlscan::FindEitherWide(from, size_t(end - from), c, c);
}

// The first quote in [from, end), or null.
template <class CharT>
inline const CharT* FindQuote(const CharT* from, const CharT* end) {
  const CharT* quote = FindChar(from, end, CharT('"'));
  return quote < end ? quote : nullptr;
}

// The characters between the token's first two quotes, when at least one
// lies there; else the token.
template <class CharT>
inline tag_TextSpan<CharT> UnquotedSpan(const CharT* begin, const CharT* end) {
  const CharT* first = FindQuote(begin, end);
  if (!first) return {begin, size_t(end - begin)};
  const CharT* second = FindQuote(first + 1, end);
  if (!second || second == first + 1) return {begin, size_t(end - begin)};
  return {first + 1, size_t(second - first - 1)};
}

// Calls visit(span) for each space-separated token of [text, end) (a text
// without a zero), unquoted, in order, until it returns false.
template <class CharT, class Visit>
void ForEachCommandToken(const CharT* text, const CharT* end, Visit visit) {
  const CharT* p = text;
  while (p < end) {
    while (p < end && *p == ' ') ++p;
    const CharT* start = p;
    p = FindChar(p, end, CharT(' '));
    if (p > start && !visit(UnquotedSpan(start, p))) return;
  }
}

template <class CharT>
inline bool SpanStartsWithNoCase(const tag_TextSpan<CharT>& span, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i == span.Length || AsciiLower(static_cast<char>(span.Begin[i])) != AsciiLower(prefix[i])) return false;
  return true;
}

template <class CharT>
inline bool SpanLooksLikeUrl(const tag_TextSpan<CharT>& span) {
  const char first = span.Length ? AsciiLower(static_cast<char>(span.Begin[0])) : '\0';
  for (const tag_UrlPrefixRule& rule : kUrlPrefixes)
    if (first == rule.prefix[0] && SpanStartsWithNoCase(span, rule.prefix)) return span.Length >= rule.minLength;
  return false;
}

// The address among the text's tokens (the only one, or the first that
// looks like an address); false when there is none.
template <class CharT>
bool PickUrlSpan(const CharT* text, const CharT* end, tag_TextSpan<CharT>& url) {
  size_t count = 0;
  tag_TextSpan<CharT> first = {}, found = {};
  ForEachCommandToken(text, end, [&](const tag_TextSpan<CharT>& token) {
    if (count++ == 0) first = token;
    if (!found.Begin && SpanLooksLikeUrl(token)) found = token;
    return !found.Begin || count < 2;  // past the second token only the first address counts
  });
  url = count == 1 ? first : found;
  return url.Begin != nullptr;
}

inline void CopySpanText(char* out, const char* from, size_t n) { memcpy(out, from, n); }

// The low bytes of ASCII characters, eight at a time.
inline void CopySpanText(char* out, const wchar_t* from, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(chars, chars));
  }
  for (; i < n; ++i) out[i] = static_cast<char>(from[i]);
}

// The address, with "http://" when it has no scheme, cut to fit `out`; its
// length.
template <class CharT>
size_t WriteUrlSpan(const tag_TextSpan<CharT>& url, char (&out)[kImUrlBufferSize]) {
  size_t at = 0;
  if (!SpanStartsWithNoCase(url, "http://") && !SpanStartsWithNoCase(url, "https://")) {
    memcpy(out, "http://", 7);
    at = 7;
  }
  const size_t n = url.Length < kImUrlBufferSize - 1 - at ? url.Length : kImUrlBufferSize - 1 - at;
  CopySpanText(out + at, url.Begin, n);
  out[at + n] = '\0';
  return at + n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decoding pass. Returns false on a malformed escape; *decoded tells
// whether any escape was replaced.
bool DecodePass(char* text, bool* decoded) {
  size_t r = 0, w = 0;
  *decoded = false;
  while (text[r]) {
    if (text[r] != '%') {
      text[w++] = text[r++];
      continue;
    }
    char c1 = text[r + 1];
    if (c1 == '%') {
      text[w++] = '%';
      r += 2;
      *decoded = true;
      continue;
    }
    int hi = HexValue(c1);  // c1 == 0 (text ends) is not a digit
    if (hi < 0) return false;
    int lo = HexValue(text[r + 2]);
    if (lo < 0) return false;
    text[w++] = static_cast<char>(hi * 16 + lo);
    r += 3;
    *decoded = true;
  }
  text[w] = '\0';
  return true;
}

// The ANSI form of a wide argument; empty when the conversion fails.
std::string ToThreadAnsi(const wchar_t* text) {
  size_t room = (wcslen(text) + 1) * 2;
  if (room > 0x7FFFFFFF) return std::string();
  std::string out(room, '\0');
  int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, &out[0], static_cast<int>(room), nullptr, nullptr);
  if (n <= 0) return std::string();
  out.resize(strlen(out.c_str()));
  return out;
}

// Arguments up to this many characters are converted on the stack.
constexpr size_t kStackArgumentChars = 1023;

// The ANSI form of a short argument in `out` (empty when the conversion
// fails); false when the argument is too long for it. Every ANSI code page
// a thread can have keeps ASCII as it is, so a text of ASCII alone is copied
// without asking the system.
bool ToThreadAnsiOnStack(const wchar_t* text, char (&out)[(kStackArgumentChars + 1) * 2]) {
  // One pass: the copy of every character's low byte, and whether all were ASCII.
  size_t length = 0;
  wchar_t high = 0;
  for (; text[length]; ++length) {
    if (length == kStackArgumentChars) return false;
    high |= text[length];
    out[length] = static_cast<char>(text[length]);
  }
  out[length] = '\0';
  if (high < 0x80) return true;
  const int room = static_cast<int>((length + 1) * 2);
  if (WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, out, room, nullptr, nullptr) <= 0) out[0] = '\0';
  return true;
}

// The address in [text, end) (8-bit, or UTF-16 of ASCII alone; no zero),
// cut and percent-decoded (left undecoded when decoding fails), in `out`;
// false (out empty) when it has none. *length: the address's length up to
// its first zero.
template <class CharT>
BOOL ExtractFromText(const CharT* text, const CharT* end, char (&out)[kImUrlBufferSize], size_t* length) {
  tag_TextSpan<CharT> url;
  if (!PickUrlSpan(text, end, url)) return FALSE;
  *length = WriteUrlSpan(url, out);
  // Without an escape in what was written decoding changes nothing.
  if (urlscan::FindByte(out, *length, '%') == *length) return TRUE;
  if (PercentDecodeInPlace(out))
    *length = strlen(out);  // "%00" ends it early
  else
    WriteUrlSpan(url, out);
  return TRUE;
}

BOOL ExtractFromAnsi(const char* text, char (&out)[kImUrlBufferSize]) {
  size_t length = 0;
  return ExtractFromText(text, text + strlen(text), out, &length);
}

// equal(at, domain): the host from `at` to its end is the domain's name.
template <class Equal>
bool HostMatchesDomain(const char* host, size_t hostLen, const VendorDomain& domain, Equal equal) {
  if (equal(host, domain)) return true;
  if (hostLen < domain.Length + 2) return false;
  const char* tail = host + hostLen - domain.Length;
  return tail[-1] == '.' && equal(tail, domain);
}

// Case-sensitive, without a library call.
inline bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// Letters, digits, '.' and '-', by table.
struct PlainHostChars {
  bool Plain[256] = {};
  constexpr PlainHostChars() {
    for (int c = 0; c < 256; ++c)
      Plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  }
};
constexpr PlainHostChars kPlainHostChars;

inline bool IsPlainHostChar(char c) { return kPlainHostChars.Plain[static_cast<unsigned char>(c)]; }

// n characters equal ignoring the case of ASCII letters. Over letters,
// digits, '.' and '-' alone this is what the locale's comparison
// (lstrcmpiA) answers.
inline bool AsciiEqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Where the host buffer of the system's parser has room for a plain host too.
constexpr size_t kHostRoom = 100;

// The host of an address in the plain form, read without the system's URL
// parser: "http://" or "https://" (lower case), then letters, digits, '.'
// and '-' up to a '/' or the end, short enough for the parser's
// 100-character buffer (none when nothing follows the scheme). False for
// any other form (user names, ports, escapes, other characters), which the
// parser reads. *host: where it starts in url; *length: its length.
bool PlainUrlHost(const char* url, const char** host, size_t* length) {
  const char* p = url;
  if (StartsWith(p, "http://"))
    p += 7;
  else if (StartsWith(p, "https://"))
    p += 8;
  else
    return false;
  // Nothing after the scheme (an empty address, prefixed): no host.
  *host = p;
  *length = 0;
  if (*p == '\0') return true;
  size_t n = 0;
  for (; IsPlainHostChar(p[n]); ++n)
    if (n + 1 >= kHostRoom) return false;
  if (n == 0 || (p[n] != '/' && p[n] != '\0')) return false;
  *length = n;
  return true;
}

// Removes every credential parameter called `name` from the query.
void RemoveParameter(std::string& query, const char* name) {
  size_t pos = 0;
  for (;;) {
    size_t i = query.find(name, pos);
    if (i == std::string::npos) return;
    if (i == 0) {
      size_t amp = query.find('&', 1);
      query = amp == std::string::npos ? std::string() : query.substr(amp + 1);
    } else if (query[i - 1] == '&') {
      size_t amp = query.find('&', i + 1);
      query = query.substr(0, i - 1) + (amp == std::string::npos ? std::string() : query.substr(amp));
    } else {
      pos = i + 1;  // part of another parameter's name or value
    }
  }
}

}  // namespace

bool LooksLikeUrl(const char* text) { return text && SpanLooksLikeUrl(tag_TextSpan<char>{text, strlen(text)}); }

std::vector<std::string> SplitCommandTokens(const char* text) {
  std::vector<std::string> tokens;
  if (!text) return tokens;
  ForEachCommandToken(text, text + strlen(text), [&](const tag_TextSpan<char>& token) {
    tokens.emplace_back(token.Begin, token.Length);
    return true;
  });
  return tokens;
}

bool PickUrlToken(const std::vector<std::string>& tokens, std::string& url) {
  url.clear();
  if (tokens.size() == 1) {
    url = tokens[0];
  } else {
    for (const std::string& token : tokens) {
      if (LooksLikeUrl(token.c_str())) {
        url = token;
        break;
      }
    }
    if (url.empty()) return false;
  }
  PrefixHttp(url);
  return true;
}

BOOL ExtractImUrl(const wchar_t* argument, char out[kImUrlBufferSize]) {
  out[0] = '\0';
  if (!argument) return FALSE;
  char (&address)[kImUrlBufferSize] = *reinterpret_cast<char(*)[kImUrlBufferSize]>(out);
  // A short argument allocates nothing; a long one's ANSI form is on the
  // heap, and out of memory it has no address.
  char ansi[(kStackArgumentChars + 1) * 2];
  if (ToThreadAnsiOnStack(argument, ansi)) return ExtractFromAnsi(ansi, address);
  return NoThrow<BOOL>(FALSE, [&] { return ExtractFromAnsi(ToThreadAnsi(argument).c_str(), address); });
}

BOOL ExtractImUrl(const wchar_t* argument, size_t length, char out[kImUrlBufferSize], size_t* outLength) {
  *outLength = 0;
  out[0] = '\0';
  if (!argument) return FALSE;
  char (&address)[kImUrlBufferSize] = *reinterpret_cast<char(*)[kImUrlBufferSize]>(out);
  // ASCII alone is its own 8-bit form: the tokens are read in place and
  // only the address is narrowed.
  if (urlscan::AllAsciiWide(argument, length)) return ExtractFromText(argument, argument + length, address, outLength);
  if (!ExtractImUrl(argument, out)) return FALSE;
  *outLength = strlen(out);
  return TRUE;
}

BOOL PercentDecodeInPlace(char* text) {
  if (!text) return FALSE;
  // Text before the first '%' stays as it is in every pass.
  while (*text && *text != '%') ++text;
  if (!*text) return TRUE;
  bool decoded = true;
  while (decoded)
    if (!DecodePass(text, &decoded)) return FALSE;
  return TRUE;
}

void NormalizeImUrl(std::string& url) {
  PrefixHttp(url);
  AddRootSlash(url);
}

void AddRootSlash(std::string& url) {
  const size_t at = RootSlashAt(url.data(), url.size());
  if (at != kNoRootSlash) url.insert(at, 1, '/');
}

size_t CopyUrlText(char* out, const char* text, size_t limit) {
  size_t n = 0;
  for (; n < limit && text[n]; ++n) out[n] = text[n];
  out[n] = '\0';
  return n;
}

size_t NormalizeImUrlInPlace(char* url, size_t length) {
  if (!HasHttpScheme(url)) {
    memmove(url + 7, url, length + 1);
    memcpy(url, "http://", 7);
    length += 7;
  }
  return AddRootSlashInPlace(url, length);
}

size_t AddRootSlashInPlace(char* url, size_t length) {
  const size_t at = RootSlashAt(url, length);
  if (at == kNoRootSlash) return length;
  memmove(url + at + 1, url + at, length - at + 1);  // the terminator too
  url[at] = '/';
  return length + 1;
}

bool IsVendorHost(const char* url) {
  if (!url) return false;
  const char* plain = nullptr;
  size_t hostLength = 0;
  // The vendor domains are plain: a plain host compares without the locale.
  if (PlainUrlHost(url, &plain, &hostLength)) {
    const char* end = plain + hostLength;
    for (const VendorDomain& domain : kVendorHosts)
      if (HostMatchesDomain(plain, hostLength, domain, [end](const char* at, const VendorDomain& d) {
            return size_t(end - at) == d.Length && AsciiEqualNoCase(at, d.Name, d.Length);
          }))
        return true;
    return false;
  }
  char host[kHostRoom] = {};
  DWORD size = sizeof(host);
  if (FAILED(UrlGetPartA(url, host, &size, URL_PART_HOSTNAME, 0))) return false;
  host[sizeof(host) - 1] = '\0';
  hostLength = strlen(host);
  for (const VendorDomain& domain : kVendorHosts)
    if (HostMatchesDomain(host, hostLength, domain,
                          [](const char* at, const VendorDomain& d) { return lstrcmpiA(at, d.Name) == 0; }))
      return true;
  return false;
}

bool IsImUrlProcEnabled() { return SuiteSwitchValue(SuiteSwitch::IMUrlProc) != 0; }

BOOL StripUrlCredentials(std::string& url) {
  size_t mark = url.find('?');
  if (url.empty() || mark == std::string::npos) return FALSE;
  std::string query = url.substr(mark + 1);
  for (const char* name : kCredentialNames) RemoveParameter(query, name);
  url.resize(mark + 1);
  url += query;
  return TRUE;
}
