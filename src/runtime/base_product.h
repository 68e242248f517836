// The suite's base library as the product-type query uses it: the copy one
// folder above this module's folder, new enough and trusted.
#pragma once
#include <windows.h>
#include <cstdint>

typedef uint32_t(WINAPI* BaseCheckProductType2Fn)(HMODULE module);
typedef uint32_t(WINAPI* BaseCheckProductTypeFn)();

struct tag_BaseProductExports {
  HMODULE Module;
  BaseCheckProductType2Fn Check2;  // preferred
  BaseCheckProductTypeFn Check;    // looked up only when Check2 is missing
};

constexpr uint64_t kMinBaseLibraryVersion = (uint64_t(0x00010000) << 32) | 0x0000053C;  // 1.0.0.1340

// Loads "Vornbase64.dll" from the folder above self's folder when its file
// version is at least 1.0.0.1340 and it passes the suite's trust check.
// False (and nothing loaded) otherwise.
bool FindBaseProductExports(HMODULE self, tag_BaseProductExports* out);
