// Reference readings of formats that several targets check against, written
// from the formats' descriptions and sharing no code with the module.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The suite's key-value message: version 1, a count, per item a key, a type
// and a value (each length a 16-bit little-endian number), then the end
// marker 7D 92 5F 3E.
struct WireItem {
  std::string key;
  uint16_t type = 0;
  std::string value;
};
struct WireList {
  bool ok = false;
  size_t consumed = 0;  // bytes up to and including the end marker
  std::vector<WireItem> items;
};

inline WireList ReadWireList(const uint8_t* p, size_t n) {
  WireList w;
  size_t at = 0;
  auto u16 = [&](uint16_t& v) {
    if (n - at < 2) return false;
    v = uint16_t(p[at] | (p[at + 1] << 8));
    at += 2;
    return true;
  };
  auto bytes = [&](std::string& s, size_t len) {
    if (n - at < len) return false;
    s.assign(reinterpret_cast<const char*>(p) + at, len);
    at += len;
    return true;
  };
  uint16_t version = 0, count = 0;
  if (!u16(version) || version != 1 || !u16(count)) return w;
  for (uint16_t i = 0; i < count; ++i) {
    WireItem item;
    uint16_t keyLen = 0, valueLen = 0;
    if (!u16(keyLen) || !bytes(item.key, keyLen) || !u16(item.type) || !u16(valueLen) || !bytes(item.value, valueLen))
      return w;
    w.items.push_back(item);
  }
  static const uint8_t kMarker[4] = {0x7D, 0x92, 0x5F, 0x3E};
  if (n - at < 4 || memcmp(p + at, kMarker, 4) != 0) return w;
  w.ok = true;
  w.consumed = at + 4;
  return w;
}

inline std::string WireU16(uint32_t v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }

// The serialised form of items, for building seeds.
inline std::string WireBytes(const std::vector<WireItem>& items) {
  std::string out = WireU16(1) + WireU16(uint32_t(items.size()));
  for (const WireItem& item : items)
    out += WireU16(uint32_t(item.key.size())) + item.key + WireU16(item.type) + WireU16(uint32_t(item.value.size())) +
           item.value;
  return out + "\x7D\x92\x5F\x3E";
}

inline std::string LittleEndianBytes(uint64_t v, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += char((v >> (8 * i)) & 0xFF);
  return out;
}
