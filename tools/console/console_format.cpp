#include "console_format.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/property_list.h"

namespace {

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendEscaped(std::string& out, unsigned cp) {
  char buf[8];
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    snprintf(buf, sizeof buf, "\\u%04x", cp);
    out += buf;
  } else {
    AppendUtf8(out, cp);
  }
}

std::string Number(unsigned long long v) { return std::to_string(v); }

unsigned long long LittleEndian(const std::string& bytes) {
  unsigned long long v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The value of one item as JSON: texts as strings, integers as numbers,
// anything that does not have its type's shape as hex.
std::string ItemValue(const tag_PropertyItem& item) {
  const std::string& v = item.Value;
  switch (item.Type & 0xFFFF) {
    case PT_UINT32:
      if (v.size() == 4) return Number(LittleEndian(v));
      break;
    case PT_UINT64:
      if (v.size() == 8) return Number(LittleEndian(v));
      break;
    case PT_BYTE:
      if (v.size() == 1) return Number(LittleEndian(v));
      break;
    case PT_ASTR:
      return JsonBytes(v.data(), v.size());
    case PT_WSTR:
      if (v.size() % 2 == 0) {
        size_t chars = v.size() / 2;
        std::wstring w(chars, L'\0');
        if (chars) memcpy(&w[0], v.data(), v.size());
        size_t len = w.find(L'\0');
        return JsonWide(w.data(), len == std::wstring::npos ? chars : len);
      }
      break;
    default:
      break;
  }
  return "\"" + HexBytes(v.data(), v.size()) + "\"";
}

}  // namespace

std::string JsonWide(const wchar_t* text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    unsigned cp = static_cast<unsigned short>(text[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < length) {
      unsigned lo = static_cast<unsigned short>(text[i + 1]);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
    AppendEscaped(out, cp);
  }
  return out + "\"";
}

std::string JsonBytes(const char* data, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      AppendEscaped(out, c);
    }
  }
  return out + "\"";
}

std::string HexBytes(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

std::string FormatCopyData(const wchar_t* windowClass, ULONG_PTR dwData, const void* payload, size_t size) {
  if (!payload) size = 0;
  char head[64];
  snprintf(head, sizeof head, "\"dwData\":\"0x%08lx\"", static_cast<unsigned long>(dwData & 0xFFFFFFFF));
  char dwChars[4];
  for (int i = 0; i < 4; ++i) dwChars[i] = static_cast<char>((dwData >> (8 * i)) & 0xFF);

  std::string line = "{\"class\":" + JsonWide(windowClass, wcslen(windowClass)) + "," + head +
                     ",\"dwDataText\":" + JsonBytes(dwChars, 4) + ",\"size\":" + Number(size);
  const char* bytes = static_cast<const char*>(payload);
  tag_PropertyList list;
  if (size >= 4 && ParsePropertyList(list, bytes + 4, size - 4)) {
    line += ",\"tag\":" + JsonBytes(bytes, 4) + ",\"items\":[";
    for (size_t i = 0; i < list.items.size(); ++i) {
      const tag_PropertyItem& item = list.items[i];
      if (i) line += ",";
      line += "{\"key\":" + JsonBytes(item.Key.data(), item.Key.size()) + ",\"type\":" +
              Number(item.Type & 0xFFFF) + ",\"value\":" + ItemValue(item) + "}";
    }
    line += "]";
  } else {
    line += ",\"raw\":\"" + HexBytes(payload, size) + "\"";
  }
  return line + "}";
}

void ConsoleWriteLine(FILE* out, const std::string& line) {
  static std::mutex lock;
  std::string whole = line + '\n';
  std::lock_guard<std::mutex> guard(lock);
  fwrite(whole.data(), 1, whole.size(), out);
  fflush(out);
}
