// The warning page address: the query text, its token, the service settings,
// and the proof that the warning service can read a token
// (tolmar-warntoken.exe with the build's test key pair).
#include <gtest/gtest.h>
#include <windows.h>

#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/registry_guard.h"
#include "common/test_support.h"
#include "url/url_text.h"
#include "url/warning_token.h"
#include "url/warning_url.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

const char kSalt[] = "00112233445566778899aabbccddeeff";

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring KeyDir() { return testsupport::Env(L"TOLMAR_BIN") + L"\\warnkey"; }
std::string KeyFile(const wchar_t* name) {
  std::string text = ReadFileBytes(KeyDir() + L"\\" + name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The built-in table with the test salt.
tag_WarnService SaltedService() {
  tag_WarnService service = kWarnServiceTable;
  memcpy(service.SignSalt, kSalt, sizeof(kSalt));
  return service;
}

// The value of one field of a query text.
std::wstring Field(const std::wstring& query, const wchar_t* key) {
  std::wstring marker = std::wstring(key) + L"=";
  size_t at = query.rfind(L"&" + marker) != std::wstring::npos ? query.rfind(L"&" + marker) + 1 : 0;
  if (query.compare(at, marker.size(), marker) != 0) return L"<missing>";
  at += marker.size();
  return query.substr(at, query.find(L'&', at) - at);
}

TEST(UrlEncodeForQuery, SpacesLettersDigitsAndEverythingElse) {
  char e[4] = {};
  WideCharToMultiByte(CP_THREAD_ACP, 0, L"\u00e9", 1, e, 2, nullptr, nullptr);
  char escaped[8];
  snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(e[0]));
  struct Case {
    std::wstring address, encoded;
  } cases[] = {
      {L"http://a.cn/x y?q=1&r=~", L"http%3A%2F%2Fa%2Ecn%2Fx+y%3Fq%3D1%26r%3D%7E"},
      {L"AZaz09", L"AZaz09"},
      {L"caf\u00e9", L"caf" + W(escaped)},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, UrlEncodeForQuery(c.address.c_str()));
  EXPECT_EQ(L"", UrlEncodeForQuery(nullptr));
}

TEST(UrlEncodeForQuery, StopsBeforeTheLimit) {
  EXPECT_EQ(std::wstring(2083, L'a'), UrlEncodeForQuery(std::wstring(5000, L'a').c_str()));
  // Escapes are never cut in half: 694 whole ones fit.
  std::wstring escapes = UrlEncodeForQuery(std::wstring(5000, L'/').c_str());
  EXPECT_EQ(694u * 3, escapes.size());
  EXPECT_EQ(L"%2F", escapes.substr(escapes.size() - 3));
}

TEST(BuildWarningQuery, FieldsInOrderWithTheirSignature) {
  tag_WarnService service = SaltedService();
  tag_WarnInputs inputs = {&service, L"M-1", 2};
  tag_WarningQuery q =
      BuildWarningQuery(inputs, L"http://bad.example/a b", L"", 3, L"weixin_webmon", L"3.9.6.42");
  EXPECT_EQ(L"from=weixin_webmon&type=3&mid=M-1&ucode=" + q.CheckCode + L"&Vornsafeparam=" + q.Tick +
                L"&url=http%3A%2F%2Fbad%2Eexample%2Fa+b&ver=3.9.6.42&sign=5ac8f5735030cb918a08deff9e848b86"
                L"&refer=&method=0&pid=Vornsafe&pur=2",
            q.Query);
  // The check code is the low 16 bits of a tick count read just after the
  // tick text, times the multiplier.
  const uint32_t tick = static_cast<uint32_t>(wcstoul(q.Tick.c_str(), nullptr, 10));
  const uint32_t code = static_cast<uint32_t>(wcstoul(q.CheckCode.c_str(), nullptr, 10));
  bool matches = false;
  for (uint32_t later = 0; later <= 1000 && !matches; ++later)
    matches = ((((tick + later) & 0xFFFF) * service.CheckMultiplier) & 0xFFFF) == code;
  EXPECT_TRUE(matches) << q.Tick << " " << q.CheckCode;
}

TEST(BuildWarningQuery, WithoutSaltFromTagOrMachineId) {
  tag_WarnService unsalted = kWarnServiceTable;
  tag_WarnInputs inputs = {&unsalted, L"", 0};
  tag_WarningQuery q = BuildWarningQuery(inputs, L"http://x.cn/", L"", 1, L"weixin_webmon", L"1.0.0.1");
  EXPECT_EQ(L"", Field(q.Query, L"sign"));
  EXPECT_EQ(L"", Field(q.Query, L"mid"));
  EXPECT_NE(std::wstring::npos, q.Query.find(L"&mid=&ucode="));
  EXPECT_TRUE(BuildWarningQuery(inputs, L"http://x.cn/", L"", 1, L"", L"1").Query.empty());
  EXPECT_TRUE(BuildWarningQuery(inputs, L"http://x.cn/", L"", 1, nullptr, L"1").Query.empty());
  EXPECT_EQ("", BuildWarningUrlWith(inputs, "http://x.cn/", 1, L"", "1"));
}

TEST(BuildWarningQuery, LongAddressIsCutButFullySigned) {
  tag_WarnService service = SaltedService();
  tag_WarnInputs inputs = {&service, L"m", 0};
  std::wstring address = L"http://long.example/" + std::wstring(3000, L'x');
  tag_WarningQuery q = BuildWarningQuery(inputs, address.c_str(), L"", 2, L"f", L"v");
  EXPECT_EQ(2083u, Field(q.Query, L"url").size());
  std::string signed_ = "f2" + WideToMulti(CP_THREAD_ACP, address.c_str()) + "v" + kSalt;
  EXPECT_EQ(W(Md5Hex(signed_.data(), signed_.size())), Field(q.Query, L"sign"));
}

TEST(WarningToken, CipherAndCompressionPieces) {
  // The IDEA reference vector, big-endian words.
  const uint8_t key[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  std::string cipher = IdeaEcbEncryptPadded(std::string("\x00\x00\x00\x01\x00\x02\x00\x03", 8), key);
  ASSERT_EQ(16u, cipher.size());  // a whole block of padding follows
  EXPECT_EQ(std::string("\x11\xfb\xed\x2b\x01\x98\x6d\xe5", 8), cipher.substr(0, 8));
  for (size_t length : {0u, 1u, 7u, 8u, 15u, 16u, 17u})
    EXPECT_EQ(8 * (length / 8 + 1), IdeaEcbEncryptPadded(std::string(length, 'p'), key).size()) << length;

  // More than one 16384-byte piece comes back whole from a level-5 stream.
  std::string plain;
  for (int i = 0; plain.size() < 40000; ++i) plain += "from=weixin_webmon&n=" + std::to_string(i * 7919) + "&";
  std::string stream;
  ASSERT_TRUE(DeflateLevel5(plain.data(), plain.size(), &stream));
  EXPECT_EQ(std::string("\x78\x5e", 2), stream.substr(0, 2));
  std::string back(plain.size(), '\0');
  uLongf backSize = static_cast<uLongf>(back.size());
  ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&back[0]), &backSize,
                             reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size())));
  EXPECT_EQ(plain, back.substr(0, backSize));
}

