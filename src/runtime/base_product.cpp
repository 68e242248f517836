#include "runtime/base_product.h"

#include "base/file_version.h"
#include "runtime/file_signature.h"
#include "runtime/lib_config.h"
#include "runtime/safe_load.h"

namespace {

bool NewEnough(const wchar_t* path) {
  uint32_t ms = 0, ls = 0;
  return ReadFileVersion(path, &ms, &ls) && ((uint64_t(ms) << 32) | ls) >= kMinBaseLibraryVersion;
}

// New enough and a trusted suite file (a HeldFileVerifier).
BOOL UsableBaseLibrary(const CHeldFile& file, const wchar_t* path, int32_t* kind) {
  *kind = kSignerUnknown;
  return NewEnough(path) && IsTrustedSuiteHeldFile(file, path, VerifyHeldBySignature);
}

}  // namespace

bool FindBaseProductExports(HMODULE self, tag_BaseProductExports* out) {
  *out = tag_BaseProductExports{};
  if (!self) return false;
  wchar_t path[kLibPathChars];
  if (GetModuleParentFolderOf(self, path, kLibPathChars) != 0 ||
      JoinLibPath(path, kLibPathChars, L"Vornbase64.dll") != 0)
    return false;
  // Judged and loaded while held, so the file loaded is the file judged.
  HMODULE base = LoadHeldVerified(path, UsableBaseLibrary, true);
  if (!base) return false;
  out->Module = base;
  out->Check2 = reinterpret_cast<BaseCheckProductType2Fn>(GetProcAddress(base, "BaseCheckProductType2"));
  if (!out->Check2) out->Check = reinterpret_cast<BaseCheckProductTypeFn>(GetProcAddress(base, "BaseCheckProductType"));
  return true;
}
