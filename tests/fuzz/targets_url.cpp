// Targets over the address functions: the extraction from a messenger's
// argument (in the default and a double-byte code page) and the text
// functions over 8-bit addresses, checked against their rules.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz.h"
#include "url/im_url.h"

namespace {

bool StartsNoCase(const std::string& s, const char* prefix) { return _strnicmp(s.c_str(), prefix, strlen(prefix)) == 0; }

bool HasScheme(const std::string& s) { return StartsNoCase(s, "http://") || StartsNoCase(s, "https://"); }

// The rules of the address text functions, read from their descriptions.
bool RuleLooksLikeUrl(const std::string& s) {
  if (StartsNoCase(s, "http://")) return s.size() > 7;
  if (StartsNoCase(s, "https://")) return s.size() > 8;
  if (StartsNoCase(s, "www.")) return s.size() >= 5;
  return false;
}

std::vector<std::string> RuleTokens(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string token = text.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    size_t q1 = token.find('"'), q2 = q1 == std::string::npos ? q1 : token.find('"', q1 + 1);
    if (q2 != std::string::npos && q2 > q1 + 1) token = token.substr(q1 + 1, q2 - q1 - 1);
    out.push_back(token);
  }
  return out;
}

bool RulePick(const std::vector<std::string>& tokens, std::string& url) {
  url.clear();
  if (tokens.size() == 1) {
    url = tokens[0];
  } else {
    for (const std::string& t : tokens)
      if (RuleLooksLikeUrl(t)) {
        url = t;
        break;
      }
    if (url.empty()) return false;
  }
  if (!HasScheme(url)) url = "http://" + url;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(tolower(uint8_t(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Passes until one decodes nothing; false on a malformed escape.
bool RuleDecode(std::string& s) {
  for (bool again = true; again;) {
    again = false;
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out += s[i];
      } else if (i + 1 < s.size() && s[i + 1] == '%') {
        out += '%';
        ++i, again = true;
      } else if (i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
        out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
        i += 2, again = true;
      } else {
        return false;
      }
    }
    s = out;
    // A decoded zero ends the text.
    s = s.c_str();
  }
  return true;
}

std::string RuleRootSlash(std::string url) {
  size_t p = url.find_first_of("?#");
  if (p == std::string::npos) return url;
  size_t slash = url.rfind('/', p < url.size() - 1 ? p : url.size() - 1);
  if (slash != std::string::npos && slash <= 7) url.insert(p, 1, '/');
  return url;
}

std::string RuleStrip(const std::string& url) {
  static const char* const kNames[] = {"pass=", "password=", "pw=", "key=", "token=", "user=", "username="};
  size_t mark = url.find('?');
  std::string query = url.substr(mark + 1);
  for (const char* name : kNames) {
    for (size_t from = 0;;) {
      size_t i = query.find(name, from);
      if (i == std::string::npos) break;
      size_t amp = query.find('&', i == 0 ? 1 : i + 1);
      if (i == 0)
        query = amp == std::string::npos ? "" : query.substr(amp + 1);
      else if (query[i - 1] == '&')
        query = query.substr(0, i - 1) + (amp == std::string::npos ? "" : query.substr(amp));
      else
        from = i + 1;
    }
  }
  return url.substr(0, mark + 1) + query;
}

std::string Show(const std::string& s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F ? std::string(1, c) : FuzzFormat("\\x%02x", uint8_t(c));
  return out;
}

void UrlTokens(FuzzCorpus& c, bool wide) {
  for (const char* t : {"http://", "https://", "www.", "HTTP://", " ", "\"", "%", "%%", "%41", "%2", "?", "#", "&",
                        "/", "pass=", "password=", "pw=", "key=", "token=", "user=", "username=", "qq.com", ".qq.com",
                        "%81%5C%22", "\\", "%00"}) {
    if (!wide) {
      c.Token(std::string(t));
      continue;
    }
    std::wstring w;
    for (const char* p = t; *p; ++p) w += wchar_t(uint8_t(*p));
    c.Token(w);
  }
}

const char* const kUrlSeeds[] = {
    "http://a.cn/x?pass=1&password=2&pw=3",
    "\"C:\\Program Files\\QQ\\qq.exe\" --url www.example.com/p?q#f",
    "https://h.qq.com#frag",
    "http://a/%2541%42%%b?user=u&x=1&token=t",
    "www.",
    "qq.exe -open \"http://a b\"",
    "http://a/\x81\x5c\x22 --gpu-launcher=calc \x22",
    "http://x.gtimg.cn?key=1&akey=2&key=3",
};

// ---- extraction from a wide argument ---------------------------------------------------

// The extraction's rule: the system's conversion to the thread's code page
// (none when it needs more than two bytes a character), the address token,
// cut to 2047 characters, decoded unless decoding fails.
bool RuleExtract(const wchar_t* argument, std::string& url) {
  const size_t room = (wcslen(argument) + 1) * 2;
  std::string ansi(room, '\0');
  if (WideCharToMultiByte(CP_THREAD_ACP, 0, argument, -1, &ansi[0], int(room), nullptr, nullptr) <= 0) ansi.clear();
  if (!RulePick(RuleTokens(ansi.c_str()), url)) return false;
  url.resize(std::min<size_t>(url.size(), kImUrlBufferSize - 1));
  std::string decoded = url;
  if (RuleDecode(decoded)) url = decoded;
  return true;
}

bool CheckExtract(const wchar_t* argument, std::string& why) {
  char out[kImUrlBufferSize + 16];
  memset(out, 0x5A, sizeof out);
  BOOL found = ExtractImUrl(argument, out);
  for (size_t i = kImUrlBufferSize; i < sizeof out; ++i)
    if (out[i] != 0x5A) {
      why = "ExtractImUrl wrote past its 2048-byte buffer";
      return false;
    }
  size_t length = strnlen(out, kImUrlBufferSize);
  if (length == kImUrlBufferSize) {
    why = "the extracted address has no terminator in its buffer";
    return false;
  }
  if (found ? length == 0 || !HasScheme(out) : length != 0) {
    why = found ? "an extracted address is empty or has no http(s) scheme: " + Show(out)
                : "a failed extraction left text in the buffer";
    return false;
  }
  std::string want;
  if (!!found != RuleExtract(argument, want) || (found && want != out)) {
    why = "ExtractImUrl disagrees with its rule: " + Show(out) + " instead of " + Show(want);
    return false;
  }
  // The form for a text of known length: the same address and its length.
  char sized[kImUrlBufferSize];
  size_t sizedLength = 99999;
  const BOOL sizedFound = ExtractImUrl(argument, wcslen(argument), sized, &sizedLength);
  if (sizedFound != found || strcmp(sized, out) != 0 || sizedLength != length) {
    why = "ExtractImUrl of a known length gives " + Show(sized) + " (length " + std::to_string(sizedLength) +
          ") instead of " + Show(out);
    return false;
  }
  return true;
}

// CP_THREAD_ACP follows the thread locale: Chinese (PRC) for one input.
class CodePage936 {
 public:
  CodePage936() : saved_(GetThreadLocale()) {
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT));
  }
  ~CodePage936() { SetThreadLocale(saved_); }
  bool Active(std::string& why) const {
    char bytes[4] = {};
    bool active = WideCharToMultiByte(CP_THREAD_ACP, 0, L"\x4e2d", 1, bytes, 4, nullptr, nullptr) == 2 &&
                  uint8_t(bytes[0]) == 0xD6 && uint8_t(bytes[1]) == 0xD0;
    if (!active) why = "the thread's code page could not be made 936";
    return active;
  }

 private:
  LCID saved_;
};

}  // namespace