// A fresh service key pair in a one-entry table, and a session key.
struct SealKit {
  explicit SealKit(uint8_t keyId) {
    ok = sodium_init() >= 0;
    crypto_box_keypair(publicKey, secretKey);
    memcpy(entry.PublicKey, publicKey, 32);
    entry.KeyLength = 32;
    entry.KeyId = keyId;
    ok = ok && MakeSessionKey(session);
    context = {session, &entry, 1, kWarnServiceTable.Nonce};
  }
  bool ok;
  uint8_t publicKey[32], secretKey[32];
  tag_WarnKeyEntry entry = {};
  uint8_t session[kSessionKeyBytes];
  tag_WarnKeyContext context;
};

TEST(WarningToken, HeaderLengthDigestAndSealedKey) {
  SealKit kit(9);
  ASSERT_TRUE(kit.ok);
  tag_WarnKeyContext& context = kit.context;
  const uint8_t* session = kit.session;
  const uint8_t* secretKey = kit.secretKey;
  tag_WarnKeyEntry& entry = kit.entry;

  const std::string plain = "from=weixin_webmon&type=2";
  std::string token, stream;
  ASSERT_TRUE(SealWarningToken(plain.data(), plain.size(), context, &token));
  ASSERT_TRUE(DeflateLevel5(plain.data(), plain.size(), &stream));
  EXPECT_EQ(33u + 64u + 8 * ((4 + stream.size()) / 8 + 1), token.size());
  EXPECT_EQ(std::string("\x0c\x05", 2), token.substr(0, 2));
  const uint32_t length = (uint8_t(token[2]) << 24) | (uint8_t(token[3]) << 16) | (uint8_t(token[4]) << 8) | uint8_t(token[5]);
  EXPECT_EQ(token.size() - 12, length);
  EXPECT_EQ(std::string(6, '\0'), token.substr(6, 6));
  EXPECT_EQ(std::string("\x02\x04\x09\x01\x04", 5), token.substr(12, 5));
  uint8_t digest[16];
  Md5(plain.data(), plain.size(), digest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 16), token.substr(17, 16));
  // Authenticator and key first, the ephemeral public key last.
  const uint8_t* sealed = reinterpret_cast<const uint8_t*>(token.data()) + 33;
  uint8_t opened[16];
  ASSERT_EQ(0, crypto_box_open_easy(opened, sealed, 32, reinterpret_cast<const uint8_t*>(kWarnServiceTable.Nonce),
                                    sealed + 32, secretKey));
  EXPECT_EQ(0, memcmp(opened, session, 16));

  // Nothing to seal, or no key: no token.
  EXPECT_FALSE(SealWarningToken(plain.data(), 0, context, &token));
  tag_WarnKeyContext noKeys = {session, &entry, 0, kWarnServiceTable.Nonce};
  EXPECT_FALSE(SealWarningToken(plain.data(), plain.size(), noKeys, &token));
}

