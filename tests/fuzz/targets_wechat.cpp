// Targets over WeChat's outside input: the hook-point file "chrmweb.dat"
// (read as it comes and again with its checksum made right, so that the
// fields behind it are reached), the browser's URL object (the text's
// pointer taken as it comes or aimed into the object), and the address
// parser that fills the object's parts record.
#include <cstring>

#include "../../tools/hookpoints/hookpoints_build.h"
#include "fuzz/fuzz.h"
#include "url/hook_points.h"
#include "url/url_hook_point.h"
#include "url/url_parts.h"
#include "url/warning_token.h"
#include "url/weixin_url_mon.h"

namespace {

const char* const kHookPointSeeds[] = {
    R"(magic HKDW
section kind=1
section kind=2 min=3.0.0.0 max=4.0.0.0
entry from=3.9.0.0 to=3.9.99.99 type=1
record target=0x1040 pattern=0f1f440000e9cccccccce9f6ffff url-object=24
entry from=3.9.6.43 type=1
record target=0x1000 pattern=48895c24 url-object=24
record target=0x2000 header=36 pattern=aabb
)",
    R"(magic HKDV
section kind=2
entry from=3.9.6.43 to=3.9.6.99
record target=0x10 header=64 pattern=01020304 url-object=8
record target=0x20 header=32 units=9
)",
};

const uint64_t kVersions[] = {HookVersion(0x00030009, 0x0006002B), HookVersion(0x00030009, 0x00060000),
                              HookVersion(0x00040000, 0)};

