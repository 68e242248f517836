#include "url/warning_token.h"

#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/idea.h>
#include <openssl/md5.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kZlibLevel = 5;

void PutBigEndian32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// The session key boxed for the service: authenticator, encrypted key and
// the ephemeral public key, 64 bytes.
bool SealSessionKey(const uint8_t* sessionKey, const tag_WarnKeyEntry& entry, const char* nonce, std::string* out) {
  if (entry.KeyLength != kWarnPublicKeyBytes || sodium_init() < 0) return false;
  uint8_t secret[crypto_box_SECRETKEYBYTES], ephemeral[crypto_box_PUBLICKEYBYTES];
  if (!DrawRandom(secret, sizeof(secret))) return false;
  bool sealed = false;
  uint8_t boxed[crypto_box_MACBYTES + kSessionKeyBytes];
  if (crypto_scalarmult_base(ephemeral, secret) == 0 &&
      crypto_box_easy(boxed, sessionKey, kSessionKeyBytes, reinterpret_cast<const uint8_t*>(nonce), entry.PublicKey,
                      secret) == 0) {
    out->assign(reinterpret_cast<const char*>(boxed), sizeof(boxed));
    out->append(reinterpret_cast<const char*>(ephemeral), sizeof(ephemeral));
    sealed = true;
  }
  sodium_memzero(secret, sizeof(secret));
  return sealed;
}

// The random source, acquired once and kept for the life of the process
// (acquiring costs milliseconds); a failed acquisition is tried again.
HCRYPTPROV RandomProvider() {
  static volatile LONG_PTR s_provider = 0;
  HCRYPTPROV provider = static_cast<HCRYPTPROV>(s_provider);
  if (provider) return provider;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, 0)) {
    if (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET) ||
        !CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return 0;
  }
  // A thread that lost the race keeps the winner's handle.
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&s_provider),
                                        reinterpret_cast<PVOID>(provider), nullptr) != nullptr) {
    CryptReleaseContext(provider, 0);
    provider = static_cast<HCRYPTPROV>(s_provider);
  }
  return provider;
}

}  // namespace

void Md5(const void* data, size_t length, uint8_t digest[16]) {
  MD5(static_cast<const unsigned char*>(data), length, digest);
}

std::string Md5Hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  uint8_t digest[16];
  Md5(data, length, digest);
  std::string hex;
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

bool DrawRandom(void* out, DWORD length) {
  HCRYPTPROV provider = RandomProvider();
  return provider && CryptGenRandom(provider, length, static_cast<BYTE*>(out));
}

bool MakeSessionKey(uint8_t key[kSessionKeyBytes]) {
  uint8_t random[kSessionKeyBytes];
  if (!DrawRandom(random, sizeof(random))) return false;
  Md5(random, sizeof(random), key);
  SecureZeroMemory(random, sizeof(random));
  return true;
}

bool DeflateLevel5(const void* data, size_t length, std::string* out) {
  z_stream stream = {};
  if (deflateInit(&stream, kZlibLevel) != Z_OK) return false;
  const Bytef* in = static_cast<const Bytef*>(data);
  size_t left = length;
  std::vector<Bytef> chunk(kZlibPieceBytes);
  int status = Z_OK;
  out->clear();
  do {
    size_t piece = left < kZlibPieceBytes ? left : kZlibPieceBytes;
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(piece);
    in += piece;
    left -= piece;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) break;
      out->append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (left > 0 && status != Z_STREAM_ERROR);
  deflateEnd(&stream);
  return status == Z_STREAM_END;
}

std::string IdeaEcbEncryptPadded(const std::string& payload, const uint8_t key[kSessionKeyBytes]) {
  const size_t padding = 8 - payload.size() % 8;  // 1 to 8
  std::string plain = payload;
  plain.append(padding, static_cast<char>(padding));
  IDEA_KEY_SCHEDULE schedule;
  IDEA_set_encrypt_key(key, &schedule);
  std::string cipher(plain.size(), '\0');
  for (size_t at = 0; at < plain.size(); at += 8)
    IDEA_ecb_encrypt(reinterpret_cast<const unsigned char*>(&plain[at]), reinterpret_cast<unsigned char*>(&cipher[at]),
                     &schedule);
  OPENSSL_cleanse(&schedule, sizeof(schedule));
  return cipher;
}

bool SealWarningToken(const void* plain, size_t length, const tag_WarnKeyContext& context, std::string* token) {
  if (!plain || length == 0 || length > 0xFFFFFFFFu || !context.SessionKey || !context.Keys || !context.KeyCount ||
      !context.Nonce || !token)
    return false;
  uint8_t digest[16];
  Md5(plain, length, digest);

  std::string payload(4, '\0');
  PutBigEndian32(payload, 0, static_cast<uint32_t>(length));
  std::string stream;
  if (!DeflateLevel5(plain, length, &stream)) return false;
  payload += stream;

  // The entry is picked without touching the host's C runtime generator.
  const tag_WarnKeyEntry& entry = context.Keys[GetTickCount() % context.KeyCount];
  std::string sealedKey;
  if (!SealSessionKey(context.SessionKey, entry, context.Nonce, &sealedKey)) return false;
  const std::string cipher = IdeaEcbEncryptPadded(payload, context.SessionKey);

  std::string out(kTokenHeaderBytes, '\0');
  const uint8_t head[] = {12, 5};
  const uint8_t fields[] = {2, 4, entry.KeyId, 1, 4};
  memcpy(&out[0], head, sizeof(head));
  memcpy(&out[12], fields, sizeof(fields));
  memcpy(&out[kTokenDigestOffset], digest, sizeof(digest));
  out += sealedKey;
  out += cipher;
  if (out.size() - 12 > 0xFFFFFFFFu) return false;
  PutBigEndian32(out, 2, static_cast<uint32_t>(out.size() - 12));
  *token = std::move(out);
  return true;
}
