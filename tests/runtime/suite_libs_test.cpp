#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/module.h"
#include "runtime/file_signature.h"
#include "runtime/lib_config.h"
#include "runtime/safe_load.h"
#include "runtime/suite_libs.h"
#include "runtime_test_util.h"

namespace {

typedef DWORD(WINAPI* EntryFn)();

struct LibRef {
  tag_SuiteLibState* State;
  const tag_SuiteLibDescriptor* Lib;
};
const LibRef kAll[] = {{&g_BaseLibState, &g_BaseLib},
                       {&g_ConfLibState, &g_ConfLib},
                       {&g_UtilLibState, &g_UtilLib},
                       {&g_NetBaseLibState, &g_NetBaseLib}};

void ResetAll() {
  for (const LibRef& r : kAll) {
    SuiteLibNotify(1, *r.State, *r.Lib);
    SuiteLibNotify(0, *r.State, *r.Lib);
  }
}

void ClearEnv() {
  for (const wchar_t* v : {L"FX_TRUST_CHECK", L"FX_TRUST_INFO3", L"FX_TRUST_INFO4", L"FX_TRUST_INFO5", L"FX_ENTRY10",
                           L"FX_NETBASE_UNLOADED", L"FX_TRUST_RELEASED", L"FX_TRUST_SWAP", L"FX_TRUST_SWAPPED"})
    SetEnvironmentVariableW(v, nullptr);
}

// A suite layout: ROOT\mod\Tolmar64.dll stands for this module, the suite's
// libraries lie in ROOT (the folder above the module's folder).
class SuiteLibsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTestMakerCertificates();
    ClearEnv();
    root_ = NewScratchDir(L"libs");
    std::wstring self = root_ + L"\\mod\\Tolmar64.dll";
    ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_conf", self));
    self_ = LoadLibraryW(self.c_str());
    ASSERT_NE(self_, nullptr);
    SetModuleHandleSelf(self_);
    ResetAll();
  }
  void TearDown() override {
    ResetAll();
    SetModuleHandleSelf(nullptr);
    FreeLibrary(self_);
    ClearEnv();
  }
  void Place(const wchar_t* kind, const char* fixture, const wchar_t* as) {
    ASSERT_TRUE(PlaceFixture(kind, fixture, root_ + L"\\" + as));
  }
  std::wstring root_;
  HMODULE self_ = nullptr;
};

TEST_F(SuiteLibsTest, BaseLibraryEntriesAndLayoutATable) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  HMODULE h = GetSuiteLibModule(g_BaseLibState, g_BaseLib);
  ASSERT_NE(h, nullptr);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(h, path, MAX_PATH);
  EXPECT_EQ(_wcsicmp(path, (root_ + L"\\VornBase64.dll").c_str()), 0);
  EXPECT_EQ(GetSuiteLibModule(g_BaseLibState, g_BaseLib), h);
  EXPECT_EQ(GetSuiteLibEntry(0, g_BaseLibState, g_BaseLib), reinterpret_cast<void*>(GetProcAddress(h, "CreateObject")));
  EXPECT_EQ(GetSuiteLibEntry(1, g_BaseLibState, g_BaseLib), reinterpret_cast<void*>(GetProcAddress(h, "InitLibs")));
  EXPECT_EQ(GetSuiteLibEntry(2, g_BaseLibState, g_BaseLib), nullptr);
  const struct {
    uint32_t index;
    DWORD result;  // 0: no function
  } cases[] = {{0, 1000}, {1, 1001}, {9, 1009}, {10, 0}, {11, 1011}, {39, 1039}, {40, 0}, {255, 0}, {256, 0}, {9999, 0}};
  for (const auto& c : cases) {
    auto fn = reinterpret_cast<EntryFn>(GetSuiteLibFunction(c.index, g_BaseLibState, g_BaseLib));
    EXPECT_EQ(fn ? fn() : 0, c.result) << c.index;
  }
  // Stored pointers are mangled, and decode to what was handed out.
  void* first = GetSuiteLibFunction(0, g_BaseLibState, g_BaseLib);
  EXPECT_NE(g_BaseLibState.Table[0], reinterpret_cast<uintptr_t>(first));
  EXPECT_EQ(DecodeSuitePointer(g_BaseLibState.Table[0]), first);
  EXPECT_NE(g_BaseLibState.CreateObject, reinterpret_cast<uintptr_t>(GetProcAddress(h, "CreateObject")));
}

