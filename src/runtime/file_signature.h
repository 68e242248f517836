// Verification of a file's embedded Authenticode signature against the
// maker's certificates.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

// Signer kinds: the one place that says what they mean. Every trust check
// that looks at a kind uses these values.
enum SignerKind : int32_t {
  kSignerUnknown = -1,  // not set yet: no verifier has looked at the file
  kSignerNone = 0,      // no valid signature: unsigned, tampered or malformed
  kSignerMaker = 1,     // the maker's release certificate (trust level 2)
  kSignerOther = 2,     // a valid signature by a certificate that is not the maker's (level 1)
  kSignerMakerDev = 3,  // the maker's development certificate: level 2, so the file is the
                        // maker's own, but never trusted for loading suite libraries; the
                        // base library's file-trust object reports its own untrusted kind as 3 too
  kSignerBaseOther = 4,  // reported only by the base library's file-trust object (its
                         // information kind 5); trusted like kind 1
};

// Trust levels: 2 and above are trusted.
enum TrustLevel : uint32_t {
  kTrustNone = 0,    // no valid signature
  kTrustSigned = 1,  // signature valid, signer unknown to us
  kTrustMaker = 2,   // signature valid, signer is a maker certificate
};

struct tag_SignatureResult {
  BOOL Verified;      // the signature is cryptographically valid for this file
  uint32_t Level;     // TrustLevel
  int32_t Kind;       // SignerKind
  BOOL ByPlatform;    // decided by the platform's WinVerifyTrust (else by our own PKCS#7 check)
};

// Reads and checks the file's embedded signature: the platform's
// WinVerifyTrust first, with the signer certificate from its state data; when
// the platform has no answer about the file itself (an untrusted root, a
// format it does not handle), the PKCS#7 signature of the certificate table
// is checked here and the Authenticode digest recomputed. Never throws; a
// file that cannot be read gives Verified = 0, level 0, kind 0.
BOOL VerifyFileSignature(const wchar_t* path, tag_SignatureResult* result);

// The same check over the file behind an open handle (read from its start;
// path names it for the platform's check). The bytes verified are the
// handle's, so a caller that holds a handle denying writes knows what it
// verified.
BOOL VerifyFileSignatureOf(HANDLE file, const wchar_t* path, tag_SignatureResult* result);
// Our own check of the file alone, without the platform's (for where the
// platform's may not run: while the process ends).
BOOL VerifyFileSignatureOwn(const wchar_t* path, tag_SignatureResult* result);

// Our own check over a file image already in memory (no platform call).
BOOL VerifyImageSignature(const uint8_t* image, size_t size, tag_SignatureResult* result);

// Maker certificates are a setting: registry HKLM "SOFTWARE\VornSafe\warder",
// values "MakerCertificates" (release certificates, kind 1) and
// "MakerDevCertificates" (development certificates, kind 3), each REG_SZ or
// REG_MULTI_SZ holding thumbprints (SHA-1: 40 hex digits, SHA-256: 64) separated
// by ";", ",", blanks or list breaks; ":" between bytes is allowed. A missing
// value keeps the built-in default (kDefaultMakerCertificates, no development
// certificates). Read once per process on first use.
extern const wchar_t kDefaultMakerCertificates[];
extern const wchar_t kMakerCertKey[];

constexpr int kMaxMakerCerts = 16;
struct tag_Thumbprint {
  uint8_t Bytes[32];
  uint32_t Size;  // 20 (SHA-1) or 32 (SHA-256)
  int32_t Kind;   // kSignerMaker or kSignerMakerDev
};
struct tag_MakerCertList {
  tag_Thumbprint Items[kMaxMakerCerts];
  uint32_t Count;
};

// Appends the thumbprints in text to list with the given kind; entries that
// are not 40 or 64 hex digits are skipped. Returns the number appended.
uint32_t ParseThumbprints(const wchar_t* text, size_t chars, int32_t kind, tag_MakerCertList* list);
// Builds the list from the registry setting (not cached).
void ReadMakerCertificateSetting(tag_MakerCertList* list);
// Replaces the process's list (used by tests; the module reads the setting).
void SetMakerCertificates(const tag_MakerCertList& list);
// Kind of a signer certificate (DER): kSignerMaker, kSignerMakerDev or kSignerOther.
int32_t ClassifySigner(const uint8_t* der, size_t size);
