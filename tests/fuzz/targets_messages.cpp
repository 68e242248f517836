// Targets over the suite's key-value messages: the list parser, the
// console's decoder and the tray's answer and progress checks.
#include <new>

#include "console_format.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_models.h"
#include "host/property_list.h"
#include "host/tray_ui.h"

namespace {

std::string Bytes(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

bool SameItems(const std::vector<tag_PropertyItem>& got, const std::vector<WireItem>& want, std::string& why) {
  if (got.size() != want.size()) {
    why = FuzzFormat("%zu items parsed, the format holds %zu", got.size(), want.size());
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i].Key != want[i].key || got[i].Type != want[i].type || got[i].Value != want[i].value) {
      why = FuzzFormat("item %zu differs from the format's reading", i);
      return false;
    }
  return true;
}

void MessageTokens(FuzzCorpus& c) {
  c.Token(std::string("\x7D\x92\x5F\x3E", 4));
  c.Token(std::string("\x01\x00", 2));
  c.Token(std::string("\xFF\xFF", 2));
  c.Token(std::string("\x08\x00\x08\x00", 4));
  c.Token(std::string("\x66\x00", 2));
  c.Token("_obj_64");
  c.Token("_msgwnd_64");
  c.Token("userresp");
}

}  // namespace

// ---- ParsePropertyList ----------------------------------------------------------------