TEST(WarningUrl, BaseAddressAndPlainQueryWhenSealingFails) {
  tag_WarnService service = SaltedService();
  tag_WarnInputs inputs = {&service, L"m", 1};
  std::string url = BuildWarningUrlWith(inputs, "http://bad.example/\xe4\xbd\xa0", 2, L"weixin_webmon", "1.2.3.4");
  const std::string base = "https://warn.vornsafe.com/warn/?";
  ASSERT_EQ(base, url.substr(0, base.size()));
  EXPECT_EQ(std::string::npos, url.find("from="));  // sealed

  service.Keys[0].KeyLength = 0;  // a key entry the seal cannot use
  url = BuildWarningUrlWith(inputs, "http://bad.example/", 2, L"weixin_webmon", "1.2.3.4");
  EXPECT_EQ(base + "from=weixin_webmon&type=2&mid=m&", url.substr(0, base.size() + 32));
}

TEST(WarningService, SettingsReplaceTheKeyAndGiveTheSalt) {
  testutil::RegistryGuard registry;
  for (const wchar_t* name : {L"PublicKey", L"KeyId", L"SignSalt"}) registry.Delete(kWarnServiceKey, name);
  tag_WarnService service;
  ReadWarningService(&service);
  EXPECT_EQ(0, memcmp(kWarnServiceTable.Keys[0].PublicKey, service.Keys[0].PublicKey, 32));
  EXPECT_STREQ("", service.SignSalt);

  const std::string pub = KeyFile(L"service.pub");
  ASSERT_EQ(64u, pub.size());
  registry.SetString(kWarnServiceKey, L"PublicKey", W(pub).c_str());
  registry.SetDword(kWarnServiceKey, L"KeyId", 7);
  registry.SetString(kWarnServiceKey, L"SignSalt", W(kSalt).c_str());
  ReadWarningService(&service);
  uint8_t expected[32];
  ASSERT_TRUE(ParseHexBytes(pub.c_str(), expected, 32));
  EXPECT_EQ(0, memcmp(expected, service.Keys[0].PublicKey, 32));
  EXPECT_EQ(7, service.Keys[0].KeyId);
  EXPECT_STREQ(kSalt, service.SignSalt);
  EXPECT_STREQ(kWarnServiceTable.Nonce, service.Nonce);

  // Values of the wrong shape are not used.
  registry.SetString(kWarnServiceKey, L"PublicKey", (W(pub).substr(2) + L"zz").c_str());
  registry.SetString(kWarnServiceKey, L"SignSalt", W(kSalt).substr(1).c_str());
  ReadWarningService(&service);
  EXPECT_EQ(0, memcmp(kWarnServiceTable.Keys[0].PublicKey, service.Keys[0].PublicKey, 32));
  EXPECT_STREQ("", service.SignSalt);
  registry.SetString(kWarnServiceKey, L"PublicKey", W(pub).c_str());
  registry.SetDword(kWarnServiceKey, L"KeyId", 256);
  ReadWarningService(&service);
  EXPECT_EQ(kWarnServiceTable.Keys[0].KeyId, service.Keys[0].KeyId);
}

