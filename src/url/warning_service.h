// The suite's warning service: where its page is, the key its tokens are
// sealed to, and the constants it checks a warning query with. The values
// are one table; the signature salt is the service's secret and comes only
// from the setting below.
#pragma once
#include <windows.h>
#include <cstdint>

constexpr size_t kWarnPublicKeyBytes = 32;
constexpr size_t kWarnNonceBytes = 24;
constexpr size_t kWarnSaltChars = 32;

struct tag_WarnKeyEntry {
  uint8_t PublicKey[kWarnPublicKeyBytes];  // X25519
  uint32_t KeyLength;
  uint8_t KeyId;
};

struct tag_WarnService {
  const wchar_t* Host;
  tag_WarnKeyEntry Keys[1];
  uint32_t KeyCount;
  char Nonce[kWarnNonceBytes + 1];  // 24 ASCII characters, used for every seal
  uint32_t CheckMultiplier;         // below 65536
  char SignSalt[kWarnSaltChars + 1];  // 32 hexadecimal characters; empty when not configured
};

// The built-in table (no salt).
extern const tag_WarnService kWarnServiceTable;

// HKLM key of the service's settings: "SignSalt" (REG_SZ, 32 hexadecimal
// characters), and "PublicKey" (REG_SZ, 64 hexadecimal characters) with
// "KeyId" (REG_DWORD, 0 to 255), which replace the built-in key entry.
constexpr wchar_t kWarnServiceKey[] = L"SOFTWARE\\VornSafe\\warder\\WarnPage";

// The table with the settings applied, read now.
void ReadWarningService(tag_WarnService* service);
// The same, read once per process.
const tag_WarnService& GetWarningService();

// Hexadecimal text of exactly 2 * size digits into bytes.
bool ParseHexBytes(const char* text, uint8_t* out, size_t size);
