#include "runtime/file_signature.h"

#include <softpub.h>
#include <wintrust.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>

#include "runtime/once_guard.h"

// SHA-256 thumbprint of the maker's release certificate.
const wchar_t kDefaultMakerCertificates[] =
    L"6F3A1C9E52B07D48A1E5C3F29B84D07E6A1D5C3B92F08E47D6A3C1B5E97F2048";
const wchar_t kMakerCertKey[] = L"SOFTWARE\\VornSafe\\warder";

namespace {

constexpr size_t kMaxImageSize = 256u << 20;
const char kSpcIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";

// ---- maker certificate list ------------------------------------------------

volatile LONG g_MakerState = 0;
tag_MakerCertList g_MakerCerts;

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool IsListSeparator(wchar_t c) {
  return c == L';' || c == L',' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0;
}

// Reads one registry value as text (REG_SZ or REG_MULTI_SZ) into buf; false
// when it is missing or of another type.
bool ReadSettingText(const wchar_t* name, wchar_t* buf, DWORD chars, DWORD* used) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMakerCertKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD bytes = (chars - 1) * sizeof(wchar_t);
  LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_MULTI_SZ)) return false;
  *used = bytes / sizeof(wchar_t);
  buf[*used] = 0;
  return true;
}

const tag_MakerCertList& MakerCerts() {
  RunOnce(&g_MakerState, [] { ReadMakerCertificateSetting(&g_MakerCerts); });
  return g_MakerCerts;
}

// ---- PE layout -------------------------------------------------------------

struct tag_PeLayout {
  size_t ChecksumOffset;  // 4 bytes, not hashed
  size_t SecurityDirOffset;  // 8 bytes, not hashed
  size_t CertOffset;      // certificate table, at the end of the file
  size_t CertSize;
};

uint32_t Read32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

bool ParsePeLayout(const uint8_t* img, size_t size, tag_PeLayout* pe) {
  if (size < 0x40 || img[0] != 'M' || img[1] != 'Z') return false;
  uint64_t nt = Read32(img + 0x3C);
  if (nt + 24 + 2 > size || memcmp(img + nt, "PE\0\0", 4) != 0) return false;
  uint64_t optSize = Read16(img + nt + 20);
  uint64_t opt = nt + 24;
  if (opt + optSize > size) return false;
  uint16_t magic = Read16(img + opt);
  uint64_t countOff = magic == 0x20B ? 108 : magic == 0x10B ? 92 : 0;
  if (countOff == 0 || countOff + 4 + 5 * 8 > optSize) return false;
  if (Read32(img + opt + countOff) < 5) return false;
  uint64_t secDir = opt + countOff + 4 + 4 * 8;
  uint64_t certOff = Read32(img + secDir);
  uint64_t certSize = Read32(img + secDir + 4);
  // The table must lie after the headers and end the file: nothing may follow
  // that the digest would not cover.
  if (certOff < secDir + 8 || certSize < 8 || certOff + certSize != size) return false;
  pe->ChecksumOffset = size_t(opt + 64);
  pe->SecurityDirOffset = size_t(secDir);
  pe->CertOffset = size_t(certOff);
  pe->CertSize = size_t(certSize);
  return true;
}

// The PKCS#7 blob of the first certificate entry.
bool FindPkcs7Blob(const uint8_t* img, const tag_PeLayout& pe, const uint8_t** blob, size_t* blobSize) {
  const uint8_t* entry = img + pe.CertOffset;
  uint32_t length = Read32(entry);
  if (length <= 8 || length > pe.CertSize) return false;
  if (Read16(entry + 4) != 0x0200 || Read16(entry + 6) != 0x0002) return false;  // revision 2, PKCS signed data
  *blob = entry + 8;
  *blobSize = length - 8;
  return true;
}

bool ImageDigest(const uint8_t* img, const tag_PeLayout& pe, const EVP_MD* md, uint8_t* out, unsigned* outLen) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) &&
            EVP_DigestUpdate(ctx, img, pe.ChecksumOffset) &&
            EVP_DigestUpdate(ctx, img + pe.ChecksumOffset + 4, pe.SecurityDirOffset - pe.ChecksumOffset - 4) &&
            EVP_DigestUpdate(ctx, img + pe.SecurityDirOffset + 8, pe.CertOffset - pe.SecurityDirOffset - 8) &&
            EVP_DigestFinal_ex(ctx, out, outLen);
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- DER reading -----------------------------------------------------------