namespace {

// Builds a list from the input's bytes, serialises it and reads it back.
bool RoundTrip(const uint8_t* data, size_t size, std::string& why) {
  tag_PropertyList built;
  static const uint32_t kTypes[] = {PT_UINT32, PT_UINT64, PT_BYTE, PT_ASTR, PT_WSTR, 0, 0xFFFF, 0x10066};
  for (size_t at = 0; at + 3 <= size && built.items.size() < 40;) {
    size_t keyLen = data[at] % 24, valueLen = data[at + 1] % 64;
    uint32_t type = kTypes[data[at + 2] % 8];
    at += 3;
    std::string key = Bytes(data + at, keyLen < size - at ? keyLen : size - at);
    at += key.size();
    key = key.c_str();  // AddProperty takes a C string
    size_t take = valueLen < size - at ? valueLen : size - at;
    AddProperty(built, key.c_str(), type, data + at, take);
    at += take;
  }
  std::string wire;
  SerializePropertyList(built, wire);
  WireList w = ReadWireList(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  if (!w.ok || w.consumed != wire.size()) {
    why = "a serialised list is not one well-formed message";
    return false;
  }
  std::vector<WireItem> want;
  for (const tag_PropertyItem& item : built.items) want.push_back({item.Key, uint16_t(item.Type), item.Value});
  tag_PropertyList back;
  if (!ParsePropertyList(back, wire.data(), wire.size())) {
    why = "a serialised list does not parse";
    return false;
  }
  std::vector<tag_PropertyItem> builtLow = built.items;
  for (tag_PropertyItem& item : builtLow) item.Type &= 0xFFFF;
  if (!SameItems(back.items, want, why) || !SameItems(builtLow, w.items, why)) {
    why = "round trip: " + why;
    return false;
  }
  return true;
}

}  // namespace

void PropertyListCorpus(FuzzCorpus& c) {
  MessageTokens(c);
  c.Seed(WireBytes({{"_type_", PT_ASTR, "download"}}));
  c.Seed(WireBytes({}));
  c.Seed(WireBytes({{"filepath", PT_WSTR, std::string("C\0:\0\\\0a\0\0\0", 10)},
                    {"toolid", PT_UINT32, LittleEndianBytes(15, 4)},
                    {"_obj_64", PT_UINT64, LittleEndianBytes(0x123456789ull, 8)},
                    {"b", PT_BYTE, "\x01"},
                    {"", 0, ""}}));
  c.Seed(WireBytes({{"k", PT_ASTR, "v"}, {"k", PT_ASTR, "w"}}) + "trailing");
  c.Seed(std::string("\x01\x00\x05\x00", 4));
}

bool FuzzPropertyList(uint8_t* data, size_t size, std::string& why) {
  tag_PropertyList list;
  AddPropertyAStr(list, "before", "x");
  BOOL ok = ParsePropertyList(list, data, size);
  WireList w = ReadWireList(data, size);
  if (!!ok != w.ok) {
    why = FuzzFormat("ParsePropertyList returned %d, the format says %s", ok, w.ok ? "valid" : "invalid");
    return false;
  }
  bool versionOk = size >= 2 && data[0] == 1 && data[1] == 0;
  if (!versionOk && (list.items.size() != 1 || list.items[0].Key != "before")) {
    why = "a wrong version changed the list";
    return false;
  }
  if (ok) {
    if (!SameItems(list.items, w.items, why)) return false;
    std::string again;
    SerializePropertyList(list, again);
    if (again != Bytes(data, w.consumed)) {
      why = "the parsed list does not serialise to the bytes it came from";
      return false;
    }
    for (size_t i = 0; i < w.items.size() && i < 16; ++i) {
      const WireItem& item = w.items[i];
      if (item.key.find('\0') != std::string::npos) continue;
      size_t first = 0;
      while (w.items[first].key != item.key || w.items[first].type != item.type) ++first;
      std::string out(item.value.size() + 1, '\x5A');
      BOOL found = FindItem(list, item.key.c_str(), item.type, &out[0], item.value.size());
      bool sameSize = w.items[first].value.size() == item.value.size();
      if (!!found != sameSize || (found && out.compare(0, item.value.size(), w.items[first].value) != 0) ||
          out.back() != '\x5A') {
        why = FuzzFormat("FindItem of item %zu does not give the first item of its key and type", i);
        return false;
      }
    }
  }
  return RoundTrip(data, size, why);
}

// ---- the console's decoder ---------------------------------------------------------------

namespace {

// A JSON value, strings as code points.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string number;
  std::u32string text;
  std::vector<Json> items;
  std::vector<std::pair<std::u32string, Json>> members;
  const Json* Member(const char* name) const {
    std::u32string key(name, name + strlen(name));
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

// Strict JSON (RFC 8259) over UTF-8 text.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  bool Document(Json& out) { return Value(out, 0) && (Space(), at_ == s_.size()); }

 private:
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool Literal(const char* word) {
    size_t n = strlen(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool Value(Json& out, int depth) {
    if (depth > 64) return false;
    Space();
    if (at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') return out.kind = Json::kString, String(out.text);
    if (c == 't' || c == 'f') return out.kind = Json::kBool, Literal(c == 't' ? "true" : "false");
    if (c == 'n') return out.kind = Json::kNull, Literal("null");
    return out.kind = Json::kNumber, Number(out.number);
  }
  bool Object(Json& out, int depth) {
    out.kind = Json::kObject;
    ++at_;
    Space();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      Space();
      std::pair<std::u32string, Json> m;
      if (at_ >= s_.size() || s_[at_] != '"' || !String(m.first)) return false;
      Space();
      if (at_ >= s_.size() || s_[at_++] != ':' || !Value(m.second, depth + 1)) return false;
      out.members.push_back(std::move(m));
      Space();
      if (at_ >= s_.size()) return false;
      char c = s_[at_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }
  bool Array(Json& out, int depth) {
    out.kind = Json::kArray;
    ++at_;
    Space();
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      Json v;
      if (!Value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      Space();
      if (at_ >= s_.size()) return false;
      char c = s_[at_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }
  bool Number(std::string& out) {
    size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !isdigit(uint8_t(s_[at_]))) return false;
    if (s_[at_] == '0')
      ++at_;
    else
      while (at_ < s_.size() && isdigit(uint8_t(s_[at_]))) ++at_;
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (at_ >= s_.size() || !isdigit(uint8_t(s_[at_]))) return false;
      while (at_ < s_.size() && isdigit(uint8_t(s_[at_]))) ++at_;
    }
    out = s_.substr(start, at_ - start);
    return true;
  }
  bool Hex4(uint32_t& v) {
    if (s_.size() - at_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    return true;
  }
  // One UTF-8 sequence; false for anything that is not well-formed UTF-8.
  bool Utf8(uint32_t& cp) {
    uint8_t b = uint8_t(s_[at_++]);
    size_t more = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 9;
    if (more == 9 || s_.size() - at_ < more) return false;
    cp = more == 0 ? b : more == 1 ? b & 0x1F : more == 2 ? b & 0x0F : b & 0x07;
    for (size_t i = 0; i < more; ++i) {
      uint8_t c = uint8_t(s_[at_++]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    return cp >= kMin[more] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp < 0xE000);
  }
  bool String(std::u32string& out) {
    ++at_;
    while (at_ < s_.size()) {
      uint8_t c = uint8_t(s_[at_]);
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      uint32_t cp = 0;
      if (c != '\\') {
        if (!Utf8(cp)) return false;
      } else {
        if (++at_ >= s_.size()) return false;
        char e = s_[at_++];
        static const char kFrom[] = "\"\\/bfnrt", kTo[] = "\"\\/\b\f\n\r\t";
        const char* hit = e ? strchr(kFrom, e) : nullptr;
        if (hit) {
          cp = uint8_t(kTo[hit - kFrom]);
        } else if (e != 'u' || !Hex4(cp) || (cp >= 0xD800 && cp < 0xE000)) {
          return false;  // the console never escapes a surrogate
        }
      }
      out += char32_t(cp);
    }
    return false;
  }
  const std::string& s_;
  size_t at_ = 0;
};

std::u32string Points(const std::string& bytes) {
  std::u32string out;
  for (char b : bytes) out += char32_t(uint8_t(b));
  return out;
}

// What the console prints for the value of one item.
bool ValueIs(const WireItem& item, const Json& v) {
  const std::string& b = item.value;
  size_t intSize = item.type == PT_UINT32 ? 4 : item.type == PT_UINT64 ? 8 : item.type == PT_BYTE ? 1 : 0;
  if (intSize && b.size() == intSize) {
    uint64_t n = 0;
    for (size_t i = intSize; i-- > 0;) n = (n << 8) | uint8_t(b[i]);
    return v.kind == Json::kNumber && v.number == std::to_string(n);
  }
  if (item.type == PT_ASTR) return v.kind == Json::kString && v.text == Points(b);
  if (item.type == PT_WSTR && b.size() % 2 == 0) {
    std::u32string want;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
      uint32_t u = uint8_t(b[i]) | (uint8_t(b[i + 1]) << 8);
      if (u == 0) break;
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
        uint32_t lo = uint8_t(b[i + 2]) | (uint8_t(b[i + 3]) << 8);
        if (lo >= 0xDC00 && lo < 0xE000) {
          want += char32_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          i += 2;
          continue;
        }
      }
      want += char32_t(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return v.kind == Json::kString && v.text == want;
  }
  return v.kind == Json::kString && v.text == Points(FuzzHex(b.data(), b.size()));
}

}  // namespace

void ConsoleDecoderCorpus(FuzzCorpus& c) {
  MessageTokens(c);
  c.Token(std::string("\x00\xD8", 2));
  c.Token(std::string("\x00\xDC", 2));
  c.Token(std::string("\"\\\n\x7f\x80", 5));
  c.Seed("GFSD" + WireBytes({{"_type_", PT_ASTR, "download"},
                             {"filepath", PT_WSTR, std::string("a\0\x3d\xd8\x00\xde\x00\xd8\"\0\0\0", 12)},
                             {"toolid", PT_UINT32, LittleEndianBytes(15, 4)},
                             {"n", PT_UINT64, LittleEndianBytes(~0ull, 8)},
                             {"odd", PT_WSTR, "abc"},
                             {"raw", 77, "\x01\xff"}}));
  c.Seed("IUGM" + WireBytes({{"k\"\\\x01\x9f", PT_ASTR, "\x7f\x80\xff\n"}, {"b", PT_BYTE, "\x05"}}));
  c.Seed(std::string("\x00\x01\x02", 3));
}

bool FuzzConsoleDecoder(uint8_t* data, size_t size, std::string& why) {
  ULONG_PTR dwData = size >= 4 ? (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24) ^ 0x22 : 0;
  std::string line = FormatCopyData(L"QVornWarderClass", dwData, data, size);
  Json doc;
  if (!JsonReader(line).Document(doc) || doc.kind != Json::kObject) {
    why = "the console's line is not one JSON object: " + line.substr(0, 300);
    return false;
  }
  const Json* sizeField = doc.Member("size");
  if (!sizeField || sizeField->number != std::to_string(size)) {
    why = "the line does not give the payload's size";
    return false;
  }
  WireList w = size >= 4 ? ReadWireList(data + 4, size - 4) : WireList();
  const Json* items = doc.Member("items");
  if (!w.ok) {
    const Json* raw = doc.Member("raw");
    if (items || !raw || raw->text != Points(FuzzHex(data, size))) {
      why = "a payload that is no message is not printed as its raw bytes";
      return false;
    }
    return true;
  }
  const Json* tag = doc.Member("tag");
  if (!tag || tag->text != Points(Bytes(data, 4)) || !items || items->items.size() != w.items.size()) {
    why = "the line does not carry the message's tag and items";
    return false;
  }
  for (size_t i = 0; i < w.items.size(); ++i) {
    const Json& item = items->items[i];
    const Json *key = item.Member("key"), *type = item.Member("type"), *value = item.Member("value");
    if (!key || key->text != Points(w.items[i].key) || !type || type->number != std::to_string(w.items[i].type) ||
        !value || !ValueIs(w.items[i], *value)) {
      why = FuzzFormat("item %zu is not printed as it was sent", i);
      return false;
    }
  }
  return true;
}

// ---- the tray's answer and progress checks -----------------------------------------------

namespace {

// The request lives at a fixed address and its token is that address, so the
// corpus can name it.
constexpr uintptr_t kRequestAddress = 0x0000012345670000ull;

CTrayUi* Request() {
  static CTrayUi* request = [] {
    void* at = VirtualAlloc(reinterpret_cast<void*>(kRequestAddress), sizeof(CTrayUi), MEM_RESERVE | MEM_COMMIT,
                            PAGE_READWRITE);
    return at == reinterpret_cast<void*>(kRequestAddress) ? new (at) CTrayUi() : nullptr;
  }();
  return request;
}

}  // namespace

void TrayAnswerCorpus(FuzzCorpus& c) {
  MessageTokens(c);
  c.Token(LittleEndianBytes(kRequestAddress, 8));
  std::string obj = LittleEndianBytes(kRequestAddress, 8);
  c.Seed(WireBytes({{"_obj_64", PT_UINT64, obj}, {"userresp", PT_UINT32, LittleEndianBytes(1, 4)}}));
  c.Seed(WireBytes({{"userresp", PT_UINT32, LittleEndianBytes(2, 4)},
                    {"_msgwnd_", PT_UINT32, LittleEndianBytes(0x10020, 4)},
                    {"_obj_64", PT_UINT64, obj}}));
  c.Seed(WireBytes({{"_obj_64", PT_UINT32, obj.substr(0, 4)}, {"_obj_64", PT_UINT64, obj}}));
  c.Seed(WireBytes({{"_obj_64", PT_UINT64, obj + "x"}, {"_obj_64", PT_UINT64, obj}}));
  c.Seed(WireBytes({{"_obj_64", PT_UINT64, LittleEndianBytes(kRequestAddress + 1, 8)}}));
  c.Seed(WireBytes({{"_obj_64", PT_UINT64, obj}}) + "\x00");
}

bool FuzzTrayAnswer(uint8_t* data, size_t size, std::string& why) {
  CTrayUi* request = Request();
  if (!request) {
    why = "the request could not be placed at its fixed address";
    return false;
  }
  COPYDATASTRUCT cds{kTrayAnswerData, DWORD(size), data};
  tag_PropertyList answer;
  bool accepted = ParseTrayAnswer(&cds, kRequestAddress, answer);
  // Accepted: exactly one message of more than 4 bytes whose first item keyed
  // "_obj_64" with type 8 holds the request's address in 8 bytes.
  WireList w = ReadWireList(data, size);
  bool want = size > 4 && size <= kTrayMaxAnswerBytes && w.ok && w.consumed == size;
  if (want) {
    size_t i = 0;
    while (i < w.items.size() && !(w.items[i].key == "_obj_64" && w.items[i].type == PT_UINT64)) ++i;
    want = i < w.items.size() && w.items[i].value == LittleEndianBytes(kRequestAddress, 8);
  }
  if (accepted != want) {
    why = accepted ? "an answer outside the accepted set was accepted" : "a well-formed answer for the request was refused";
    return false;
  }
  if (accepted && !SameItems(answer.items, w.items, why)) return false;
  // Another request never accepts it.
  COPYDATASTRUCT other{kTrayAnswerData ^ 1, DWORD(size), data};
  if (ParseTrayAnswer(&other, kRequestAddress, answer)) {
    why = "an answer with another dwData was accepted";
    return false;
  }
  return true;
}

void TrayProgressCorpus(FuzzCorpus& c) {
  std::string seed;
  for (uint32_t message : {1315u, 1316u, 1317u}) {
    seed += LittleEndianBytes(message, 4) + LittleEndianBytes(kRequestAddress >> 32, 8) +
            LittleEndianBytes(kRequestAddress & 0xFFFFFFFFu, 8);
    c.Seed(seed);
  }
  c.Seed(LittleEndianBytes(1316, 4) + LittleEndianBytes(kRequestAddress >> 32, 8) +
         LittleEndianBytes(0xFFFFFFFF00000000ull | (kRequestAddress & 0xFFFFFFFFu), 8) + LittleEndianBytes(1315, 4) +
         LittleEndianBytes(0, 8) + LittleEndianBytes(kRequestAddress, 8));
  c.Token(LittleEndianBytes(kRequestAddress >> 32, 8));
  c.Token(LittleEndianBytes(kRequestAddress & 0xFFFFFFFFu, 8));
}

// Records of (message, wParam, lParam); each accepted one moves the state.
bool FuzzTrayProgress(uint8_t* data, size_t size, std::string& why) {
  CTrayUi* request = Request();
  if (!request) {
    why = "the request could not be placed at its fixed address";
    return false;
  }
  request->m_trayState = kTrayStateNone;
  LONG want = kTrayStateNone;
  for (size_t at = 0; at + 20 <= size; at += 20) {
    uint32_t message = 0;
    uint64_t wParam = 0, lParam = 0;
    memcpy(&message, data + at, 4);
    memcpy(&wParam, data + at + 4, 8);
    memcpy(&lParam, data + at + 12, 8);
    bool accepted = IsProgressFor(message, WPARAM(wParam), LPARAM(lParam), kRequestAddress);
    bool progress = message == kTrayMsgReceived || message == kTrayMsgInProgress || message == kTrayMsgFinished;
    bool named = ((wParam << 32) | (lParam & 0xFFFFFFFFu)) == kRequestAddress;
    if (accepted != (progress && named)) {
      why = FuzzFormat("message %u (%llx, %llx) %s", message, (unsigned long long)wParam, (unsigned long long)lParam,
                       accepted ? "was taken for the request's progress" : "names the request but was ignored");
      return false;
    }
    if (!accepted) continue;
    request->OnProgress(message);
    if (message == kTrayMsgReceived && want == kTrayStateNone) want = kTrayStateReceived;
    if (message == kTrayMsgInProgress && want < kTrayStateInProgress) want = kTrayStateInProgress;
    if (message == kTrayMsgFinished) want = kTrayStateFinished;
    if (request->m_trayState != want) {
      why = FuzzFormat("after message %u the tray state is %ld, not %ld", message, (long)request->m_trayState, (long)want);
      return false;
    }
  }
  return true;
}
