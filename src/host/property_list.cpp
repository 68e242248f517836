#include "host/property_list.h"

#include <cstring>
#include <new>

#include "hook/framework/no_throw.h"
#include "host/suite_sender.h"

namespace {

constexpr unsigned char kEndMarker[4] = {0x7D, 0x92, 0x5F, 0x3E};
constexpr size_t kMaxField = 0xFFFF;

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Reads from a byte range; reading past the end yields zeros, and the
// shortfall is remembered so the caller can fail the parse.
struct tag_Reader {
  const unsigned char* p;
  size_t left;
  bool overrun = false;

  void Bytes(void* out, size_t n) {
    size_t take = n < left ? n : left;
    if (take) memcpy(out, p, take);
    if (take < n) {
      memset(static_cast<unsigned char*>(out) + take, 0, n - take);
      overrun = true;
    }
    p += take;
    left -= take;
  }
  uint16_t U16() {
    unsigned char b[2];
    Bytes(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  std::string Text(size_t n) {
    std::string s(n, '\0');
    if (n) Bytes(&s[0], n);
    return s;
  }
};

}  // namespace

void AddProperty(tag_PropertyList& list, const char* key, uint32_t type, const void* value, size_t length) {
  tag_PropertyItem item;
  size_t keyLen = key ? strlen(key) : 0;
  item.Key.assign(key ? key : "", keyLen > kMaxField ? kMaxField : keyLen);
  if (length > kMaxField) length = kMaxField;
  if (value && length) item.Value.assign(static_cast<const char*>(value), length);
  // A cut UTF-16 text keeps whole characters and ends with its terminator.
  if (type == PT_WSTR && length == kMaxField) {
    item.Value.resize(kMaxField - 1);
    item.Value[kMaxField - 3] = item.Value[kMaxField - 2] = '\0';
  }
  item.Type = type;
  list.items.push_back(std::move(item));
}

void AddPropertyWStr(tag_PropertyList& list, const char* key, const wchar_t* text) {
  if (!text) text = L"";
  AddProperty(list, key, PT_WSTR, text, (wcslen(text) + 1) * sizeof(wchar_t));
}

void AddPropertyAStr(tag_PropertyList& list, const char* key, const char* text) {
  if (!text) text = "";
  AddProperty(list, key, PT_ASTR, text, strlen(text));
}

void AddPropertyU32(tag_PropertyList& list, const char* key, uint32_t value) {
  unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  AddProperty(list, key, PT_UINT32, b, 4);
}

void AddPropertyU64(tag_PropertyList& list, const char* key, uint64_t value) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  AddProperty(list, key, PT_UINT64, b, 8);
}

BOOL SerializePropertyList(const tag_PropertyList& list, std::string& out) {
  out.clear();
  PutU16(out, list.version);
  PutU16(out, static_cast<uint16_t>(list.items.size()));
  for (const tag_PropertyItem& item : list.items) {
    PutU16(out, static_cast<uint16_t>(item.Key.size()));
    out += item.Key;
    PutU16(out, static_cast<uint16_t>(item.Type));
    PutU16(out, static_cast<uint16_t>(item.Value.size()));
    out += item.Value;
  }
  out.append(reinterpret_cast<const char*>(kEndMarker), sizeof(kEndMarker));
  return TRUE;
}

BOOL ParsePropertyList(tag_PropertyList& list, const void* input, size_t length) {
  if (!input) length = 0;
  tag_Reader r{static_cast<const unsigned char*>(input), length};
  if (r.U16() != list.version || r.overrun) return FALSE;
  list.items.clear();
  uint16_t count = r.U16();
  // The count is outside input: reserve only what the input could hold
  // (each item needs at least six bytes).
  list.items.reserve(count < r.left / 6 ? count : r.left / 6);
  for (uint16_t i = 0; i < count && !r.overrun; ++i) {
    tag_PropertyItem item;
    item.Key = r.Text(r.U16());
    item.Type = r.U16();
    item.Value = r.Text(r.U16());
    if (r.overrun) break;
    list.items.push_back(std::move(item));
  }
  unsigned char marker[4];
  r.Bytes(marker, 4);
  return !r.overrun && memcmp(marker, kEndMarker, 4) == 0;
}

const tag_PropertyItem* FindPropertyItem(const tag_PropertyList& list, const char* key, uint32_t type) {
  if (!key) return nullptr;
  for (const tag_PropertyItem& item : list.items)
    if (item.Type == type && item.Key == key) return &item;
  return nullptr;
}

BOOL FindItem(const tag_PropertyList& list, const char* key, uint32_t type, void* out, size_t size) {
  const tag_PropertyItem* item = FindPropertyItem(list, key, type);
  if (!item || item->Value.size() != size || !out) return FALSE;
  if (size) memcpy(out, item->Value.data(), size);
  return TRUE;
}

std::string BuildTaggedMessage(const char tag[4], const tag_PropertyList& list) {
  std::string body;
  SerializePropertyList(list, body);
  return std::string(tag, 4) + body;
}

BOOL SendToSuiteWindow(const void* payload, DWORD size, DWORD dwData, const wchar_t* windowClass) {
  return QueueSuiteMessage(payload, size, dwData, windowClass) ? TRUE : FALSE;
}