bool CheckChoice(const uint8_t* data, size_t size, std::string& why) {
  const CHookPointFile file(data, size);
  for (uint64_t version : kVersions) {
    for (uint32_t kind : {1u, 2u, 7u}) {
      tag_HookPointChoice choice = ChooseHookPoints(file, version, kind);
      if (choice.Status > kHookPointsRefused) {
        why = "an unknown status";
        return false;
      }
      if (choice.Status != kHookPointsOk && !choice.Items.empty()) {
        why = "a refused file gave items";
        return false;
      }
      if (choice.Items.size() > size / kHookRecordFixedBytes) {
        why = "more items than records of the smallest size fit in the file";
        return false;
      }
      if (choice.Status == kHookPointsOk && (choice.Entry.Offset < kHookPointMinEntryOffset ||
                                             choice.Entry.Offset + file.EntryBytes() > size ||
                                             !EntryCovers(choice.Entry, version))) {
        why = "the chosen entry lies before 100, past the end, or does not cover the version";
        return false;
      }
      for (const tag_HookPointItem& item : choice.Items)
        if (item.PatternUnits > kHookPatternMaxUnits) {
          why = "an item with a pattern longer than 8 units";
          return false;
        }
      tag_UrlHookPoint point;
      if (FillUrlHookPoint(choice.Type, choice.Items, &point) != kUrlPointNone &&
          point.PatternLength > sizeof point.Pattern) {
        why = "a hook point whose pattern does not fit";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool FuzzHookPoints(uint8_t* data, size_t size, std::string& why) {
  if (!CheckChoice(data, size, why)) return false;
  if (size < kHookPointHashedFrom) return true;
  Md5(data + kHookPointHashedFrom, size - kHookPointHashedFrom, data + kHookPointChecksumOffset);
  if (CHookPointFile(data, size).CheckHeader() == kHookPointsBadChecksum) {
    why = "the checksum made right is refused";
    return false;
  }
  return CheckChoice(data, size, why);
}

void HookPointsCorpus(FuzzCorpus& c) {
  for (const char* description : kHookPointSeeds) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (BuildHookPointFile(description, &bytes, &error)) c.Seed(bytes.data(), bytes.size());
  }
  for (const char* t : {"HKDW", "HKDV", "\xff\xff\xff\xff", "\x00\x00\x00\x00", "\x44\x00\x00\x00", "\x40\x00\x00\x00",
                        "\x24\x00\x00\x00", "\x20\x00\x00\x00", "\x09\x00\x00\x00", "\x01\x00\x00\x00"})
    c.Token(std::string(t, 4));
}

// ---- the URL object ---------------------------------------------------------------------

bool FuzzUrlObject(uint8_t* data, size_t size, std::string& why) {
  // A long form whose pointer byte says so reads its text from the object.
  if ((data[23] & 0x80) && (data[22] & 1)) {
    const uintptr_t inside = reinterpret_cast<uintptr_t>(data) + 24 + data[21] % 88;
    memcpy(data, &inside, sizeof inside);
  }
  g_WeixinUrlFaulted = 0;
  std::string text;
  tag_HostUrlHead head;
  const BOOL queried = ReadHostUrl(reinterpret_cast<uintptr_t>(data), &text, &head);
  g_WeixinUrlFaulted = 0;
  if (memcmp(&head, data, sizeof head) != 0) {
    why = "the object's head was not read as it is";
    return false;
  }
  if (!queried) {
    if (!text.empty()) why = "an address that may not be queried was handed out";
    return text.empty();
  }
  const bool http = _strnicmp(text.c_str(), "http://", 7) == 0 || _strnicmp(text.c_str(), "https://", 8) == 0;
  if (text.size() < kUrlQueryMinLength || text.size() > kUrlQueryMaxLength || !http) {
    why = "a queried address of the wrong length or scheme";
    return false;
  }
  for (char ch : text)
    if (uint8_t(ch) < 1 || uint8_t(ch) > 127) {
      why = "a queried address with a byte outside 1 to 127";
      return false;
    }
  if (!(data[23] & 0x80) && memcmp(text.data(), data, text.size()) != 0) {
    why = "an inline address that is not the object's text";
    return false;
  }
  return true;
}

void UrlObjectCorpus(FuzzCorpus& c) {
  uint8_t object[112] = {};
  const char inline_[] = "http://a.example/x";
  memcpy(object, inline_, sizeof inline_ - 1);
  object[23] = sizeof inline_ - 1;
  const int32_t parts[16] = {0, 4, 0, -1, 0, -1, 7, 9, 0, -1, 16, 2, 0, -1, 0, -1};
  memcpy(object + 32, parts, sizeof parts);
  c.Seed(object, sizeof object);
  const uint64_t length = 30, capacity = 31 | (1ull << 63);
  memcpy(object + 8, &length, 8);
  memcpy(object + 16, &capacity, 8);
  object[21] = 8;
  object[22] = 1;
  memcpy(object + 32 + 0, parts, sizeof parts);
  c.Seed(object, sizeof object);
  for (const char* t : {"http://", "https://", "HTTP://", "\x80", "\xff\xff\xff\xff", "\x00\x00\x00\x00"}) c.Token(t);
}

// ---- the address parser -----------------------------------------------------------------

bool FuzzUrlParts(uint8_t* data, size_t size, std::string& why) {
  tag_UrlPart parts[kUrlPartCount];
  ParseUrlParts(reinterpret_cast<const char*>(data), size, parts);
  int64_t end = 0;
  for (const tag_UrlPart& part : parts) {
    if (part.Length < 0) {
      if (part.Length != -1 || part.Begin != 0) {
        why = "an absent part other than (0, -1)";
        return false;
      }
      continue;
    }
    if (part.Begin < end || int64_t(part.Begin) + part.Length > int64_t(size)) {
      why = "a part out of order or past the text";
      return false;
    }
    end = int64_t(part.Begin) + part.Length;
  }
  return true;
}

void UrlPartsCorpus(FuzzCorpus& c) {
  for (const char* s : {"https://warn.vornsafe.com/warn/?abc", " http://u:p@h:80/p?q#f ", "http://[::1]:8/x", "mailto:a"})
    c.Seed(std::string(s));
  for (const char* t : {":", "//", "@", "[", "]", "?", "#", "/", " "}) c.Token(t);
}
