// The parts of a web address by the generic syntax: scheme ":" ["//"
// [user [":" password] "@"] host [":" port]] path ["?" query] ["#" fragment],
// as (begin, length) positions in the text.
#pragma once
#include <cstddef>
#include <cstdint>

enum UrlPartIndex : uint32_t {
  kUrlScheme,
  kUrlUsername,
  kUrlPassword,
  kUrlHost,
  kUrlPort,
  kUrlPath,
  kUrlQuery,
  kUrlFragment,
  kUrlPartCount
};

struct tag_UrlPart {
  int32_t Begin;
  int32_t Length;  // -1: the part is absent
};

// Characters of code 32 and below at either end are not part of the address;
// positions count from the start of the text. A path is present when it is
// not empty; a query or fragment when its mark is there. Texts of 2 GiB and
// more have no parts.
void ParseUrlParts(const char* text, size_t length, tag_UrlPart (&parts)[kUrlPartCount]);