TEST_F(SuiteLibsTest, PointerMangling) {
  for (uintptr_t v : {uintptr_t(0), uintptr_t(1), uintptr_t(0x7FF612345678), ~uintptr_t(0), uintptr_t(1) << 63})
    EXPECT_EQ(DecodeSuitePointer(EncodeSuitePointer(reinterpret_cast<void*>(v))), reinterpret_cast<void*>(v));
  EXPECT_NE(EncodeSuitePointer(nullptr), EncodeSuitePointer(kSuitePointerAbsent));
}

TEST_F(SuiteLibsTest, UntrustedOrMissingLibrariesFailOnceAndStayFailed) {
  const struct {
    const wchar_t* kind;  // null: no file
  } cases[] = {{L"unsigned"}, {L"stranger"}, {L"dev"}, {L"tampered"}, {nullptr}};
  for (const auto& c : cases) {
    ResetAll();
    std::wstring target = root_ + L"\\VornBase64.dll";
    DeleteFileW(target.c_str());
    if (c.kind) Place(c.kind, "fx_base", L"VornBase64.dll");
    wchar_t path[kLibPathChars];
    EXPECT_EQ(ResolveSuiteLibPath(L"VornBase64.dll", path), kErrorInvalidImageHash) << (c.kind ? c.kind : L"none");
    EXPECT_EQ(GetSuiteLibModule(g_BaseLibState, g_BaseLib), nullptr);
    EXPECT_EQ(g_BaseLibState.Module, reinterpret_cast<HMODULE>(~uintptr_t(0)));
    EXPECT_EQ(GetModuleHandleW(target.c_str()), nullptr);
    EXPECT_EQ(GetSuiteLibEntry(0, g_BaseLibState, g_BaseLib), nullptr);
    EXPECT_EQ(GetSuiteLibFunction(0, g_BaseLibState, g_BaseLib), nullptr);
    // A good file appearing later is not tried again in this life of the state.
    Place(L"maker", "fx_base", L"VornBase64.dll");
    EXPECT_EQ(GetSuiteLibModule(g_BaseLibState, g_BaseLib), nullptr);
  }
}

TEST_F(SuiteLibsTest, InitLibsReportingTooManyOrFailing) {
  Place(L"maker", "fx_util300", L"VornUtil64.dll");
  auto last = reinterpret_cast<EntryFn>(GetSuiteLibFunction(255, g_UtilLibState, g_UtilLib));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last(), 1255u);
  EXPECT_EQ(GetSuiteLibFunction(256, g_UtilLibState, g_UtilLib), nullptr);
  ResetAll();
  DeleteFileW((root_ + L"\\VornUtil64.dll").c_str());
  Place(L"maker", "fx_util_fail", L"VornUtil64.dll");
  EXPECT_NE(GetSuiteLibModule(g_UtilLibState, g_UtilLib), nullptr);
  for (uint32_t i : {0u, 1u, 39u, 255u}) EXPECT_EQ(GetSuiteLibFunction(i, g_UtilLibState, g_UtilLib), nullptr) << i;
  EXPECT_EQ(g_UtilLibState.TableState, 2);
}

TEST_F(SuiteLibsTest, LibraryWithoutExportTable) {
  Place(L"maker", "fx_conf", L"VornConf64.dll");
  EXPECT_EQ(GetSuiteLibFunction(0, g_ConfLibState, g_ConfLib), nullptr);
  EXPECT_NE(GetSuiteLibEntry(0, g_ConfLibState, g_ConfLib), nullptr);
  EXPECT_EQ(GetSuiteLibEntry(1, g_ConfLibState, g_ConfLib), nullptr);
}