struct tag_Der {
  const uint8_t* Pos;
  const uint8_t* End;
};

// One element: tag, its content and the element's full extent.
bool ReadElement(tag_Der* d, uint8_t tag, const uint8_t** content, size_t* len, const uint8_t** start = nullptr) {
  const uint8_t* p = d->Pos;
  if (d->End - p < 2 || p[0] != tag) return false;
  if (start) *start = p;
  size_t n = p[1];
  p += 2;
  if (n & 0x80) {
    size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 4 || size_t(d->End - p) < bytes) return false;
    n = 0;
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | *p++;
  }
  if (size_t(d->End - p) < n) return false;
  *content = p;
  *len = n;
  d->Pos = p + n;
  return true;
}

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE, messageDigest
// SEQUENCE { AlgorithmIdentifier, OCTET STRING } }. The signature covers
// the content of the outer SEQUENCE, without its tag and length.
struct tag_IndirectData {
  const uint8_t* Signed;
  size_t SignedSize;
  const EVP_MD* Md;
  const uint8_t* Digest;
  size_t DigestSize;
};

bool ParseIndirectData(const uint8_t* der, size_t size, tag_IndirectData* out) {
  tag_Der d{der, der + size};
  const uint8_t* c;
  size_t n;
  if (!ReadElement(&d, 0x30, &c, &n)) return false;
  out->Signed = c;
  out->SignedSize = n;
  tag_Der body{c, c + n};
  const uint8_t* skip;
  size_t skipLen;
  if (!ReadElement(&body, 0x30, &skip, &skipLen)) return false;
  const uint8_t* info;
  size_t infoLen;
  if (!ReadElement(&body, 0x30, &info, &infoLen)) return false;
  tag_Der di{info, info + infoLen};
  const uint8_t* alg;
  size_t algLen;
  if (!ReadElement(&di, 0x30, &alg, &algLen)) return false;
  tag_Der ad{alg, alg + algLen};
  const uint8_t* oid;
  size_t oidLen;
  const uint8_t* oidStart;
  if (!ReadElement(&ad, 0x06, &oid, &oidLen, &oidStart)) return false;
  if (!ReadElement(&di, 0x04, &out->Digest, &out->DigestSize)) return false;
  const unsigned char* p = oidStart;
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, long(oid + oidLen - oidStart));
  if (!obj) return false;
  int nid = OBJ_obj2nid(obj);
  ASN1_OBJECT_free(obj);
  if (nid == NID_md5 || nid == NID_undef) return false;
  out->Md = EVP_get_digestbynid(nid);
  return out->Md && size_t(EVP_MD_get_size(out->Md)) == out->DigestSize;
}

bool IsIndirectDataType(const ASN1_OBJECT* type) {
  ASN1_OBJECT* spc = OBJ_txt2obj(kSpcIndirectDataOid, 1);
  bool same = spc && type && OBJ_cmp(spc, type) == 0;
  ASN1_OBJECT_free(spc);
  return same;
}

// Checks the PKCS#7 signature over the indirect data and the image digest in
// it; on success returns the signer certificate's DER (caller frees).
bool VerifyPkcs7(const uint8_t* img, const tag_PeLayout& pe, const uint8_t* blob, size_t blobSize,
                 unsigned char** signerDer, int* signerSize) {
  const unsigned char* p = blob;
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, long(blobSize));
  if (!p7) return false;
  bool ok = false;
  BIO* in = nullptr;
  do {
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents) break;
    PKCS7* inner = p7->d.sign->contents;
    if (!IsIndirectDataType(inner->type) || !inner->d.other || inner->d.other->type != V_ASN1_SEQUENCE) break;
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    tag_IndirectData ind;
    if (!ParseIndirectData(ASN1_STRING_get0_data(seq), size_t(ASN1_STRING_length(seq)), &ind)) break;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestLen = 0;
    if (!ImageDigest(img, pe, ind.Md, digest, &digestLen)) break;
    if (digestLen != ind.DigestSize || memcmp(digest, ind.Digest, digestLen) != 0) break;
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) break;
    in = BIO_new_mem_buf(ind.Signed, int(ind.SignedSize));
    if (!in) break;
    // The maker certificate is pinned by thumbprint, so no chain is built here.
    if (PKCS7_verify(p7, nullptr, nullptr, in, nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) break;
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (!signers) break;
    X509* cert = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    *signerSize = cert ? i2d_X509(cert, signerDer) : -1;
    sk_X509_free(signers);
    ok = *signerSize > 0;
  } while (false);
  BIO_free(in);
  PKCS7_free(p7);
  return ok;
}

