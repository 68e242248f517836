#include <gtest/gtest.h>

#include "common/test_support.h"
#include "runtime/file_signature.h"
#include "runtime_test_util.h"

namespace {

DWORD RunHost(const std::wstring& exe, const std::wstring& expectPath) {
  SetEnvironmentVariableW(L"RT_EXPECT_PATH", expectPath.empty() ? nullptr : expectPath.c_str());
  return testsupport::RunAndWait(L"\"" + exe + L"\"", 60000);
}

const wchar_t kSuiteAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\VornSafe.exe";

// The host process knows the maker only through the registry setting, and
// the suite's installation folder through its App Paths entry.
class SearchEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring maker = Thumbprint("maker", "sha256");
    SetHklmString(kMakerCertKey, L"MakerCertificates", maker.c_str());
  }
  void TearDown() override {
    SetHklmString(kMakerCertKey, L"MakerCertificates", nullptr);
    SetHklmString(kSuiteAppPaths, L"Path", nullptr);
  }
  // null: no installation folder registered.
  static void SuiteFolder(const std::wstring* folder) {
    SetHklmString(kSuiteAppPaths, L"Path", folder ? folder->c_str() : nullptr);
  }
};

TEST_F(SearchEndToEnd, HostFindsTheLibraryThroughItsSearchFile) {
  // The host is ROOT\app\host.exe; the suite's installation folder is ROOT
  // unless a case says otherwise.
  const struct {
    const char* what;
    const wchar_t* ini;       // written to ROOT\SVorn.ini, null for none
    const wchar_t* where;     // library location below ROOT
    const wchar_t* kind;
    DWORD expected;
    const wchar_t* suite = L"";  // the installation folder below ROOT, null for none
  } cases[] = {
      {"known DLL, second path", L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=nothere\\VornUtil64.dll;;libs\\VornUtil64.dll\r\n",
       L"libs\\VornUtil64.dll", L"maker", 0},
      {"default folder relative to the search file", L"[Runtime\\DefaultDllDirectories]\r\nmore\r\n",
       L"more\\VornUtil64.dll", L"maker", 0},
      // The host's starter sets the environment: such a folder is not used.
      {"default folder from environment", L"[Runtime\\DefaultDllDirectories]\r\n%RT_E2E_ROOT%\\more\r\n",
       L"more\\VornUtil64.dll", L"maker", 3},
      // A search file above the suite's folder, or with no suite folder
      // registered, is not read.
      {"search file above the suite's folder", L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=libs\\VornUtil64.dll\r\n",
       L"libs\\VornUtil64.dll", L"maker", 3, L"app"},
      {"no suite folder", L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=libs\\VornUtil64.dll\r\n",
       L"libs\\VornUtil64.dll", L"maker", 3, nullptr},
      {"configured but unsigned", L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=libs\\VornUtil64.dll\r\n",
       L"libs\\VornUtil64.dll", L"unsigned", 3},
      {"configured but stranger-signed", L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=libs\\VornUtil64.dll\r\n",
       L"libs\\VornUtil64.dll", L"stranger", 3},
      {"damaged search file, folder above the module", L"[Runtime\\KnownDLLs\r\n<<<;;;\r\n", L"VornUtil64.dll",
       L"maker", 0},
      {"no search file, folder above the module", nullptr, L"VornUtil64.dll", L"maker", 0},
      {"nothing anywhere", nullptr, nullptr, nullptr, 3},
  };
  for (const auto& c : cases) {
    std::wstring root = NewScratchDir(L"e2e");
    SetEnvironmentVariableW(L"RT_E2E_ROOT", root.c_str());
    std::wstring host = root + L"\\app\\host.exe";
    MakeDirs(root + L"\\app");
    const std::wstring suite = c.suite && *c.suite ? root + L"\\" + c.suite : root;
    SuiteFolder(c.suite ? &suite : nullptr);
    ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"\\runtime_suitelib_host.exe").c_str(), host.c_str(), FALSE));
    if (c.ini) {
      ASSERT_TRUE(WriteText(root + L"\\SVorn.ini", c.ini));
    }
    std::wstring lib = c.where ? root + L"\\" + c.where : L"";
    if (c.where) {
      ASSERT_TRUE(PlaceFixture(c.kind, "fx_util300", lib));
    }
    EXPECT_EQ(RunHost(host, c.expected == 0 ? lib : L""), c.expected) << c.what;
  }
}

// The runtime as it ships: a host loads the built DLL, which finds the
// libraries through the host's "SVorn.ini"; unloading the DLL releases them,
// the end of the process does not call into them.
TEST_F(SearchEndToEnd, TheBuiltDllStartsAndStopsTheSuiteLibraries) {
  const wchar_t* ini =
      L"[Runtime\\KnownDLLs]\r\nVornUtil64.dll=libs\\VornUtil64.dll\r\nVornBase64.dll=libs\\VornBase64.dll\r\n"
      L"VornNetBase64.dll=libs\\VornNetBase64.dll\r\n";
  // The network base library is vouched for by the base library's trust object.
  SetEnvironmentVariableW(L"FX_TRUST_INFO4", L"2000");
  for (const wchar_t* mode : {L"free", L"exit"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(mode)));
    std::wstring root = NewScratchDir(L"dll");
    std::wstring host = root + L"\\app\\host.exe", dll = root + L"\\mod\\Tolmar64.dll";
    MakeDirs(root + L"\\app");
    MakeDirs(root + L"\\mod");
    ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"\\dll_suitelib_host.exe").c_str(), host.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((testsupport::BinDir() + L"\\Tolmar64.dll").c_str(), dll.c_str(), FALSE));
    ASSERT_TRUE(WriteText(root + L"\\SVorn.ini", ini));
    SuiteFolder(&root);
    ASSERT_TRUE(PlaceFixture(L"maker", "fx_util300", root + L"\\libs\\VornUtil64.dll"));
    ASSERT_TRUE(PlaceFixture(L"maker", "fx_base", root + L"\\libs\\VornBase64.dll"));
    ASSERT_TRUE(PlaceFixture(L"maker", "fx_netbase", root + L"\\libs\\VornNetBase64.dll"));
    std::wstring log = root + L"\\netbase.log";
    SetEnvironmentVariableW(L"FX_NETBASE_LOG", log.c_str());
    SetEnvironmentVariableW(L"RT_EXPECT_PATH", (root + L"\\libs\\VornUtil64.dll").c_str());
    DWORD code = testsupport::RunAndWait(L"\"" + host + L"\" \"" + dll + L"\" " + mode, 60000);
    EXPECT_EQ(0u, code);
    std::vector<uint8_t> calls = ReadBytes(log);
    EXPECT_EQ(std::wstring(mode) == L"free" ? "unload\r\n" : "", std::string(calls.begin(), calls.end()));
  }
  for (const wchar_t* v : {L"FX_TRUST_INFO4", L"FX_NETBASE_LOG", L"RT_EXPECT_PATH"}) SetEnvironmentVariableW(v, nullptr);
}

}  // namespace