TEST_F(SuiteLibsTest, NetworkBaseLibraryLayoutBAndUnloadCall) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  Place(L"maker", "fx_netbase", L"VornNetBase64.dll");
  // Its trust comes from the base library's file-trust object.
  SetEnvironmentVariableW(L"FX_TRUST_CHECK", L"fail");
  EXPECT_EQ(GetSuiteLibModule(g_NetBaseLibState, g_NetBaseLib), nullptr);
  ResetAll();
  SetEnvironmentVariableW(L"FX_TRUST_CHECK", nullptr);
  SetEnvironmentVariableW(L"FX_TRUST_INFO4", L"2000");
  HMODULE h = GetSuiteLibModule(g_NetBaseLibState, g_NetBaseLib);
  ASSERT_NE(h, nullptr);
  const struct {
    uint32_t index;
    DWORD result;
  } cases[] = {{0, 1000}, {21, 1021}, {29, 1029}, {30, 0}, {255, 0}};
  for (const auto& c : cases) {
    auto fn = reinterpret_cast<EntryFn>(GetSuiteLibFunction(c.index, g_NetBaseLibState, g_NetBaseLib));
    EXPECT_EQ(fn ? fn() : 0, c.result) << c.index;
  }
  EXPECT_NE(GetSuiteLibFunction(23, g_NetBaseLibState, g_NetBaseLib), nullptr);
  // Process exit: no unload call, the library stays mapped.
  wchar_t flag[8];
  SuiteLibNotify(2, g_NetBaseLibState, g_NetBaseLib);
  EXPECT_EQ(GetEnvironmentVariableW(L"FX_NETBASE_UNLOADED", flag, 8), 0u);
  EXPECT_EQ(GetSuiteLibModule(g_NetBaseLibState, g_NetBaseLib), nullptr);
  EXPECT_EQ(GetSuiteLibFunction(0, g_NetBaseLibState, g_NetBaseLib), nullptr);
  // A normal unload calls entry 22 and frees the library.
  SuiteLibNotify(0, g_NetBaseLibState, g_NetBaseLib);
  ASSERT_EQ(GetSuiteLibModule(g_NetBaseLibState, g_NetBaseLib), h);
  ASSERT_NE(GetSuiteLibFunction(0, g_NetBaseLibState, g_NetBaseLib), nullptr);
  SuiteLibNotify(1, g_NetBaseLibState, g_NetBaseLib);
  EXPECT_EQ(GetEnvironmentVariableW(L"FX_NETBASE_UNLOADED", flag, 8), 1u);
  FreeLibrary(h);  // the reference the process-exit notification left behind
  EXPECT_EQ(GetModuleHandleW((root_ + L"\\VornNetBase64.dll").c_str()), nullptr);
}

// The file that passed the check is the file loaded: another program that
// overwrites it while it is being checked (here the check itself does, by
// FX_TRUST_SWAP) finds it held against writing, and the genuine library is
// mapped, not the unsigned copy.
TEST_F(SuiteLibsTest, TheCheckedFileIsTheLoadedFile) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  Place(L"maker", "fx_netbase", L"VornNetBase64.dll");
  SetEnvironmentVariableW(L"FX_TRUST_INFO4", L"2000");
  SetEnvironmentVariableW(L"FX_TRUST_SWAP", FixtureDll(L"unsigned", "fx_base").c_str());
  HMODULE h = GetSuiteLibModule(g_NetBaseLibState, g_NetBaseLib);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcAddress(h, "BaseCheckProductType2"), nullptr) << "the swapped-in copy was loaded";
  wchar_t swapped[4] = {};
  GetEnvironmentVariableW(L"FX_TRUST_SWAPPED", swapped, 4);
  EXPECT_STREQ(swapped, L"0");
}

TEST_F(SuiteLibsTest, BaseLibraryVerifierAnswers) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  std::wstring file = FixtureDll(L"unsigned", "fx_conf");
  const struct {
    const wchar_t* check;
    const wchar_t* info4;
    const wchar_t* info5;
    const wchar_t* info3;
    BOOL expected;
    int32_t kind;
  } cases[] = {
      {nullptr, L"2000", nullptr, nullptr, 1, 1},
      {nullptr, L"3FFF", nullptr, nullptr, 1, 1},
      {nullptr, L"1000", nullptr, nullptr, 0, -1},
      {nullptr, L"A000", L"30000", nullptr, 1, 4},  // -6 in bits 12-15, then kind 5
      {nullptr, nullptr, L"30000", nullptr, 1, 4},
      {nullptr, nullptr, L"20000", L"300", 1, 3},
      {nullptr, nullptr, nullptr, L"300", 1, 3},
      {nullptr, nullptr, nullptr, L"200", 0, -1},
      {nullptr, nullptr, nullptr, nullptr, 0, -1},
      {L"fail", L"2000", nullptr, nullptr, 0, -1},
  };
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"FX_TRUST_CHECK", c.check);
    SetEnvironmentVariableW(L"FX_TRUST_INFO4", c.info4);
    SetEnvironmentVariableW(L"FX_TRUST_INFO5", c.info5);
    SetEnvironmentVariableW(L"FX_TRUST_INFO3", c.info3);
    SetEnvironmentVariableW(L"FX_TRUST_RELEASED", nullptr);
    int32_t kind = 99;
    EXPECT_EQ(VerifyByBaseLibrary(file.c_str(), &kind), c.expected) << c.info4 << " " << c.info5 << " " << c.info3;
    EXPECT_EQ(kind, c.kind);
    wchar_t flag[8];
    EXPECT_EQ(GetEnvironmentVariableW(L"FX_TRUST_RELEASED", flag, 8), 1u);
  }
  // Kind 3 from the base library is refused by the suite-file check.
  ClearEnv();
  SetEnvironmentVariableW(L"FX_TRUST_INFO3", L"300");
  EXPECT_EQ(IsTrustedSuiteFileAs(file.c_str(), VerifyByBaseLibrary, false, L""), 0);
  SetEnvironmentVariableW(L"FX_TRUST_INFO5", L"30000");
  EXPECT_EQ(IsTrustedSuiteFileAs(file.c_str(), VerifyByBaseLibrary, false, L""), 1);

  // Table entry 10, when the base library has it, decides alone.
  ResetAll();
  SetEnvironmentVariableW(L"FX_ENTRY10", L"refuse");
  int32_t kind = 99;
  EXPECT_EQ(VerifyByBaseLibrary(file.c_str(), &kind), 0);
  SetEnvironmentVariableW(L"FX_ENTRY10", L"trust");
  EXPECT_EQ(VerifyByBaseLibrary(file.c_str(), &kind), 1);
  EXPECT_EQ(kind, 1);

  // No base library: nothing is confirmed.
  ResetAll();
  DeleteFileW((root_ + L"\\VornBase64.dll").c_str());
  kind = 99;
  EXPECT_EQ(VerifyByBaseLibrary(file.c_str(), &kind), 0);
  EXPECT_EQ(kind, -1);
}

