// The sealed token that carries a warning query to the warning service: the
// query compressed, encrypted under a fresh session key with IDEA, and the
// session key sealed to the service's public key.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

#include "url/warning_service.h"

constexpr size_t kSessionKeyBytes = 16;
constexpr size_t kTokenHeaderBytes = 33;
constexpr size_t kSealedKeyBytes = 64;
constexpr size_t kTokenDigestOffset = 17;
constexpr size_t kTokenKeyIdOffset = 14;
constexpr size_t kZlibPieceBytes = 16384;

struct tag_WarnKeyContext {
  const uint8_t* SessionKey;  // kSessionKeyBytes
  const tag_WarnKeyEntry* Keys;
  uint32_t KeyCount;
  const char* Nonce;  // kWarnNonceBytes
};

// MD5 of the bytes.
void Md5(const void* data, size_t length, uint8_t digest[16]);
// The digest as 32 lowercase hexadecimal characters.
std::string Md5Hex(const void* data, size_t length);

// Bytes from the system's cryptographic random source.
bool DrawRandom(void* out, DWORD length);
// A fresh session key: MD5 of 16 random bytes. False when no random bytes
// could be drawn.
bool MakeSessionKey(uint8_t key[kSessionKeyBytes]);

// The plain bytes as a zlib stream at level 5, fed in 16384-byte pieces.
bool DeflateLevel5(const void* data, size_t length, std::string* out);
// IDEA in ECB mode under the key; the last block is padded with bytes that
// hold the number of bytes added (a whole block of 8 when none is missing).
std::string IdeaEcbEncryptPadded(const std::string& payload, const uint8_t key[kSessionKeyBytes]);

// The token for the plain bytes; false when it cannot be sealed.
bool SealWarningToken(const void* plain, size_t length, const tag_WarnKeyContext& context, std::string* token);