TEST(MachineId, PresentAbsentTooLongOrNotText) {
  const wchar_t* key = L"SOFTWARE\\Wow6432Node\\VornSafe\\Veravo";
  testutil::RegistryGuard registry;
  wchar_t id[kMachineIdChars];
  registry.SetString(key, L"mid", L"4f2a-machine");
  ReadMachineId(id);
  EXPECT_STREQ(L"4f2a-machine", id);
  registry.SetString(key, L"mid", std::wstring(150, L'm').c_str());
  ReadMachineId(id);
  EXPECT_STREQ(L"", id);
  registry.SetDword(key, L"mid", 5);
  ReadMachineId(id);
  EXPECT_STREQ(L"", id);
  registry.Delete(key, L"mid");
  ReadMachineId(id);
  EXPECT_STREQ(L"", id);
}

// Runs the warning service's tool on a file holding the input.
struct ToolRun {
  DWORD code;
  std::string out;
};
ToolRun OpenWithTool(const TempDir& dir, const std::string& input, const std::wstring& key = KeyDir() + L"\\service.key") {
  WriteFileBytes(dir / L"input.txt", input);
  std::wstring cmd = testsupport::Quote(testsupport::Env(L"TOLMAR_BIN") + L"\\tolmar-warntoken.exe") + L" --key " +
                     testsupport::Quote(key) + L" --salt " + testsupport::Quote(KeyDir() + L"\\sign.salt") +
                     L" --file " + testsupport::Quote(dir / L"input.txt");
  testsupport::ChildProcess child;
  if (!child.Start(cmd, dir / L"tool.out")) return {testsupport::kNotStarted, ""};
  long code = child.Wait(30000);
  return {static_cast<DWORD>(code), ReadFileBytes(dir / L"tool.out")};
}

std::string Base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return text.c_str();
}

std::string Unbase64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), text.c_str(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  bytes.resize(length);
  return bytes;
}

