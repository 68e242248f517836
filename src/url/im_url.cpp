#include "url/im_url.h"

#include "hook/framework/no_throw.h"
#include "host/suite_registry.h"
#include "url/url_scan.h"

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

// A run of an 8-bit text, not terminated.
struct tag_TextSpan {
  const char* Begin;
  size_t Length;
};

// The characters between the token's first two quotes, when at least one
// lies there; else the token.
// The first quote in [from, end), or null (a loop: tokens are short, and a
// library call per token costs more than the search).
inline const char* FindQuote(const char* from, const char* end) {
  for (; from < end; ++from)
    if (*from == '"') return from;
  return nullptr;
}

inline tag_TextSpan UnquotedSpan(const char* begin, const char* end) {
  const char* first = FindQuote(begin, end);
  if (!first) return {begin, size_t(end - begin)};
  const char* second = FindQuote(first + 1, end);
  if (!second || second == first + 1) return {begin, size_t(end - begin)};
  return {first + 1, size_t(second - first - 1)};
}

// Calls visit(span) for each space-separated token, unquoted, in order,
// until it returns false.
template <class Visit>
void ForEachCommandToken(const char* text, Visit visit) {
  const char* p = text;
  while (*p) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    if (p > start && !visit(UnquotedSpan(start, p))) return;
  }
}

inline bool SpanStartsWithNoCase(const tag_TextSpan& span, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i == span.Length || AsciiLower(span.Begin[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

inline bool SpanLooksLikeUrl(const tag_TextSpan& span) {
  const char first = span.Length ? AsciiLower(span.Begin[0]) : '\0';
  for (const tag_UrlPrefixRule& rule : kUrlPrefixes)
    if (first == rule.prefix[0] && SpanStartsWithNoCase(span, rule.prefix)) return span.Length >= rule.minLength;
  return false;
}

// The address among the text's tokens (the only one, or the first that
// looks like an address); false when there is none.
bool PickUrlSpan(const char* text, tag_TextSpan& url) {
  size_t count = 0;
  tag_TextSpan first = {}, found = {};
  ForEachCommandToken(text, [&](const tag_TextSpan& token) {
    if (count++ == 0) first = token;
    if (!found.Begin && SpanLooksLikeUrl(token)) found = token;
    return !found.Begin || count < 2;  // past the second token only the first address counts
  });
  url = count == 1 ? first : found;
  return url.Begin != nullptr;
}

// The address, with "http://" when it has no scheme, cut to fit `out`.
void WriteUrlSpan(const tag_TextSpan& url, char (&out)[kImUrlBufferSize]) {
  size_t at = 0;
  if (!SpanStartsWithNoCase(url, "http://") && !SpanStartsWithNoCase(url, "https://")) {
    memcpy(out, "http://", 7);
    at = 7;
  }
  const size_t n = url.Length < kImUrlBufferSize - 1 - at ? url.Length : kImUrlBufferSize - 1 - at;
  memcpy(out + at, url.Begin, n);
  out[at + n] = '\0';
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

// The address in an 8-bit text, cut and percent-decoded (left undecoded when
// decoding fails), in `out`; false (out empty) when it has none.
BOOL ExtractFromAnsi(const char* text, char (&out)[kImUrlBufferSize]) {
  tag_TextSpan url;
  if (!PickUrlSpan(text, url)) return FALSE;
  WriteUrlSpan(url, out);
  // Without an escape in the address decoding changes nothing.
  if (urlscan::FindByte(url.Begin, url.Length, '%') != url.Length && !PercentDecodeInPlace(out)) WriteUrlSpan(url, out);
  return TRUE;
}

template <class Compare>
bool HostMatchesDomain(const char* host, size_t hostLen, const VendorDomain& domain, Compare compare) {
  if (compare(host, domain.Name) == 0) return true;
  if (hostLen < domain.Length + 2) return false;
  const char* tail = host + hostLen - domain.Length;
  return tail[-1] == '.' && compare(tail, domain.Name) == 0;
}

// Case-sensitive, without a library call.
inline bool StartsWith(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

inline bool IsPlainHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Equal ignoring the case of ASCII letters. Over letters, digits, '.' and
// '-' alone this is what the locale's comparison (lstrcmpiA) answers.
inline int WINAPI AsciiCompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// The host of an address in the plain form, read without the system's URL
// parser: "http://" or "https://" (lower case), then letters, digits, '.'
// and '-' up to a '/' or the end, fitting the 100-character buffer (none
// when nothing follows the scheme). False
// for any other form (user names, ports, escapes, other characters), which
// the parser reads. *length: the host's length.
bool PlainUrlHost(const char* url, char (&host)[100], size_t* length) {
  const char* p = url;
  if (StartsWith(p, "http://"))
    p += 7;
  else if (StartsWith(p, "https://"))
    p += 8;
  else
    return false;
  // Nothing after the scheme (an empty address, prefixed): no host.
  *length = 0;
  if (*p == '\0') {
    host[0] = '\0';
    return true;
  }
  // Copied as it is read (a copy of a length known only here costs more).
  size_t n = 0;
  for (; IsPlainHostChar(p[n]); ++n) {
    if (n + 1 >= sizeof(host)) return false;
    host[n] = p[n];
  }
  if (n == 0 || (p[n] != '/' && p[n] != '\0')) return false;
  host[n] = '\0';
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

bool LooksLikeUrl(const char* text) { return text && SpanLooksLikeUrl({text, strlen(text)}); }

std::vector<std::string> SplitCommandTokens(const char* text) {
  std::vector<std::string> tokens;
  if (!text) return tokens;
  ForEachCommandToken(text, [&](const tag_TextSpan& token) {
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
  char host[100] = {};
  size_t hostLength = 0;
  // The vendor domains are plain: a plain host compares without the locale.
  if (PlainUrlHost(url, host, &hostLength)) {
    for (const VendorDomain& domain : kVendorHosts)
      if (HostMatchesDomain(host, hostLength, domain, AsciiCompareNoCase)) return true;
    return false;
  }
  DWORD size = sizeof(host);
  if (FAILED(UrlGetPartA(url, host, &size, URL_PART_HOSTNAME, 0))) return false;
  host[sizeof(host) - 1] = '\0';
  hostLength = strlen(host);
  for (const VendorDomain& domain : kVendorHosts)
    if (HostMatchesDomain(host, hostLength, domain, lstrcmpiA)) return true;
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
