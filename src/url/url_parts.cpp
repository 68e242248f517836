#include "url/url_parts.h"

namespace {

constexpr tag_UrlPart kAbsent = {0, -1};

tag_UrlPart Part(size_t begin, size_t end) { return {int32_t(begin), int32_t(end - begin)}; }

// The first position in [from, to) that holds one of the marks, or to.
size_t FindAny(const char* text, size_t from, size_t to, const char* marks) {
  for (size_t i = from; i < to; ++i)
    for (const char* m = marks; *m; ++m)
      if (text[i] == *m) return i;
  return to;
}

void ParseAuthority(const char* text, size_t begin, size_t end, tag_UrlPart (&parts)[kUrlPartCount]) {
  size_t hostBegin = begin;
  for (size_t i = end; i-- > begin;) {
    if (text[i] != '@') continue;
    const size_t colon = FindAny(text, begin, i, ":");
    parts[kUrlUsername] = Part(begin, colon);
    if (colon < i) parts[kUrlPassword] = Part(colon + 1, i);
    hostBegin = i + 1;
    break;
  }
  // The port's colon is the last one, unless it lies inside an IPv6
  // address in brackets.
  size_t portColon = end;
  for (size_t i = end; i-- > hostBegin;) {
    if (text[i] == ']') break;
    if (text[i] == ':') {
      portColon = i;
      break;
    }
  }
  parts[kUrlHost] = Part(hostBegin, portColon);
  if (portColon < end) parts[kUrlPort] = Part(portColon + 1, end);
}

}  // namespace

void ParseUrlParts(const char* text, size_t length, tag_UrlPart (&parts)[kUrlPartCount]) {
  for (tag_UrlPart& part : parts) part = kAbsent;
  if (!text || length >= 0x7FFFFFFF) return;
  size_t begin = 0, end = length;
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  if (begin == end) return;

  size_t at = begin;
  const size_t colon = FindAny(text, begin, end, ":");
  if (colon < end) {
    parts[kUrlScheme] = Part(begin, colon);
    at = colon + 1;
  }
  if (end - at >= 2 && text[at] == '/' && text[at + 1] == '/') {
    const size_t authority = at + 2;
    at = FindAny(text, authority, end, "/?#");
    ParseAuthority(text, authority, at, parts);
  }
  const size_t query = FindAny(text, at, end, "?#");
  if (query > at) parts[kUrlPath] = Part(at, query);
  if (query < end && text[query] == '?') {
    const size_t fragment = FindAny(text, query + 1, end, "#");
    parts[kUrlQuery] = Part(query + 1, fragment);
    at = fragment;
  } else {
    at = query;
  }
  if (at < end && text[at] == '#') parts[kUrlFragment] = Part(at + 1, end);
}