enum PlatformVerdict { kPlatformTrusted, kPlatformRejected, kPlatformUnsure };

// The signer certificate the platform verified, classified.
int32_t ClassifyPlatformSigner(HANDLE state) {
  CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (!cert || !cert->pCert || !cert->pCert->pbCertEncoded || !cert->pCert->cbCertEncoded) return kSignerNone;
  return ClassifySigner(cert->pCert->pbCertEncoded, cert->pCert->cbCertEncoded);
}

// The platform's Authenticode check. A definite finding against the file
// rejects it; an answer about the chain (the maker certificate is pinned, so
// its root need not be trusted) or a format the platform does not handle
// leaves the decision to our own check.
PlatformVerdict AskPlatform(const wchar_t* path, HANDLE handle, int32_t* kind) {
  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path;
  file.hFile = handle;  // null: the platform opens the path itself
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  *kind = rc == ERROR_SUCCESS ? ClassifyPlatformSigner(data.hWVTStateData) : kSignerNone;
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (rc == ERROR_SUCCESS) return *kind == kSignerNone ? kPlatformUnsure : kPlatformTrusted;
  if (rc == TRUST_E_BAD_DIGEST || rc == TRUST_E_EXPLICIT_DISTRUST || rc == CERT_E_REVOKED) return kPlatformRejected;
  return kPlatformUnsure;
}

uint32_t LevelOf(int32_t kind) { return kind == kSignerOther ? kTrustSigned : kTrustMaker; }

void SetResult(tag_SignatureResult* r, BOOL verified, uint32_t level, int32_t kind, BOOL byPlatform = FALSE) {
  r->Verified = verified;
  r->Level = level;
  r->Kind = kind;
  r->ByPlatform = byPlatform;
}

// The whole file behind an open handle in memory, or null; caller frees
// with HeapFree.
uint8_t* ReadWholeHandle(HANDLE h, size_t* size) {
  LARGE_INTEGER li = {}, zero = {};
  uint8_t* buf = nullptr;
  if (SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && GetFileSizeEx(h, &li) && li.QuadPart > 0 &&
      uint64_t(li.QuadPart) <= kMaxImageSize) {
    buf = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size_t(li.QuadPart)));
    DWORD got = 0;
    if (buf && (!ReadFile(h, buf, DWORD(li.QuadPart), &got, nullptr) || got != DWORD(li.QuadPart))) {
      HeapFree(GetProcessHeap(), 0, buf);
      buf = nullptr;
    }
    *size = size_t(li.QuadPart);
  }
  return buf;
}

// Our own check of the bytes behind handle (or of path, opened here).
BOOL VerifyOwnOpenFile(const wchar_t* path, HANDLE handle, tag_SignatureResult* result) {
  HANDLE own = handle ? nullptr : CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (own == INVALID_HANDLE_VALUE) return FALSE;
  size_t size = 0;
  uint8_t* image = ReadWholeHandle(handle ? handle : own, &size);
  if (own) CloseHandle(own);
  if (!image) return FALSE;
  BOOL ok = VerifyImageSignature(image, size, result);
  HeapFree(GetProcessHeap(), 0, image);
  return ok;
}

BOOL VerifyOpenFile(const wchar_t* path, HANDLE handle, tag_SignatureResult* result) {
  SetResult(result, FALSE, kTrustNone, kSignerNone);
  if (!path || !*path) return FALSE;
  int32_t kind = kSignerNone;
  switch (AskPlatform(path, handle, &kind)) {
    case kPlatformRejected:
      return FALSE;
    case kPlatformTrusted:
      SetResult(result, TRUE, LevelOf(kind), kind, TRUE);
      return TRUE;
    case kPlatformUnsure:
      break;
  }
  return VerifyOwnOpenFile(path, handle, result);
}

}  // namespace

