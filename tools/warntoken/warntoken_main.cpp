// tolmar-warntoken.exe: opens a warning address the way the warning service
// does and prints the warning query it carries.
//
//   tolmar-warntoken.exe --key SECRET_KEY_FILE [--salt SALT_FILE] (ADDRESS | TOKEN | --file PATH)
//
// SECRET_KEY_FILE holds the service's X25519 secret key as 64 hexadecimal
// characters, SALT_FILE the signature salt as 32. The input is a whole
// warning address ("https://HOST/warn/?TOKEN") or the Base64 token alone.
// Checks, in order: Base64, header, length field, sealed session key,
// cipher padding, inflated length, digest; with a salt also the signature.
//
// Exit codes: 0 read (and the signature equal when a salt was given),
// 1 usage or unreadable files, 2 not Base64, 3 header, 4 length field,
// 5 sealed key does not open, 6 cipher padding, 7 payload, 8 digest,
// 9 signature differs.
#include <windows.h>

#include <openssl/idea.h>
#include <sodium.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "url/warning_service.h"
#include "url/warning_token.h"

namespace {

int Fail(int code, const char* what) {
  fprintf(stderr, "tolmar-warntoken: %s\n", what);
  return code;
}

bool ReadFileText(const wchar_t* path, std::string* out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buf[4096];
  DWORD got = 0;
  out->clear();
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out->append(buf, got);
  CloseHandle(h);
  return true;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string Narrow(const wchar_t* s) {
  std::string out;
  for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The token part of a warning address (or the input itself).
std::string TokenText(const std::string& input) {
  size_t at = input.find("/warn/?");
  return at == std::string::npos ? input : input.substr(at + 7);
}

bool DecodeBase64(const std::string& text, std::string* out) {
  out->assign(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(&(*out)[0]), out->size(), text.c_str(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out->resize(length);
  return true;
}

bool Inflate(const std::string& stream, std::string* out) {
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  char buf[16384];
  int status = Z_OK;
  out->clear();
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    status = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  bool complete = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return complete;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%XX" a byte.
std::string FormDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Field {
  std::string key, value;
};

std::vector<Field> SplitQuery(const std::string& query) {
  std::vector<Field> fields;
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t eq = pair.find('=');
    fields.push_back({pair.substr(0, eq), eq == std::string::npos ? std::string() : pair.substr(eq + 1)});
    at = end + 1;
  }
  return fields;
}

std::string Value(const std::vector<Field>& fields, const char* key) {
  for (const Field& f : fields)
    if (f.key == key) return f.value;
  return std::string();
}

// Prints the query's fields; with a salt, recomputes the signature.
int ShowQuery(const std::string& query, const std::string& salt) {
  printf("query: %s\n", query.c_str());
  std::vector<Field> fields = SplitQuery(query);
  for (const Field& f : fields) printf("  %s = %s\n", f.key.c_str(), f.value.c_str());
  if (salt.empty()) return 0;
  std::string input =
      Value(fields, "from") + Value(fields, "type") + FormDecode(Value(fields, "url")) + Value(fields, "ver") + salt;
  std::string expected = Md5Hex(input.data(), input.size());
  const std::string sign = Value(fields, "sign");
  bool equal = sign == expected;
  printf("sign: %s, recomputed %s: %s\n", sign.c_str(), expected.c_str(), equal ? "equal" : "differs");
  return equal ? 0 : 9;
}

int OpenToken(const std::string& text, const uint8_t secret[32], const std::string& salt) {
  // A warning address whose token could not be sealed carries the query itself.
  if (text.rfind("from=", 0) == 0) {
    printf("sealed: no (plain query)\n");
    return ShowQuery(text, salt);
  }
  std::string token;
  if (!DecodeBase64(text, &token)) return Fail(2, "the token is not Base64");
  printf("token: %zu bytes\n", token.size());
  static const uint8_t kFixed[] = {12, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 4, 0, 1, 4};
  if (token.size() < kTokenHeaderBytes + kSealedKeyBytes + 8) return Fail(3, "the token is too short");
  for (size_t i = 0; i < sizeof(kFixed); ++i) {
    if (i >= 2 && i < 6) continue;  // the length field
    if (i == kTokenKeyIdOffset) continue;
    if (static_cast<uint8_t>(token[i]) != kFixed[i]) return Fail(3, "the header is not a warning token's");
  }
  printf("key id: %u\n", static_cast<unsigned>(static_cast<uint8_t>(token[kTokenKeyIdOffset])));
  const uint32_t lengthField = BigEndian32(token, 2);
  printf("length field: %u (token length - 12 = %zu)\n", lengthField, token.size() - 12);
  if (lengthField != token.size() - 12) return Fail(4, "the length field does not match the token");

  const uint8_t* sealed = reinterpret_cast<const uint8_t*>(token.data()) + kTokenHeaderBytes;
  uint8_t key[kSessionKeyBytes];
  if (crypto_box_open_easy(key, sealed, crypto_box_MACBYTES + kSessionKeyBytes,
                           reinterpret_cast<const uint8_t*>(kWarnServiceTable.Nonce), sealed + 32, secret) != 0)
    return Fail(5, "the sealed session key does not open with this secret key");

  const std::string cipher = token.substr(kTokenHeaderBytes + kSealedKeyBytes);
  if (cipher.size() % 8 != 0) return Fail(6, "the cipher text is not whole blocks");
  IDEA_KEY_SCHEDULE encrypt, decrypt;
  IDEA_set_encrypt_key(key, &encrypt);
  IDEA_set_decrypt_key(&encrypt, &decrypt);
  std::string plain(cipher.size(), '\0');
  for (size_t at = 0; at < cipher.size(); at += 8)
    IDEA_ecb_encrypt(reinterpret_cast<const unsigned char*>(&cipher[at]), reinterpret_cast<unsigned char*>(&plain[at]),
                     &decrypt);
  const size_t padding = static_cast<unsigned char>(plain.back());
  if (padding < 1 || padding > 8) return Fail(6, "the padding is wrong");
  for (size_t i = plain.size() - padding; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != padding) return Fail(6, "the padding is wrong");
  plain.resize(plain.size() - padding);

  if (plain.size() < 4) return Fail(7, "the payload is too short");
  const uint32_t length = BigEndian32(plain, 0);
  std::string query;
  if (!Inflate(plain.substr(4), &query)) return Fail(7, "the payload does not inflate");
  if (query.size() != length) return Fail(7, "the payload's length does not match");
  uint8_t digest[16];
  Md5(query.data(), query.size(), digest);
  if (memcmp(digest, token.data() + kTokenDigestOffset, 16) != 0) return Fail(8, "the digest does not match");
  printf("digest: ok\n");
  return ShowQuery(query, salt);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t *keyFile = nullptr, *saltFile = nullptr, *inputFile = nullptr, *input = nullptr;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (wcscmp(argv[i], L"--key") == 0 && hasValue) keyFile = argv[++i];
    else if (wcscmp(argv[i], L"--salt") == 0 && hasValue) saltFile = argv[++i];
    else if (wcscmp(argv[i], L"--file") == 0 && hasValue) inputFile = argv[++i];
    else if (!input && argv[i][0] != L'-') input = argv[i];
    else return Fail(1, "usage: tolmar-warntoken.exe --key FILE [--salt FILE] (ADDRESS | TOKEN | --file PATH)");
  }
  if (!keyFile || (!input == !inputFile))
    return Fail(1, "usage: tolmar-warntoken.exe --key FILE [--salt FILE] (ADDRESS | TOKEN | --file PATH)");
  if (sodium_init() < 0) return Fail(1, "libsodium did not start");

  std::string keyText, salt, text;
  uint8_t secret[32];
  if (!ReadFileText(keyFile, &keyText) || !ParseHexBytes(Trim(keyText).c_str(), secret, sizeof(secret)))
    return Fail(1, "the key file does not hold 64 hexadecimal characters");
  if (saltFile) {
    if (!ReadFileText(saltFile, &salt)) return Fail(1, "the salt file cannot be read");
    salt = Trim(salt);
  }
  if (inputFile) {
    if (!ReadFileText(inputFile, &text)) return Fail(1, "the input file cannot be read");
  } else {
    text = Narrow(input);
  }
  int code = OpenToken(TokenText(Trim(text)), secret, salt);
  sodium_memzero(secret, sizeof(secret));
  fflush(stdout);
  return code;
}
