#include "runtime/base_product.h"

#include "host/global_info.h"
#include "runtime/lib_config.h"
#include "runtime/safe_load.h"

namespace {

bool NewEnough(const wchar_t* path) {
  uint32_t ms = 0, ls = 0;
  return ReadFileVersion(path, &ms, &ls) && ((uint64_t(ms) << 32) | ls) >= kMinBaseLibraryVersion;
}

}  // namespace

bool FindBaseProductExports(HMODULE self, tag_BaseProductExports* out) {
  *out = tag_BaseProductExports{};
  if (!self) return false;
  wchar_t path[kLibPathChars];
  if (GetModuleParentFolderOf(self, path, kLibPathChars) != 0 ||
      JoinLibPath(path, kLibPathChars, L"Vornbase64.dll") != 0)
    return false;
  if (!NewEnough(path) || !IsTrustedSuiteFile(path, VerifyBySignature)) return false;
  HMODULE base = LoadWithSystemSearch(path);
  if (!base) return false;
  out->Module = base;
  out->Check2 = reinterpret_cast<BaseCheckProductType2Fn>(GetProcAddress(base, "BaseCheckProductType2"));
  if (!out->Check2) out->Check = reinterpret_cast<BaseCheckProductTypeFn>(GetProcAddress(base, "BaseCheckProductType"));
  return true;
}
