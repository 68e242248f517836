#include "url/warning_url.h"

#include <shlwapi.h>

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "hook/framework/no_throw.h"
#include "host/product_type.h"
#include "runtime/once_guard.h"
#include "url/url_text.h"
#include "url/warning_token.h"

namespace {

constexpr wchar_t kMachineIdKey[] = L"SOFTWARE\\Wow6432Node\\VornSafe\\Veravo";
constexpr wchar_t kWarnPath[] = L"/warn/?";
constexpr wchar_t kQueryPid[] = L"Vornsafe";

bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::wstring Decimal(int value) { return std::to_wstring(value); }

// The signature over the unencoded fields and the service's salt.
std::wstring Signature(const wchar_t* fromTag, uint32_t verdictClass, const wchar_t* address, const wchar_t* version,
                       const char* salt) {
  std::wstring input = std::wstring(fromTag) + Decimal(static_cast<int>(verdictClass)) + address + version +
                       MultiToWide(CP_ACP, salt);
  std::string bytes = WideToMulti(CP_THREAD_ACP, input.c_str());
  if (bytes.empty()) return std::wstring();
  std::string hex = Md5Hex(bytes.data(), static_cast<size_t>(lstrlenA(bytes.c_str())));
  return std::wstring(hex.begin(), hex.end());
}

std::wstring RefererHost(const wchar_t* referrer) {
  if (!referrer || !*referrer) return std::wstring();
  wchar_t host[2048] = {};
  DWORD size = 2048;
  if (FAILED(UrlGetPartW(referrer, host, &size, URL_PART_HOSTNAME, 0))) return std::wstring();
  host[2047] = 0;
  return host;
}

std::wstring CheckCode(uint32_t multiplier) {
  const uint32_t code = ((GetTickCount() & 0xFFFF) * multiplier) & 0xFFFF;
  return Decimal(static_cast<int>(code));
}

std::wstring Base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(strlen(text.c_str()));
  return std::wstring(text.begin(), text.end());
}

}  // namespace

tag_WarnInputs CurrentWarnInputs() { return {&GetWarningService(), GetMachineId(), g_SuiteEdition}; }

std::wstring UrlEncodeForQuery(const wchar_t* address) {
  const std::string bytes = WideToMulti(CP_THREAD_ACP, address);
  std::string out;
  for (unsigned char c : bytes) {
    char piece[4] = {static_cast<char>(c), 0, 0, 0};
    if (c == ' ')
      piece[0] = '+';
    else if (!IsAsciiAlnum(c))
      snprintf(piece, sizeof(piece), "%%%2.2X", c);
    if (out.size() + strlen(piece) >= kEncodedUrlLimit) break;
    out += piece;
  }
  return MultiToWide(CP_THREAD_ACP, out.c_str());
}

void ReadMachineId(wchar_t (&out)[kMachineIdChars]) {
  memset(out, 0, sizeof(out));
  DWORD type = REG_SZ, size = sizeof(out);
  if (SHGetValueW(HKEY_LOCAL_MACHINE, kMachineIdKey, L"mid", &type, out, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    out[0] = 0;
    return;
  }
  out[kMachineIdChars - 1] = 0;  // the value need not end in a terminator
}

const wchar_t* GetMachineId() {
  static wchar_t s_id[kMachineIdChars];
  static volatile LONG s_state = 0;
  RunOnce(&s_state, [] { ReadMachineId(s_id); });
  return s_id;
}

tag_WarningQuery BuildWarningQuery(const tag_WarnInputs& inputs, const wchar_t* address, const wchar_t* referrer,
                                   uint32_t verdictClass, const wchar_t* fromTag, const wchar_t* version) {
  tag_WarningQuery result;
  if (!fromTag || !*fromTag) return result;
  if (!address) address = L"";
  if (!version) version = L"";
  const std::wstring url = UrlEncodeForQuery(address);
  // Without the service's salt there is nothing the service could check.
  const char* salt = inputs.Service->SignSalt;
  const std::wstring sign = salt[0] ? Signature(fromTag, verdictClass, address, version, salt) : std::wstring();
  const std::wstring refer = RefererHost(referrer);
  result.Tick = Decimal(static_cast<int>(GetTickCount()));
  result.CheckCode = CheckCode(inputs.Service->CheckMultiplier);
  result.Query = std::wstring(L"from=") + fromTag + L"&type=" + Decimal(static_cast<int>(verdictClass)) +
                 L"&mid=" + (inputs.MachineId ? inputs.MachineId : L"") + L"&ucode=" + result.CheckCode +
                 L"&Vornsafeparam=" + result.Tick + L"&url=" + url + L"&ver=" + version + L"&sign=" + sign +
                 L"&refer=" + refer + L"&method=0&pid=" + kQueryPid + L"&pur=" +
                 Decimal(static_cast<int>(inputs.SuiteEdition));
  return result;
}

void EncryptWarningQuery(std::wstring& query, const tag_WarnService& service) {
  uint8_t key[kSessionKeyBytes];
  if (!MakeSessionKey(key)) return;
  const std::string plain = WideToMulti(CP_THREAD_ACP, query.c_str());
  const tag_WarnKeyContext context = {key, service.Keys, service.KeyCount, service.Nonce};
  std::string token;
  if (SealWarningToken(plain.data(), plain.size(), context, &token)) query = Base64(token);
  SecureZeroMemory(key, sizeof(key));
}

std::string BuildWarningUrlWith(const tag_WarnInputs& inputs, const char* address, uint32_t verdictClass,
                                const wchar_t* fromTag, const char* version) {
  if (!fromTag || !*fromTag) return std::string();
  return NoThrow(std::string(), [&] {
    const std::wstring wideAddress = MultiToWide(CP_UTF8, address);
    const std::wstring wideVersion = MultiToWide(CP_ACP, version);
    tag_WarningQuery query = BuildWarningQuery(inputs, wideAddress.c_str(), L"", verdictClass, fromTag,
                                               wideVersion.c_str());
    if (query.Query.empty()) return std::string();
    EncryptWarningQuery(query.Query, *inputs.Service);
    const std::wstring base = std::wstring(L"https://") + inputs.Service->Host + kWarnPath;
    return WideToMulti(CP_UTF8, (base + query.Query).c_str());
  });
}

std::string BuildWarningUrl(const char* address, uint32_t verdictClass, const wchar_t* fromTag, const char* version) {
  return BuildWarningUrlWith(CurrentWarnInputs(), address, verdictClass, fromTag, version);
}
