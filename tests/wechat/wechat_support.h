// Shared by the WeChat tests: where the test "flue.dll" keeps its navigation
// function, the hook-point description that finds it, and the browser's URL
// object as the test builds it.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace wechat {

// The offset of a section from its module's base (0 when there is none).
inline uint32_t SectionRva(HMODULE module, const char* name) {
  auto* base = reinterpret_cast<const uint8_t*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i)
    if (strncmp(reinterpret_cast<const char*>(sections[i].Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0)
      return sections[i].VirtualAddress;
  return 0;
}

// The navigation function of the test "flue.dll" starts its ".flnav"
// section; its first 14 bytes are a five-byte no-op, a jump whose
// displacement the linker chooses, and a jump back (see flue_entry.cpp).
constexpr char kFlueSection[] = ".flnav";
constexpr char kFluePattern[] = "0f1f440000e9cccccccce9f6ffff";
constexpr uint32_t kFlueUrlObjectOffset = 24;

// A description of "chrmweb.dat" for that function in hosts of version
// `version`: an earlier range entry with a wrong target, then the entry of
// the host's version.
inline std::string FlueDescription(uint32_t rva, const char* version, const char* pattern = kFluePattern) {
  char text[1024];
  snprintf(text, sizeof text,
           "magic HKDW\n"
           "section kind=1\n"
           "section kind=2 min=3.0.0.0 max=4.0.0.0\n"
           "entry from=3.9.0.0 to=3.9.99.99 type=1\n"
           "record target=0x%x pattern=%s url-object=%u\n"
           "entry from=%s type=1\n"
           "record target=0x%x pattern=%s url-object=%u\n",
           rva + 0x40, pattern, kFlueUrlObjectOffset, version, rva, pattern, kFlueUrlObjectOffset);
  return text;
}

// The browser's URL object: the text (inline, or long with a pointer,
// length and capacity whose top bit is set), then the parts record.
struct tag_TestUrlObject {
  uint8_t text[24];
  uint8_t gap[8];
  int32_t parts[16];  // (begin, length) of scheme, user, password, host, port, path, query, fragment
  uint8_t flags[2];
  uint8_t reserved[6];
  uint64_t nested;

  void Inline(const std::string& s) {
    memset(text, 0, sizeof text);
    memcpy(text, s.data(), s.size() < 23 ? s.size() : 23);
    text[23] = uint8_t(s.size());
  }
  void Long(const char* buffer, uint64_t length, uint64_t capacity) {
    const uint64_t stored = capacity | (1ull << 63);
    memcpy(text, &buffer, 8);
    memcpy(text + 8, &length, 8);
    memcpy(text + 16, &stored, 8);
  }
  void Part(int i, int32_t begin, int32_t length) {
    parts[2 * i] = begin;
    parts[2 * i + 1] = length;
  }
  void NoParts() {
    for (int i = 0; i < 8; ++i) Part(i, 0, -1);
  }
  bool IsLong() const { return (text[23] & 0x80) != 0; }
  std::string Text() const {
    if (!IsLong()) return std::string(reinterpret_cast<const char*>(text), text[23] & 0x7F);
    const char* p;
    uint64_t n;
    memcpy(&p, text, 8);
    memcpy(&n, text + 8, 8);
    return std::string(p, size_t(n));
  }
  std::string PartText(int i) const {
    if (parts[2 * i + 1] < 0) return "-";
    return Text().substr(size_t(parts[2 * i]), size_t(parts[2 * i + 1]));
  }
};
static_assert(sizeof(tag_TestUrlObject) == 112, "URL object layout");

}  // namespace wechat
