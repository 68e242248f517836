#include <gtest/gtest.h>

#include "runtime/file_signature.h"
#include "runtime/safe_load.h"
#include "runtime_test_util.h"

namespace {

const wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VornSafe.exe";

class SafeLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { UseTestMakerCertificates(); }
};

TEST_F(SafeLoadTest, LoaderCapabilitiesAreFoundAtStart) {
  const tag_LoaderCaps& caps = LoaderCaps();
  EXPECT_TRUE(caps.HasSearchSystem32);
  EXPECT_NE(caps.LdrLoadDll, nullptr);
  EXPECT_NE(caps.RtlNtStatusToDosError, nullptr);
}

TEST_F(SafeLoadTest, EveryLoaderBranchLoadsByPathAndReportsErrors) {
  const tag_LoaderCaps& real = LoaderCaps();
  const struct {
    const char* what;
    tag_LoaderCaps caps;
  } cases[] = {
      {"restricted search", {TRUE, nullptr, nullptr, nullptr}},
      {"LdrLoadDll with system folder", {FALSE, real.LdrLoadDll, real.RtlNtStatusToDosError, nullptr}},
      {"LdrLoadDll, no status translation", {FALSE, real.LdrLoadDll, nullptr, nullptr}},
      {"plain LoadLibraryExW", {FALSE, nullptr, nullptr, nullptr}},
  };
  std::wstring dir = NewScratchDir(L"load");
  for (const auto& c : cases) {
    std::wstring path = dir + L"\\copy_" + std::wstring(c.what, c.what + 4) + L".dll";
    ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_conf", path));
    HMODULE h = LoadWithSystemSearchUsing(c.caps, path.c_str());
    EXPECT_NE(h, nullptr) << c.what;
    if (h) FreeLibrary(h);
    SetLastError(0);
    EXPECT_EQ(LoadWithSystemSearchUsing(c.caps, (dir + L"\\missing.dll").c_str()), nullptr) << c.what;
    EXPECT_NE(GetLastError(), 0u) << c.what;
  }
  for (size_t i = 1; i < 4; ++i) {
    SetLastError(0);
    EXPECT_EQ(LoadWithSystemSearchUsing(cases[i].caps, L""), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << cases[i].what;
    EXPECT_EQ(LoadWithSystemSearchUsing(cases[i].caps, nullptr), nullptr);
  }
  // Without status translation the status itself is the error.
  SetLastError(0);
  LoadWithSystemSearchUsing(cases[2].caps, (dir + L"\\missing.dll").c_str());
  EXPECT_GE(GetLastError(), 0xC0000000u);
}

// The library's import lies only in the current folder, which an ordinary
// load searches: the restricted loads must not pick it up.
TEST_F(SafeLoadTest, DependenciesAreSearchedInTheSystemFolderOnly) {
  std::wstring app = NewScratchDir(L"app"), planted = NewScratchDir(L"planted");
  std::wstring lib = app + L"\\fx_needs_dep.dll";
  ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_needs_dep", lib));
  ASSERT_TRUE(PlaceFixture(L"dep", "fx_dep", planted + L"\\fx_dep.dll"));
  wchar_t oldDir[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldDir);
  ASSERT_TRUE(SetCurrentDirectoryW(planted.c_str()));
  const tag_LoaderCaps& real = LoaderCaps();
  const tag_LoaderCaps restricted[] = {{TRUE, nullptr, nullptr, nullptr},
                                       {FALSE, real.LdrLoadDll, real.RtlNtStatusToDosError, nullptr}};
  for (const tag_LoaderCaps& caps : restricted) {
    SetLastError(0);
    HMODULE h = LoadWithSystemSearchUsing(caps, lib.c_str());
    EXPECT_EQ(h, nullptr) << caps.HasSearchSystem32;
    EXPECT_NE(GetLastError(), 0u);
    if (h) FreeLibrary(h);
    EXPECT_EQ(GetModuleHandleW(L"fx_dep.dll"), nullptr);
  }
  // The same load without the restriction takes the planted copy.
  HMODULE open = LoadLibraryExW(lib.c_str(), nullptr, 0);
  EXPECT_NE(open, nullptr);
  if (open) FreeLibrary(open);
  SetCurrentDirectoryW(oldDir);
}

TEST_F(SafeLoadTest, SystemDirectoryFileIsExactlyInTheSystemFolder) {
  char sys[MAX_PATH];
  GetSystemDirectoryA(sys, MAX_PATH);
  std::string s = sys, upper = s;
  for (char& c : upper) c = char(toupper(c));
  const struct {
    std::string path;
    bool expected;
  } cases[] = {
      {s + "\\kernel32.dll", true},
      {upper + "\\KERNEL32.DLL", true},
      {s + "\\drivers\\etc.dll", false},
      {s + "x\\kernel32.dll", false},
      {"kernel32.dll", false},
      {"C:\\kernel32.dll", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSystemDirectoryFile(c.path.c_str()), c.expected) << c.path;
  EXPECT_FALSE(IsSystemDirectoryFile(nullptr));
}

TEST_F(SafeLoadTest, DriverQueryFallsBackToTheDefault) {
  tag_ProtectionQuery q;
  BuildProtectionQuery(4242, &q);
  EXPECT_EQ(q.Code, 0x22204Cu);
  EXPECT_EQ(q.ProcessId, 4242u);
  EXPECT_EQ(sizeof(q.ProcessId), 4u);
  EXPECT_EQ(sizeof(q.Answer), 4u);
  EXPECT_STREQ(kSelfProtectionDevice, L"\\\\.\\VornSelfProtection");
  DWORD answer = 77;
  EXPECT_FALSE(AskProtectionDriver(kSelfProtectionDevice, GetCurrentProcessId(), &answer));
  EXPECT_EQ(answer, 77u);
  // A handle that opens but does not answer the control code is no answer either.
  std::wstring file = NewScratchDir(L"drv") + L"\\not_a_device";
  ASSERT_TRUE(WriteText(file, L"x"));
  EXPECT_FALSE(AskProtectionDriver(file.c_str(), GetCurrentProcessId(), &answer));
  EXPECT_EQ(IsProcessProtected(GetCurrentProcessId(), 0), 0);
  EXPECT_EQ(IsProcessProtected(GetCurrentProcessId(), 5), 1);
}

TEST_F(SafeLoadTest, InstallDirHelperNeedsASeparatorAfterTheFolder) {
  std::wstring dir = NewScratchDir(L"inst");
  SetHklmString(kAppPaths, L"Path", dir.c_str());
  CVornDirHelper helper;
  EXPECT_TRUE(helper.IsInInstallDir((dir + L"\\a.dll").c_str()));
  EXPECT_TRUE(helper.IsInInstallDir((dir + L"\\sub\\a.dll").c_str()));
  EXPECT_FALSE(helper.IsInInstallDir((dir + L"x\\a.dll").c_str()));
  EXPECT_FALSE(helper.IsInInstallDir(dir.c_str()));
  EXPECT_FALSE(helper.IsInInstallDir(nullptr));
  // The value is taken in its normal form: trailing separators and "..".
  const std::wstring spellings[] = {dir + L"\\", dir + L"/", dir + L"\\sub\\..\\"};
  for (const std::wstring& value : spellings) {
    SetHklmString(kAppPaths, L"Path", value.c_str());
    CVornDirHelper written;
    EXPECT_TRUE(written.IsInInstallDir((dir + L"\\a.dll").c_str())) << value.c_str();
    EXPECT_FALSE(written.IsInInstallDir((dir + L"x\\a.dll").c_str())) << value.c_str();
  }
  // A folder that does not exist is never an installation folder.
  SetHklmString(kAppPaths, L"Path", (dir + L"\\gone").c_str());
  CVornDirHelper missing;
  EXPECT_FALSE(missing.IsInInstallDir((dir + L"\\gone\\a.dll").c_str()));
  SetHklmString(kAppPaths, L"Path", nullptr);
}

TEST_F(SafeLoadTest, TrustedFileNeedsProtectionAndInstallDirOrAMakerSignature) {
  std::wstring dir = NewScratchDir(L"trust");
  SetHklmString(kAppPaths, L"Path", dir.c_str());
  CVornDirHelper helper;
  std::wstring inside = dir + L"\\plain.dll", outside = NewScratchDir(L"out");
  ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_base", inside));
  const struct {
    std::wstring path;
    BOOL requireSig, protectedProcess, expected;
  } cases[] = {
      {inside, FALSE, TRUE, 1},
      {inside, TRUE, TRUE, 0},
      {inside, FALSE, FALSE, 0},
      {FixtureDll(L"maker", "fx_base"), TRUE, FALSE, 1},
      {FixtureDll(L"dev", "fx_base"), TRUE, FALSE, 1},
      {FixtureDll(L"stranger", "fx_base"), FALSE, TRUE, 0},
      {FixtureDll(L"tampered", "fx_base"), FALSE, FALSE, 0},
      {outside + L"\\missing.dll", FALSE, TRUE, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsTrustedFileAs(c.path.c_str(), c.requireSig, c.protectedProcess, helper), c.expected)
        << c.path.c_str() << " " << c.requireSig << c.protectedProcess;
  EXPECT_EQ(IsTrustedFileAs(nullptr, FALSE, TRUE, helper), 0);
  // Under Wine there is no driver: only the signature decides.
  EXPECT_EQ(IsTrustedFile(FixtureDll(L"maker", "fx_base").c_str(), FALSE), 1);
  EXPECT_EQ(IsTrustedFile(FixtureDll(L"unsigned", "fx_base").c_str(), FALSE), 0);
  SetHklmString(kAppPaths, L"Path", nullptr);
}

TEST_F(SafeLoadTest, TrustedModuleLoadsOnlyTrustedFiles) {
  std::wstring dir = NewScratchDir(L"ltm");
  std::wstring signedCopy = dir + L"\\signed.dll", plain = dir + L"\\plain.dll";
  ASSERT_TRUE(PlaceFixture(L"maker", "fx_util300", signedCopy));
  ASSERT_TRUE(PlaceFixture(L"unsigned", "fx_util300", plain));
  HMODULE h = LoadTrustedModule(signedCopy.c_str(), FALSE, TRUE);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(LoadTrustedModule(signedCopy.c_str(), FALSE, TRUE), h);
  EXPECT_EQ(LoadTrustedModule(plain.c_str(), TRUE, FALSE), nullptr);
  EXPECT_EQ(GetModuleHandleW(plain.c_str()), nullptr);
  HMODULE again = LoadTrustedModule(signedCopy.c_str(), TRUE, TRUE);
  EXPECT_EQ(again, h);
  FreeLibrary(again);
  FreeLibrary(h);
}

TEST_F(SafeLoadTest, SuiteInstallDirIsCanonicalWithoutTrailingSeparators) {
  const struct {
    const wchar_t* value;
    const wchar_t* expected;
  } cases[] = {
      {L"C:\\Suite\\bin\\..\\Main\\\\", L"C:\\Suite\\Main"},
      {L"C:\\Suite/", L"C:\\Suite"},
      {L"", L""},
      {nullptr, L""},
  };
  for (const auto& c : cases) {
    SetHklmString(kAppPaths, L"Path", c.value);
    wchar_t out[512];
    ReadSuiteInstallDir(out);
    EXPECT_STREQ(out, c.expected) << (c.value ? c.value : L"(missing)");
  }
}

BOOL AlwaysKind(const wchar_t*, int32_t* kind, int32_t value) {
  *kind = value;
  return TRUE;
}
BOOL VerifierKindMinus1(const wchar_t* p, int32_t* k) { return AlwaysKind(p, k, -1); }
BOOL VerifierKind3(const wchar_t* p, int32_t* k) { return AlwaysKind(p, k, 3); }
BOOL VerifierKind4(const wchar_t* p, int32_t* k) { return AlwaysKind(p, k, 4); }
BOOL VerifierFails(const wchar_t*, int32_t* k) { return FALSE; }

TEST_F(SafeLoadTest, SuiteFileTrust) {
  const wchar_t* suite = L"C:\\Suite\\Main";
  const struct {
    const char* what;
    std::wstring path;
    TrustVerifier verifier;
    bool driver;
    BOOL expected;
  } cases[] = {
      {"inside, protected", L"C:\\Suite\\Main\\a.dll", VerifierFails, true, 1},
      {"inside, other letter case", L"c:\\SUITE\\main/a.dll", VerifierFails, true, 1},
      {"inside after canonicalising", L"C:\\Suite\\x\\..\\Main\\a.dll", VerifierFails, true, 1},
      {"inside, not protected", L"C:\\Suite\\Main\\a.dll", VerifierFails, false, 0},
      {"name only begins with folder", L"C:\\Suite\\MainX\\a.dll", VerifierFails, true, 0},
      {"relative path", L"Main\\a.dll", VerifierKind4, true, 0},
      {"kind -1 after success", L"C:\\x\\a.dll", VerifierKindMinus1, false, 0},
      {"kind 3 after success", L"C:\\x\\a.dll", VerifierKind3, false, 0},
      {"kind 4", L"C:\\x\\a.dll", VerifierKind4, false, 1},
      {"maker-signed", FixtureDll(L"maker", "fx_base"), VerifyBySignature, false, 1},
      {"development-signed", FixtureDll(L"dev", "fx_base"), VerifyBySignature, false, 0},
      {"stranger-signed", FixtureDll(L"stranger", "fx_base"), VerifyBySignature, false, 0},
      {"unsigned", FixtureDll(L"unsigned", "fx_base"), VerifyBySignature, false, 0},
      {"tampered", FixtureDll(L"tampered", "fx_base"), VerifyBySignature, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsTrustedSuiteFileAs(c.path.c_str(), c.verifier, c.driver, suite), c.expected) << c.what;
  EXPECT_EQ(IsTrustedSuiteFileAs(L"C:\\Suite\\Main\\a.dll", VerifierFails, true, L""), 0);
  EXPECT_EQ(IsTrustedSuiteFile(FixtureDll(L"maker", "fx_base").c_str(), VerifyBySignature), 1);
  EXPECT_EQ(IsTrustedSuiteFile(FixtureDll(L"dev", "fx_base").c_str(), VerifyBySignature), 0);
}

TEST_F(SafeLoadTest, VerifyBySignatureReportsTheSignerKind) {
  const struct {
    const wchar_t* kind;
    BOOL ok;
    int32_t signer;
  } cases[] = {{L"maker", 1, kSignerMaker},
               {L"dev", 1, kSignerMakerDev},
               {L"stranger", 0, kSignerUnknown},
               {L"unsigned", 0, kSignerUnknown}};
  for (const auto& c : cases) {
    int32_t kind = 99;
    EXPECT_EQ(VerifyBySignature(FixtureDll(c.kind, "fx_base").c_str(), &kind), c.ok) << c.kind;
    EXPECT_EQ(kind, c.signer) << c.kind;
  }
}

}  // namespace