TEST_F(SuiteLibsTest, AlreadyLoadedCopyIsReusedOnlyWhenTrusted) {
  std::wstring other = NewScratchDir(L"loaded");
  ASSERT_TRUE(PlaceFixture(L"maker", "fx_base", other + L"\\VornBase64.dll"));
  HMODULE mine = LoadLibraryW((other + L"\\VornBase64.dll").c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetSuiteLibModule(g_BaseLibState, g_BaseLib), mine);
  ResetAll();  // drops the library's own reference
  EXPECT_EQ(GetModuleHandleW((other + L"\\VornBase64.dll").c_str()), mine);
  FreeLibrary(mine);

  // A planted, unsigned copy in the process is not taken.
  std::wstring planted = NewScratchDir(L"planted");
  ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_base", planted + L"\\VornBase64.dll"));
  HMODULE bad = LoadLibraryW((planted + L"\\VornBase64.dll").c_str());
  ASSERT_NE(bad, nullptr);
  Place(L"maker", "fx_base", L"VornBase64.dll");
  EXPECT_EQ(GetSuiteLibModule(g_BaseLibState, g_BaseLib), nullptr);
  FreeLibrary(bad);
}

TEST(SuiteLibVersions, ReloadByPathWindow) {
  const struct {
    DWORD major, minor, build;
    bool expected;
  } cases[] = {{6, 1, 7601, false}, {6, 3, 9600, false}, {6, 4, 0, true},        {10, 0, 10240, true},
               {10, 0, 18362, true}, {10, 0, 18363, false}, {10, 0, 19045, false}, {10, 1, 0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(ReuseReloadsByPath(c.major, c.minor, c.build), c.expected) << c.major << "." << c.minor << "." << c.build;
}

TEST_F(SuiteLibsTest, ConcurrentFirstUseFillsTheTableOnce) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  std::vector<void*> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&seen, t] { seen[t] = GetSuiteLibFunction(uint32_t(t), g_BaseLibState, g_BaseLib); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    auto fn = reinterpret_cast<EntryFn>(seen[t]);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), DWORD(1000 + t));
  }
}

TEST_F(SuiteLibsTest, ShutdownUnloadsEveryLibrary) {
  Place(L"maker", "fx_base", L"VornBase64.dll");
  Place(L"maker", "fx_util300", L"VornUtil64.dll");
  ASSERT_NE(GetSuiteLibFunction(0, g_BaseLibState, g_BaseLib), nullptr);
  ASSERT_NE(GetSuiteLibFunction(0, g_UtilLibState, g_UtilLib), nullptr);
  SuiteLibsShutdown();
  EXPECT_EQ(GetModuleHandleW((root_ + L"\\VornBase64.dll").c_str()), nullptr);
  EXPECT_EQ(GetModuleHandleW((root_ + L"\\VornUtil64.dll").c_str()), nullptr);
  for (const LibRef& r : kAll) EXPECT_EQ(GetSuiteLibModule(*r.State, *r.Lib), nullptr);
}

}  // namespace
