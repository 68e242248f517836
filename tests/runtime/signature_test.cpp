#include <gtest/gtest.h>

#include <cstring>

#include "runtime/file_signature.h"
#include "runtime_test_util.h"

namespace {

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestMakerCertificates(); }
};

struct FileCase {
  const wchar_t* kind;
  BOOL verified;
  uint32_t level;
  int32_t signer;
};

// Both ways of checking give the same answers: the file check (the platform
// first) and our own PKCS#7 check over the bytes.
TEST_F(SignatureTest, FixtureFilesGetTheirLevelAndKind) {
  const FileCase cases[] = {
      {L"maker", TRUE, kTrustMaker, kSignerMaker},
      {L"dev", TRUE, kTrustMaker, kSignerMakerDev},
      {L"stranger", TRUE, kTrustSigned, kSignerOther},
      {L"tampered", FALSE, kTrustNone, kSignerNone},
      {L"unsigned", FALSE, kTrustNone, kSignerNone},
  };
  for (const FileCase& c : cases) {
    std::wstring path = FixtureDll(c.kind, "fx_base");
    std::vector<uint8_t> bytes = ReadBytes(path);
    ASSERT_FALSE(bytes.empty()) << c.kind;
    tag_SignatureResult byFile = {7, 7, 7, 7}, byBytes = {7, 7, 7, 7};
    EXPECT_EQ(VerifyFileSignature(path.c_str(), &byFile), c.verified) << c.kind;
    EXPECT_EQ(VerifyImageSignature(bytes.data(), bytes.size(), &byBytes), c.verified) << c.kind;
    for (const tag_SignatureResult& r : {byFile, byBytes}) {
      EXPECT_EQ(r.Verified, c.verified) << c.kind;
      EXPECT_EQ(r.Level, c.level) << c.kind;
      EXPECT_EQ(r.Kind, c.signer) << c.kind;
    }
    EXPECT_FALSE(byBytes.ByPlatform);
    // Wine's WinVerifyTrust accepts the test certificates' self-signed roots,
    // so the platform decides every valid file here.
    EXPECT_EQ(byFile.ByPlatform, c.verified) << c.kind;
  }
}

TEST_F(SignatureTest, MissingOrEmptyPathFails) {
  tag_SignatureResult r;
  EXPECT_FALSE(VerifyFileSignature(L"C:\\no\\such\\file.dll", &r));
  EXPECT_FALSE(VerifyFileSignature(L"", &r));
  EXPECT_FALSE(VerifyFileSignature(nullptr, &r));
  EXPECT_EQ(r.Level, 0u);
}

// The image is placed so that its last byte ends a committed page and the
// next page is inaccessible: any read past the buffer faults the test.
class GuardedImage {
 public:
  explicit GuardedImage(const std::vector<uint8_t>& bytes) {
    size_t pages = (bytes.size() + 4095) / 4096 + 1;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + (pages - 1) * 4096, 4096, PAGE_NOACCESS, &old);
    data_ = base_ + (pages - 1) * 4096 - bytes.size();
    memcpy(data_, bytes.data(), bytes.size());
    size_ = bytes.size();
  }
  ~GuardedImage() { VirtualFree(base_, 0, MEM_RELEASE); }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
  size_t size_;
};

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// Offset of the security directory entry of a PE32+ image.
size_t SecurityDir(const std::vector<uint8_t>& b) { return Get32(b, 0x3C) + 24 + 112 + 4 * 8; }

using Mutation = void (*)(std::vector<uint8_t>&);

struct BlobCase {
  const char* what;
  Mutation mutate;
};

TEST_F(SignatureTest, DamagedSignatureBlobsAreRefusedWithoutOverread) {
  const std::vector<uint8_t> good = ReadBytes(FixtureDll(L"maker", "fx_base"));
  ASSERT_GT(good.size(), 4096u);
  {
    GuardedImage g(good);
    tag_SignatureResult r;
    ASSERT_TRUE(VerifyImageSignature(g.data(), g.size(), &r));
    ASSERT_EQ(r.Level, 2u);
  }
  const BlobCase cases[] = {
      {"entry length beyond table",
       [](std::vector<uint8_t>& b) { Put32(b, Get32(b, SecurityDir(b)), 0x7FFFFFF0); }},
      {"entry length below header", [](std::vector<uint8_t>& b) { Put32(b, Get32(b, SecurityDir(b)), 4); }},
      {"entry length exactly header", [](std::vector<uint8_t>& b) { Put32(b, Get32(b, SecurityDir(b)), 8); }},
      {"table size beyond file",
       [](std::vector<uint8_t>& b) { Put32(b, SecurityDir(b) + 4, Get32(b, SecurityDir(b) + 4) + 64); }},
      {"table offset beyond file", [](std::vector<uint8_t>& b) { Put32(b, SecurityDir(b), uint32_t(b.size()) + 16); }},
      {"table offset wraps", [](std::vector<uint8_t>& b) { Put32(b, SecurityDir(b), 0xFFFFFFF0); }},
      {"table offset inside headers", [](std::vector<uint8_t>& b) { Put32(b, SecurityDir(b), 16); }},
      {"file truncated", [](std::vector<uint8_t>& b) { b.resize(b.size() - 200); }},
      {"pkcs7 truncated, lengths consistent",
       [](std::vector<uint8_t>& b) {
         size_t off = Get32(b, SecurityDir(b));
         b.resize(off + 8 + 120);
         Put32(b, SecurityDir(b) + 4, 128);
         Put32(b, off, 128);
       }},
      {"pkcs7 outer length lies",
       [](std::vector<uint8_t>& b) {
         size_t off = Get32(b, SecurityDir(b)) + 8;  // 30 82 hi lo
         b[off + 2] = 0x7F;
         b[off + 3] = 0xFF;
       }},
      {"signature value flipped",
       [](std::vector<uint8_t>& b) {
         size_t off = Get32(b, SecurityDir(b)) + 8;  // 30 82 hi lo: the signer's value ends the DER
         size_t der = 4 + (size_t(b[off + 2]) << 8 | b[off + 3]);
         b[off + der - 10] ^= 0x5A;
       }},
      {"data appended after table", [](std::vector<uint8_t>& b) { b.insert(b.end(), 16, 0); }},
      {"wrong certificate type", [](std::vector<uint8_t>& b) { b[Get32(b, SecurityDir(b)) + 6] = 1; }},
      {"pe header offset beyond file", [](std::vector<uint8_t>& b) { Put32(b, 0x3C, uint32_t(b.size()) - 8); }},
      {"no dos signature", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"cut to a few bytes", [](std::vector<uint8_t>& b) { b.resize(0x3E); }},
  };
  for (const BlobCase& c : cases) {
    std::vector<uint8_t> bad = good;
    c.mutate(bad);
    GuardedImage g(bad);
    tag_SignatureResult r = {1, 2, 1, 0};
    EXPECT_FALSE(VerifyImageSignature(g.data(), g.size(), &r)) << c.what;
    EXPECT_EQ(r.Level, 0u) << c.what;
    EXPECT_EQ(r.Kind, kSignerNone) << c.what;
  }
}

