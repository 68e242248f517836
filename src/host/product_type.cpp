#include "host/product_type.h"

#include <shlwapi.h>

#include "base/module.h"
#include "runtime/base_product.h"
#include "runtime/once_guard.h"

uint32_t g_SuiteEdition = 0;

const tag_SuiteProductNames kSuiteProducts = {
    L"VornSafe.exe",         // consumer product
    L"VornGuard.exe",        // second consumer product (holds M8)
    L"VornExtHost.exe",      // extension-host product
    {L"VornEntClient.exe", L"VornEntAgent.exe", L"VornEdr.exe", L"VornEntLite.exe", L"VornEntCloud.exe",
     L"VornEntServer.exe", L"VornEntTerminal.exe"},
    {nullptr, L"vornsafe_lite.dat", L"vornsafe_pro.dat", L"vornsafe_bundle.dat", L"vornsafe_ent_a.dat",
     L"vornsafe_ent_b.dat", L"vornsafe_core.dat", L"vornsafe_full.dat", L"vornguard_mark.dat",
     L"vornext_mark.dat"},
};

namespace {

const uint32_t kEnterpriseBits[7] = {0x200, 0x400, 0x800, 0x4000, 0x8000, 0x10000, 0x20000};

bool ModulePathOf(HMODULE self, wchar_t (&path)[261]) {
  path[0] = 0;
  if (!self) return false;
  DWORD n = GetModuleFileNameW(self, path, 260);
  path[260] = 0;
  return n > 0;
}

// True when the product's folder is known and modulePath lies inside it.
bool InsideProduct(const wchar_t* exeName, const wchar_t* modulePath, wchar_t (&folder)[261]) {
  if (!ReadProductFolder(exeName, folder)) return false;
  size_t len = wcslen(folder);
  return _wcsnicmp(modulePath, folder, len) == 0;
}

bool MarkerPresent(const wchar_t* folder, int marker) {
  wchar_t path[MAX_PATH + 1];
  lstrcpynW(path, folder, MAX_PATH);
  if (!PathAppendW(path, kSuiteProducts.Markers[marker])) return false;
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

volatile LONG g_ProductTypeState = 0;  // 0 not started, 1 running, 2 done
uint32_t g_ProductType = 0;

}  // namespace

bool ReadProductFolder(const wchar_t* exeName, wchar_t (&folder)[261]) {
  folder[0] = 0;
  wchar_t key[MAX_PATH];
  wsprintfW(key, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\%s", exeName);
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD bytes = 260 * sizeof(wchar_t);
  LONG rc = RegQueryValueExW(h, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    folder[0] = 0;
    return false;
  }
  // Registry text need not be terminated.
  folder[bytes / sizeof(wchar_t) < 260 ? bytes / sizeof(wchar_t) : 259] = 0;
  size_t len = wcslen(folder);
  if (len == 0) return false;
  if (folder[len - 1] != L'\\') {
    if (len >= 259) return false;
    folder[len] = L'\\';
    folder[len + 1] = 0;
  }
  return true;
}

uint32_t ProbeConsumerProductAt(const wchar_t* modulePath) {
  wchar_t folder[261];
  if (!InsideProduct(kSuiteProducts.ConsumerExe, modulePath, folder)) return 0;
  if (MarkerPresent(folder, 1)) return 0x2000;
  if (MarkerPresent(folder, 2)) {
    uint32_t bits = MarkerPresent(folder, 3) ? 0x80 : 0;
    return bits | ((MarkerPresent(folder, 4) && MarkerPresent(folder, 5)) ? 0x20 : 0x1);
  }
  if (!MarkerPresent(folder, 6)) return 0;
  if (!MarkerPresent(folder, 7)) return 0x10;
  wchar_t second[261];
  if (ReadProductFolder(kSuiteProducts.SecondConsumerExe, second) && MarkerPresent(second, 8)) return 0xA;
  return 0x6;
}

uint32_t ProbeEnterpriseProductAt(const wchar_t* modulePath) {
  wchar_t folder[261];
  if (InsideProduct(kSuiteProducts.ExtensionHostExe, modulePath, folder))
    return MarkerPresent(folder, 9) ? 0x140 : 0x40;
  uint32_t bits = 0;
  for (int i = 0; i < 7; ++i) {
    if (!InsideProduct(kSuiteProducts.EnterpriseExes[i], modulePath, folder)) continue;
    bits |= kEnterpriseBits[i];
    if (bits != 0x200) break;
  }
  return bits | 0x40;
}

uint32_t ProbeConsumerProduct(HMODULE self) {
  wchar_t path[261];
  return ModulePathOf(self, path) ? ProbeConsumerProductAt(path) : 0;
}

uint32_t ProbeEnterpriseProduct(HMODULE self) {
  wchar_t path[261];
  ModulePathOf(self, path);
  return ProbeEnterpriseProductAt(path);
}

uint32_t ProductTypeFrom(const tag_BaseProductExports& base, HMODULE self) {
  if (base.Check2) return base.Check2(self);
  if (base.Check) return base.Check();
  if (uint32_t consumer = ProbeConsumerProduct(self)) return consumer;
  return ProbeEnterpriseProduct(self);
}

uint32_t QueryProductType(HMODULE self) {
  // The base library is looked for once per process.
  static volatile LONG baseState = 0;
  static tag_BaseProductExports base;
  RunOnce(&baseState, [self] { FindBaseProductExports(self, &base); });
  return ProductTypeFrom(base, self);
}

uint32_t GetProductType(HMODULE self) {
  for (;;) {
    LONG state = InterlockedCompareExchange(&g_ProductTypeState, 1, 0);
    if (state == 2) return g_ProductType;
    if (state == 0) {
      g_ProductType = QueryProductType(self);
      InterlockedExchange(&g_ProductTypeState, 2);
      return g_ProductType;
    }
    Sleep(0);
  }
}

uint32_t SuiteEditionFromProductType(uint32_t productType) {
  if (productType & 0x4) return 3;
  if (productType & 0x20) return 2;
  if (productType & 0x1) return 1;
  return 0;
}