// The token's Base64 text read with this test's own alphabet (RFC 4648,
// "=" padding); empty when a character is not of it or the length is wrong.
std::string DecodeRfc4648(const std::string& text) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return "";
  std::string out;
  for (size_t at = 0; at < text.size(); at += 4) {
    uint32_t group = 0;
    int pad = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      const char* found = c ? strchr(kAlphabet, c) : nullptr;
      if (c == '=' && at + 4 == text.size() && i >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      if (!found || pad) return "";
      group = (group << 6) | static_cast<uint32_t>(found - kAlphabet);
    }
    for (int i = 0; i < 3 - pad; ++i) out += static_cast<char>((group >> (16 - 8 * i)) & 0xFF);
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(WarningToken, HeaderAlphabetAndBoxOrderAgainstValuesWorkedOutApart) {
  SealKit kit(1);
  ASSERT_TRUE(kit.ok);
  const tag_WarnKeyContext& context = kit.context;
  // Worked out with another zlib and MD5 (level 5): header bytes 0 to 32.
  struct Case {
    std::string plain;
    const char* header;
    size_t size;
  } cases[] = {
      {"from=weixin_webmon&type=2", "0c050000007d00000000000002040101042a2b044a0d4c226153da9a7274a42390", 137},
      {std::string(100, 'x'), "0c050000006d000000000000020401010" "4aed563ecafb4bcc5654c597a421547b2", 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain.substr(0, 20));
    std::string token;
    ASSERT_TRUE(SealWarningToken(c.plain.data(), c.plain.size(), context, &token));
    EXPECT_EQ(c.size, token.size());
    EXPECT_EQ(c.header, Hex(token.substr(0, 33)));
    // The sealed key: authenticator and key first, the ephemeral public key last.
    const uint8_t* sealed = reinterpret_cast<const uint8_t*>(token.data()) + 33;
    uint8_t opened[16];
    ASSERT_EQ(0, crypto_box_open_easy(opened, sealed, 32, reinterpret_cast<const uint8_t*>(kWarnServiceTable.Nonce),
                                      sealed + 32, kit.secretKey));
    EXPECT_EQ(0, memcmp(opened, kit.session, 16));
  }

  // In the address the token is RFC 4648 Base64 that this test's alphabet reads.
  tag_WarnService service = SaltedService();
  memcpy(service.Keys[0].PublicKey, kit.publicKey, 32);
  service.Keys[0].KeyId = 1;
  tag_WarnInputs inputs = {&service, L"m", 1};
  const std::string url = BuildWarningUrlWith(inputs, "http://bad.example/?q=~~~", 2, L"weixin_webmon", "1.0");
  const std::string base = "https://warn.vornsafe.com/warn/?";
  ASSERT_EQ(base, url.substr(0, base.size()));
  const std::string token = DecodeRfc4648(url.substr(base.size()));
  ASSERT_GT(token.size(), 97u) << url;
  EXPECT_EQ("0c05", Hex(token.substr(0, 2)));
  EXPECT_EQ("0000000000000204010104", Hex(token.substr(6, 11)));
}

TEST(WarningServiceTool, ReadsTheTokenAndRejectsTamperedOnes) {
  ASSERT_GE(sodium_init(), 0);
  tag_WarnService service = kWarnServiceTable;
  ASSERT_TRUE(ParseHexBytes(KeyFile(L"service.pub").c_str(), service.Keys[0].PublicKey, 32));
  const std::string salt = KeyFile(L"sign.salt");
  memcpy(service.SignSalt, salt.c_str(), 33);
  tag_WarnInputs inputs = {&service, L"mid-42", 3};
  const std::string url = BuildWarningUrlWith(inputs, "http://bad.example/p?a=1 2", 3, L"weixin_webmon", "3.9.6.42");
  const std::string base = "https://warn.vornsafe.com/warn/?";
  ASSERT_EQ(base, url.substr(0, base.size()));

  TempDir dir{L"warntoken"};
  ToolRun run = OpenWithTool(dir, url);
  ASSERT_EQ(0u, run.code) << run.out;
  for (const char* line : {"digest: ok", "  from = weixin_webmon", "  type = 3", "  mid = mid-42",
                           "  url = http%3A%2F%2Fbad%2Eexample%2Fp%3Fa%3D1+2", "  ver = 3.9.6.42", "  refer = ",
                           "  method = 0", "  pid = Vornsafe", "  pur = 3", ": equal"})
    EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;

  // The bare token reads the same way.
  EXPECT_EQ(0u, OpenWithTool(dir, url.substr(base.size())).code);

  const std::string token = Unbase64(url.substr(base.size()));
  auto changed = [&](size_t at, char value) {
    std::string t = token;
    t[at] = value;
    return Base64(t);
  };
  struct Case {
    const char* what;
    std::string input;
    DWORD code;
  } cases[] = {
      {"not Base64", "%%%%", 2},
      {"cut short", Base64(token.substr(0, 60)), 3},
      {"another header", changed(0, 13), 3},
      {"length field", changed(5, static_cast<char>(token[5] + 1)), 4},
      {"sealed key", changed(40, static_cast<char>(token[40] ^ 1)), 5},
      {"digest", changed(20, static_cast<char>(token[20] ^ 1)), 8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, OpenWithTool(dir, c.input).code) << c.what;

  // Another service's secret key does not open the session key.
  uint8_t otherPublic[32], otherSecret[32];
  crypto_box_keypair(otherPublic, otherSecret);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, otherSecret, 32);
  WriteFileBytes(dir / L"other.key", hex);
  EXPECT_EQ(5u, OpenWithTool(dir, url, dir / L"other.key").code);
}

}  // namespace
