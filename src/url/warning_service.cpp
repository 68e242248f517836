#include "url/warning_service.h"

#include <shlwapi.h>

#include <cstring>

#include "runtime/once_guard.h"

const tag_WarnService kWarnServiceTable = {
    L"warn.vornsafe.com",
    {{{0xfc, 0x01, 0xb9, 0x70, 0x53, 0x80, 0x9a, 0xd0, 0x1c, 0x85, 0x8b, 0x69, 0xb0, 0x86, 0x35, 0x1c,
       0x79, 0xb6, 0xb1, 0xa8, 0xec, 0x43, 0x82, 0x1d, 0xa0, 0xb0, 0xc4, 0x78, 0x86, 0x92, 0x36, 0x3d},
      kWarnPublicKeyBytes,
      1}},
    1,
    "VornSafeWarnPage24Nonce!",
    40503,
    "",
};
static_assert(sizeof("VornSafeWarnPage24Nonce!") == kWarnNonceBytes + 1, "the nonce is 24 characters");

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A REG_SZ value of at most `room` - 1 characters, as 8-bit text.
bool ReadText(const wchar_t* name, char* out, size_t room) {
  wchar_t value[80] = {};
  DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
  if (SHGetValueW(HKEY_LOCAL_MACHINE, kWarnServiceKey, name, &type, value, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  size_t length = wcslen(value);
  if (length >= room) return false;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] > 0x7F) return false;
    out[i] = static_cast<char>(value[i]);
  }
  out[length] = '\0';
  return true;
}

bool IsHexText(const char* text, size_t digits) {
  if (strlen(text) != digits) return false;
  for (size_t i = 0; i < digits; ++i)
    if (HexDigit(text[i]) < 0) return false;
  return true;
}

}  // namespace

bool ParseHexBytes(const char* text, uint8_t* out, size_t size) {
  if (!text || !IsHexText(text, size * 2)) return false;
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) * 16 + HexDigit(text[2 * i + 1]));
  return true;
}

void ReadWarningService(tag_WarnService* service) {
  *service = kWarnServiceTable;
  char text[kWarnPublicKeyBytes * 2 + 1];
  if (ReadText(L"SignSalt", text, sizeof(text)) && IsHexText(text, kWarnSaltChars))
    memcpy(service->SignSalt, text, kWarnSaltChars + 1);
  uint8_t key[kWarnPublicKeyBytes];
  DWORD keyId = 0, type = 0, size = sizeof(keyId);
  if (ReadText(L"PublicKey", text, sizeof(text)) && ParseHexBytes(text, key, sizeof(key)) &&
      SHGetValueW(HKEY_LOCAL_MACHINE, kWarnServiceKey, L"KeyId", &type, &keyId, &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(keyId) && keyId <= 0xFF) {
    memcpy(service->Keys[0].PublicKey, key, sizeof(key));
    service->Keys[0].KeyId = static_cast<uint8_t>(keyId);
  }
}

const tag_WarnService& GetWarningService() {
  static tag_WarnService s_service;
  static volatile LONG s_state = 0;
  RunOnce(&s_state, [] { ReadWarningService(&s_service); });
  return s_service;
}