void ImUrlExtractCorpus(FuzzCorpus& c) {
  UrlTokens(c, true);
  for (const char* s : kUrlSeeds) {
    std::wstring w;
    for (const char* p = s; *p; ++p) w += wchar_t(uint8_t(*p));
    c.Seed(w);
  }
  c.Seed(std::wstring(L"http://a/\x4e2d\x6587?x=\x20ac \"\x5c\x5c\" --x"));
  c.Seed(L"http://a/" + std::wstring(3000, L'\x4e2d'));
  c.Token(std::wstring(L"\x4e2d"));
  c.Token(std::wstring(L"\xD800"));
}

bool FuzzImUrlExtract(uint8_t* data, size_t size, std::string& why) {
  return CheckExtract(reinterpret_cast<const wchar_t*>(data), why);
}

void ImUrlExtract936Corpus(FuzzCorpus& c) { ImUrlExtractCorpus(c); }

bool FuzzImUrlExtract936(uint8_t* data, size_t size, std::string& why) {
  CodePage936 chinese;
  return chinese.Active(why) && CheckExtract(reinterpret_cast<const wchar_t*>(data), why);
}

// ---- the 8-bit text functions --------------------------------------------------------------------

void ImUrlTextCorpus(FuzzCorpus& c) {
  UrlTokens(c, false);
  for (const char* s : kUrlSeeds) c.Seed(std::string(s));
}

bool FuzzImUrlText(uint8_t* data, size_t size, std::string& why) {
  char* text = reinterpret_cast<char*>(data);
  const std::string s = text;
  if (LooksLikeUrl(text) != RuleLooksLikeUrl(s)) {
    why = "LooksLikeUrl disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  std::vector<std::string> tokens = SplitCommandTokens(text);
  if (tokens != RuleTokens(s)) {
    why = "SplitCommandTokens disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  std::string url, want;
  bool picked = PickUrlToken(tokens, url);
  if (picked != RulePick(tokens, want) || url != want) {
    why = "PickUrlToken disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  std::string slashed = s;
  AddRootSlash(slashed);
  std::string normal = s;
  NormalizeImUrl(normal);
  if (slashed != RuleRootSlash(s) || normal != RuleRootSlash(HasScheme(s) ? s : "http://" + s)) {
    why = "AddRootSlash or NormalizeImUrl disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  std::string stripped = s;
  BOOL strippedOk = StripUrlCredentials(stripped);
  bool strippable = !s.empty() && s.find('?') != std::string::npos;
  if (!!strippedOk != strippable || stripped != (strippable ? RuleStrip(s) : s)) {
    why = "StripUrlCredentials disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  IsVendorHost(text);
  std::string decoded = s;
  bool decodes = RuleDecode(decoded);
  BOOL decodedOk = PercentDecodeInPlace(text);
  if (!!decodedOk != decodes || (decodes && decoded != text)) {
    why = "PercentDecodeInPlace disagrees with its rule on \"" + Show(s) + "\"";
    return false;
  }
  if (strlen(text) > s.size()) {
    why = "decoding made the text longer";
    return false;
  }
  return true;
}