uint32_t ParseThumbprints(const wchar_t* text, size_t chars, int32_t kind, tag_MakerCertList* list) {
  uint32_t added = 0;
  uint8_t bytes[32];
  size_t digits = 0;
  bool bad = false;
  for (size_t i = 0; text && i <= chars; ++i) {
    wchar_t c = i < chars ? text[i] : 0;
    if (IsListSeparator(c)) {
      if (!bad && (digits == 40 || digits == 64) && list->Count < kMaxMakerCerts) {
        tag_Thumbprint& t = list->Items[list->Count++];
        memcpy(t.Bytes, bytes, digits / 2);
        t.Size = uint32_t(digits / 2);
        t.Kind = kind;
        ++added;
      }
      digits = 0;
      bad = false;
      continue;
    }
    if (c == L':' || bad) continue;
    int v = HexValue(c);
    if (v < 0 || digits >= 64) {
      bad = true;
      continue;
    }
    bytes[digits / 2] = uint8_t(digits % 2 ? (bytes[digits / 2] | v) : (v << 4));
    ++digits;
  }
  return added;
}

void ReadMakerCertificateSetting(tag_MakerCertList* list) {
  memset(list, 0, sizeof(*list));
  wchar_t text[4096];
  DWORD used = 0;
  if (ReadSettingText(L"MakerCertificates", text, 4096, &used))
    ParseThumbprints(text, used, kSignerMaker, list);
  else
    ParseThumbprints(kDefaultMakerCertificates, wcslen(kDefaultMakerCertificates), kSignerMaker, list);
  if (ReadSettingText(L"MakerDevCertificates", text, 4096, &used))
    ParseThumbprints(text, used, kSignerMakerDev, list);
}

void SetMakerCertificates(const tag_MakerCertList& list) {
  MakerCerts();
  g_MakerCerts = list;
}

int32_t ClassifySigner(const uint8_t* der, size_t size) {
  uint8_t sha1[20], sha256[32];
  unsigned n = 0;
  if (!EVP_Digest(der, size, sha1, &n, EVP_sha1(), nullptr) ||
      !EVP_Digest(der, size, sha256, &n, EVP_sha256(), nullptr))
    return kSignerOther;
  const tag_MakerCertList& list = MakerCerts();
  for (uint32_t i = 0; i < list.Count; ++i) {
    const tag_Thumbprint& t = list.Items[i];
    if (memcmp(t.Bytes, t.Size == 20 ? sha1 : sha256, t.Size) == 0) return t.Kind;
  }
  return kSignerOther;
}

BOOL VerifyImageSignature(const uint8_t* image, size_t size, tag_SignatureResult* result) {
  SetResult(result, FALSE, kTrustNone, kSignerNone);
  tag_PeLayout pe;
  const uint8_t* blob;
  size_t blobSize;
  if (!image || !ParsePeLayout(image, size, &pe) || !FindPkcs7Blob(image, pe, &blob, &blobSize)) return FALSE;
  unsigned char* der = nullptr;
  int derSize = 0;
  if (!VerifyPkcs7(image, pe, blob, blobSize, &der, &derSize)) return FALSE;
  int32_t kind = ClassifySigner(der, size_t(derSize));
  OPENSSL_free(der);
  SetResult(result, TRUE, LevelOf(kind), kind);
  return TRUE;
}

BOOL VerifyFileSignature(const wchar_t* path, tag_SignatureResult* result) {
  return VerifyOpenFile(path, nullptr, result);
}

BOOL VerifyFileSignatureOf(HANDLE file, const wchar_t* path, tag_SignatureResult* result) {
  if (!file || file == INVALID_HANDLE_VALUE) {
    SetResult(result, FALSE, kTrustNone, kSignerNone);
    return FALSE;
  }
  return VerifyOpenFile(path, file, result);
}

BOOL VerifyFileSignatureOwn(const wchar_t* path, tag_SignatureResult* result) {
  SetResult(result, FALSE, kTrustNone, kSignerNone);
  if (!path || !*path) return FALSE;
  return VerifyOwnOpenFile(path, nullptr, result);
}
