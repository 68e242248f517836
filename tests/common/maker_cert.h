// The test maker's certificate, generated at build time, as the suite's
// signature checks take it: in this process, or in the HKLM setting that
// the module reads in the processes a test starts.
#pragma once
#include <windows.h>

#include <cctype>
#include <string>

#include "common/registry_guard.h"
#include "common/test_support.h"
#include "runtime/file_signature.h"

namespace testsupport {

// SHA-256 thumbprint of the test maker certificate, as hex digits.
inline std::wstring TestMakerThumbprint() {
  std::string bytes = ReadFileBytes(Env(L"TOLMAR_BIN") + L"\\runtime_fixtures\\certs\\maker.sha256");
  std::wstring hex;
  for (char c : bytes)
    if (isxdigit(static_cast<unsigned char>(c))) hex += wchar_t(c);
  return hex;
}

// This process's checks take the test maker certificate as the maker's.
inline void TrustTestMakerHere() {
  tag_MakerCertList list = {};
  const std::wstring maker = TestMakerThumbprint();
  ParseThumbprints(maker.c_str(), maker.size(), kSignerMaker, &list);
  SetMakerCertificates(list);
}

// So do the processes started while the guard holds the setting.
inline void TrustTestMakerInRegistry(testutil::RegistryGuard& hklm) {
  hklm.SetString(kMakerCertKey, L"MakerCertificates", TestMakerThumbprint().c_str());
}

}  // namespace testsupport
