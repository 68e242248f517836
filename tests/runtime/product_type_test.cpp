#include <gtest/gtest.h>

#include "host/product_type.h"
#include "runtime/base_product.h"
#include "runtime_test_util.h"

namespace {

// ROOT\mod\self_N.dll stands for this module; the base library is looked for
// in ROOT.
struct Layout {
  std::wstring Root;
  HMODULE Self = nullptr;
};

Layout MakeLayout(const wchar_t* baseKind, const char* baseFixture) {
  static int n = 0;
  Layout l;
  l.Root = NewScratchDir(L"pt");
  std::wstring self = l.Root + L"\\mod\\self_" + std::to_wstring(++n) + L".dll";
  if (!PlaceFixture(L"unsigned", "fx_conf", self)) return l;
  if (baseKind) PlaceFixture(baseKind, baseFixture, l.Root + L"\\Vornbase64.dll");
  l.Self = LoadLibraryW(self.c_str());
  return l;
}

class ProductTypeTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestMakerCertificates(); }
};

TEST_F(ProductTypeTest, TrustedBaseLibraryDecides) {
  const struct {
    const char* fixture;
    uint32_t expected;
  } cases[] = {{"fx_base", 0x1021}, {"fx_base_check1", 0x1004}};
  for (const auto& c : cases) {
    Layout l = MakeLayout(L"maker", c.fixture);
    ASSERT_NE(l.Self, nullptr);
    tag_BaseProductExports base;
    ASSERT_TRUE(FindBaseProductExports(l.Self, &base)) << c.fixture;
    EXPECT_EQ(ProductTypeFrom(base, l.Self), c.expected) << c.fixture;
    EXPECT_EQ(base.Check2 != nullptr, c.expected == 0x1021);
  }
}

TEST_F(ProductTypeTest, UnusableBaseLibraryLeavesTheInstallationProbes) {
  const struct {
    const char* what;
    const wchar_t* kind;  // null: no base library
    const char* fixture;
  } cases[] = {
      {"unsigned", L"unsigned", "fx_base"},
      {"stranger-signed", L"stranger", "fx_base"},
      {"development-signed", L"dev", "fx_base"},
      {"tampered", L"tampered", "fx_base"},
      {"too old (1.0.0.1339)", L"maker", "fx_base_old"},
      {"no version resource", L"maker", "fx_conf_noversion"},
      {"missing", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Layout l = MakeLayout(c.kind, c.fixture);
    ASSERT_NE(l.Self, nullptr);
    tag_BaseProductExports base;
    EXPECT_FALSE(FindBaseProductExports(l.Self, &base)) << c.what;
    EXPECT_EQ(base.Module, nullptr);
    EXPECT_EQ(GetModuleHandleW((l.Root + L"\\Vornbase64.dll").c_str()), nullptr) << c.what;
    uint32_t probes = ProbeConsumerProduct(l.Self);
    if (!probes) probes = ProbeEnterpriseProduct(l.Self);
    EXPECT_EQ(ProductTypeFrom(base, l.Self), probes) << c.what;
    FreeLibrary(l.Self);
  }
  // A file that is not a library at all.
  Layout l = MakeLayout(nullptr, nullptr);
  ASSERT_TRUE(WriteText(l.Root + L"\\Vornbase64.dll", L"not a library"));
  tag_BaseProductExports base;
  EXPECT_FALSE(FindBaseProductExports(l.Self, &base));
  EXPECT_FALSE(FindBaseProductExports(nullptr, &base));
}

TEST_F(ProductTypeTest, QueryUsesTheBaseLibraryFoundOnce) {
  Layout good = MakeLayout(L"maker", "fx_base");
  ASSERT_NE(good.Self, nullptr);
  EXPECT_EQ(QueryProductType(good.Self), 0x1021u);
  // The lookup is not repeated: a second module handle gets the same library.
  Layout other = MakeLayout(L"maker", "fx_base_check1");
  EXPECT_EQ(QueryProductType(other.Self), 0x1021u);
  EXPECT_EQ(GetModuleHandleW((other.Root + L"\\Vornbase64.dll").c_str()), nullptr);
}

}  // namespace
