// Which of the suite's products this module belongs to.
#pragma once
#include <windows.h>
#include <cstdint>

constexpr uint32_t kProductEnterpriseBit = 0x40;

// The product type, worked out once per process and cached.
uint32_t GetProductType(HMODULE self);
// Works the product type out now (not cached); the base library it asks
// first is looked up once per process.
uint32_t QueryProductType(HMODULE self);
// The answer of the base library's exports when it has them, else the
// installation probes.
struct tag_BaseProductExports;
uint32_t ProductTypeFrom(const tag_BaseProductExports& base, HMODULE self);
// 3 for bit 0x4, else 2 for 0x20, else 1 for 0x1, else 0.
uint32_t SuiteEditionFromProductType(uint32_t productType);

// Installation probes over this module's full path.
uint32_t ProbeConsumerProduct(HMODULE self);
uint32_t ProbeEnterpriseProduct(HMODULE self);
uint32_t ProbeConsumerProductAt(const wchar_t* modulePath);
uint32_t ProbeEnterpriseProductAt(const wchar_t* modulePath);

// The install folder of a suite product from its App Paths entry, with a
// trailing backslash; false when the key or value is missing or empty.
bool ReadProductFolder(const wchar_t* exeName, wchar_t (&folder)[261]);

// The suite's installation layout: products' App Paths names and marker
// files. One table, read by the probes.
struct tag_SuiteProductNames {
  const wchar_t* ConsumerExe;
  const wchar_t* SecondConsumerExe;
  const wchar_t* ExtensionHostExe;
  const wchar_t* EnterpriseExes[7];
  const wchar_t* Markers[10];  // index 1..9: M1..M9
};
extern const tag_SuiteProductNames kSuiteProducts;

extern uint32_t g_SuiteEdition;
