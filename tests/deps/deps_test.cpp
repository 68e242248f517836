// The three libraries the module links, linked the same way, give known answers.
#include <gtest/gtest.h>
#include <openssl/idea.h>
#include <openssl/md5.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <string>

TEST(Dependencies, IdeaEcbKnownAnswer) {
  const unsigned char key[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
  const unsigned char plain[8] = {0, 0, 0, 1, 0, 2, 0, 3};
  const unsigned char expected[8] = {0x11, 0xFB, 0xED, 0x2B, 0x01, 0x98, 0x6D, 0xE5};
  IDEA_KEY_SCHEDULE ks;
  IDEA_set_encrypt_key(key, &ks);
  unsigned char out[8];
  IDEA_ecb_encrypt(plain, out, &ks);
  EXPECT_EQ(0, memcmp(out, expected, 8));
}

TEST(Dependencies, Md5OfAbc) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) sprintf(hex + 2 * i, "%02x", digest[i]);
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", hex);
}

TEST(Dependencies, CryptoBoxRoundTrip) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char pkA[crypto_box_PUBLICKEYBYTES], skA[crypto_box_SECRETKEYBYTES];
  unsigned char pkB[crypto_box_PUBLICKEYBYTES], skB[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pkA, skA);
  crypto_box_keypair(pkB, skB);
  const unsigned char msg[] = "session key";
  unsigned char nonce[crypto_box_NONCEBYTES];
  randombytes_buf(nonce, sizeof nonce);
  unsigned char sealed[crypto_box_MACBYTES + sizeof msg];
  ASSERT_EQ(0, crypto_box_easy(sealed, msg, sizeof msg, nonce, pkB, skA));
  unsigned char opened[sizeof msg];
  ASSERT_EQ(0, crypto_box_open_easy(opened, sealed, sizeof sealed, nonce, pkA, skB));
  EXPECT_EQ(0, memcmp(opened, msg, sizeof msg));
  sealed[0] ^= 1;
  EXPECT_NE(0, crypto_box_open_easy(opened, sealed, sizeof sealed, nonce, pkA, skB));
}

TEST(Dependencies, ZlibRoundTripAtLevel5) {
  std::string text(4000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  uLongf packedLen = compressBound(text.size());
  std::string packed(packedLen, '\0');
  ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedLen,
                            reinterpret_cast<const Bytef*>(text.data()), text.size(), 5));
  EXPECT_LT(packedLen, text.size());
  std::string back(text.size(), '\0');
  uLongf backLen = back.size();
  ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&back[0]), &backLen,
                             reinterpret_cast<const Bytef*>(packed.data()), packedLen));
  EXPECT_EQ(text, back);
}