TEST(Thumbprints, ParsesListsAndSkipsMalformedEntries) {
  const wchar_t* sha1 = L"00112233445566778899aabbccddeeff00112233";
  const wchar_t* sha256 = L"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  struct Case {
    std::wstring text;
    uint32_t count;
  } cases[] = {
      {sha1, 1},
      {sha256, 1},
      {std::wstring(sha1) + L";" + sha256, 2},
      {std::wstring(L" ;;,") + sha1 + L"\r\n" + sha256 + L",,", 2},
      {L"00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33", 1},
      {std::wstring(sha1).substr(0, 39), 0},
      {std::wstring(sha1) + L"0", 0},
      {std::wstring(sha256) + L"00", 0},
      {L"zz112233445566778899aabbccddeeff00112233;" + std::wstring(sha1), 1},
      {L"", 0},
  };
  for (const Case& c : cases) {
    tag_MakerCertList list = {};
    EXPECT_EQ(ParseThumbprints(c.text.c_str(), c.text.size(), kSignerMaker, &list), c.count) << c.text.c_str();
    EXPECT_EQ(list.Count, c.count);
  }
  // A list break (REG_MULTI_SZ) separates entries too.
  std::wstring multi = std::wstring(sha1) + L'\0' + sha256 + L'\0';
  tag_MakerCertList list = {};
  EXPECT_EQ(ParseThumbprints(multi.c_str(), multi.size(), kSignerMakerDev, &list), 2u);
  EXPECT_EQ(list.Items[0].Size, 20u);
  EXPECT_EQ(list.Items[1].Size, 32u);
  EXPECT_EQ(list.Items[1].Kind, kSignerMakerDev);
  EXPECT_EQ(list.Items[0].Bytes[10], 0xAA);
  // The list is bounded.
  std::wstring many;
  for (int i = 0; i < kMaxMakerCerts + 5; ++i) many += std::wstring(sha1) + L";";
  tag_MakerCertList full = {};
  EXPECT_EQ(ParseThumbprints(many.c_str(), many.size(), kSignerMaker, &full), uint32_t(kMaxMakerCerts));
}

void SetSetting(const wchar_t* name, const std::wstring* value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMakerCertKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value)
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   DWORD((value->size() + 1) * sizeof(wchar_t)));
  else
    RegDeleteValueW(key, name);
  RegCloseKey(key);
}

TEST(MakerSetting, RegistryReplacesTheBuiltInDefault) {
  tag_MakerCertList list;
  SetSetting(L"MakerCertificates", nullptr);
  SetSetting(L"MakerDevCertificates", nullptr);
  ReadMakerCertificateSetting(&list);
  ASSERT_EQ(list.Count, 1u);
  EXPECT_EQ(list.Items[0].Size, 32u);
  EXPECT_EQ(list.Items[0].Kind, kSignerMaker);

  // The stranger made a maker by the setting: its file now reaches level 2.
  std::wstring stranger = Thumbprint("stranger", "sha1"), maker = Thumbprint("maker", "sha256");
  std::wstring dev = Thumbprint("dev", "sha256");
  SetSetting(L"MakerCertificates", &stranger);
  SetSetting(L"MakerDevCertificates", &dev);
  ReadMakerCertificateSetting(&list);
  SetSetting(L"MakerCertificates", nullptr);
  SetSetting(L"MakerDevCertificates", nullptr);
  ASSERT_EQ(list.Count, 2u);
  SetMakerCertificates(list);
  const struct {
    const wchar_t* kind;
    uint32_t level;
    int32_t signer;
  } cases[] = {{L"stranger", 2, kSignerMaker}, {L"maker", 1, kSignerOther}, {L"dev", 2, kSignerMakerDev}};
  for (const auto& c : cases) {
    tag_SignatureResult r;
    EXPECT_TRUE(VerifyFileSignature(FixtureDll(c.kind, "fx_base").c_str(), &r)) << c.kind;
    EXPECT_EQ(r.Level, c.level) << c.kind;
    EXPECT_EQ(r.Kind, c.signer) << c.kind;
  }
  UseTestMakerCertificates();
}

}  // namespace
