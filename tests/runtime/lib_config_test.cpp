#include <gtest/gtest.h>

#include <string>

#include "runtime/lib_config.h"
#include "runtime_test_util.h"

namespace {

const wchar_t kTestKey[] = L"SOFTWARE\\VornSafe\\RuntimeTest";

void SetValue(const wchar_t* name, DWORD type, const std::wstring& data) {
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
  RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * 2));
  RegCloseKey(h);
}

class LibConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = NewScratchDir(L"cfg");
    ini_ = dir_ + L"\\SVorn.ini";
    SetEnvironmentVariableW(L"RT_CFG_ROOT", dir_.c_str());
    SetValue(L"Folder", REG_SZ, dir_ + L"\\fromreg");
    SetValue(nullptr, REG_SZ, L"C:\\DefaultValue");
    SetValue(L"Expand", REG_EXPAND_SZ, L"%RT_CFG_ROOT%\\expanded");
    SetValue(L"Empty", REG_SZ, L"");
    SetValue(L"Sub", REG_SZ, L"fromreg");
    DWORD one = 1;
    HKEY h;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &h);
    RegSetValueExW(h, L"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(h);
    // The same folder where the user may write it.
    const std::wstring folder = dir_ + L"\\fromreg";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    RegSetValueExW(h, L"Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), DWORD((folder.size() + 1) * 2));
    RegCloseKey(h);
  }
  void TearDown() override {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey);
    RegDeleteKeyW(HKEY_CURRENT_USER, kTestKey);
  }
  std::wstring dir_, ini_;
};

// A library path comes from the search file and HKLM only: an environment
// variable (the host's starter sets them), a reference to a root the user
// writes (HKCU, HKCR with its per-user classes, HKEY_USERS) or HKLM text that
// would be expanded from the environment makes the path unusable.
TEST_F(LibConfigTest, ResolvesRelativeAndMachineRegistryPaths) {
  const std::wstring reg = L"<REGISTRY:HKLM\\SOFTWARE\\VornSafe\\RuntimeTest";
  const std::wstring longText(520, L'a');
  const struct {
    std::wstring text;
    BOOL trailing;
    std::wstring expected;  // empty: refused
  } cases[] = {
      {L"libs", TRUE, dir_ + L"\\libs\\"},
      {L"libs\\", FALSE, dir_ + L"\\libs\\"},
      {L"a\\\\\\b", FALSE, dir_ + L"\\a\\b"},
      {L"C:\\A\\..\\B", FALSE, L"C:\\B"},
      {L"d:\\x", TRUE, L"d:\\x\\"},
      {L"C:\\a\\b:.", TRUE, L"C:\\a\\b:\\"},
      {L"\\\\server\\share\\x", FALSE, L"\\\\server\\share\\x"},
      {L"%RT_CFG_ROOT%\\env", TRUE, L""},
      {reg + L"@Folder>", TRUE, dir_ + L"\\fromreg\\"},
      {L"%RT_CFG_ROOT%\\" + reg + L"@Sub>", TRUE, L""},
      {reg + L"@Sub>", TRUE, dir_ + L"\\fromreg\\"},
      {L"<registry:hkey_local_machine\\SOFTWARE\\VornSafe\\RuntimeTest@Folder>\\bin", FALSE, dir_ + L"\\fromreg\\bin"},
      {reg + L">", FALSE, L"C:\\DefaultValue"},
      {reg + L"@Expand>", FALSE, L""},
      {L"<REGISTRY:HKCU\\SOFTWARE\\VornSafe\\RuntimeTest@Folder>", TRUE, L""},
      {L"<REGISTRY:HKEY_CURRENT_USER\\SOFTWARE\\VornSafe\\RuntimeTest@Folder>", TRUE, L""},
      {L"<REGISTRY:HKCR\\.txt>", FALSE, L""},
      {L"<REGISTRY:HKEY_USERS\\.DEFAULT\\SOFTWARE\\VornSafe\\RuntimeTest@Folder>", FALSE, L""},
      {L"sub" + reg + L"@Empty>", TRUE, dir_ + L"\\sub\\"},
      {L"<REGISTRY:HKU\\S-1-5-18@x>", FALSE, L""},
      {L"<REGISTRY:HKLMX\\SOFTWARE@x>", FALSE, L""},
      {L"<REGISTRY:>", FALSE, L""},
      {L"<REGISTRY:@Folder>", FALSE, L""},
      {reg + L"@Folder", FALSE, L""},
      {reg, FALSE, L""},
      {L"<REGISTRY", FALSE, L""},
      {L"<REGISTRYHKLM\\SOFTWARE>", FALSE, L""},
      {L"a<b", FALSE, L""},
      {L"<", FALSE, L""},
      {reg + L"@Missing>", FALSE, L""},
      {reg + L"@Number>", FALSE, L""},
      {L"<REGISTRY:HKLM\\SOFTWARE\\NoSuchKeyHere@x>", FALSE, L""},
      {std::wstring(511, L'b'), FALSE, L""},
      {std::wstring(512, L'b'), TRUE, L""},
      {L"C:\\" + longText, FALSE, L""},
  };
  for (const auto& c : cases) {
    tag_ResolvedPath out;
    memset(&out, 0x55, sizeof(out));
    BOOL ok = ResolveConfigPath(ini_.c_str(), c.text.c_str(), &out, c.trailing);
    EXPECT_EQ(ok, c.expected.empty() ? 0 : 1) << c.text.substr(0, 80).c_str();
    if (!ok) {
      EXPECT_EQ(out.Path[0], 0);
      EXPECT_EQ(out.Length, 0u);
      continue;
    }
    EXPECT_STREQ(out.Path, c.expected.c_str()) << c.text.substr(0, 80).c_str();
    EXPECT_EQ(out.Length, c.expected.size());
  }
  tag_ResolvedPath out;
  EXPECT_EQ(ResolveConfigPath(L"SVorn.ini", L"libs", &out, TRUE), 0);
  EXPECT_EQ(ResolveConfigPath(ini_.c_str(), L"", &out, TRUE), 0);
  EXPECT_EQ(ResolveConfigPath(L"", L"libs", &out, TRUE), 0);
  EXPECT_EQ(ResolveConfigPath(ini_.c_str(), nullptr, &out, TRUE), 0);
}

TEST_F(LibConfigTest, TemplateErrorsClearTheOutput) {
  tag_Text out;
  EXPECT_EQ(ExpandTemplateText(L"x<y", &out), DWORD(ERROR_FUNCTION_FAILED));
  EXPECT_EQ(out.Length, 0u);
  EXPECT_EQ(ExpandTemplateText(L"<REGISTRY:HKLM\\SOFTWARE\\NoSuchKeyHere@x>", &out), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(out.Length, 0u);
  EXPECT_EQ(ExpandTemplateText(L"a<REGISTRY:HKLM\\SOFTWARE\\VornSafe\\RuntimeTest@Empty>b", &out), 0u);
  EXPECT_STREQ(out.Chars, L"ab");
}

// The walk goes up from the module's folder to the suite's installation
// folder and no further: a search file above it (in any folder the user
// may write above a host or a module placed elsewhere) is never read.
TEST_F(LibConfigTest, SearchFileIsFoundByWalkingUpInsideTheSuiteFolder) {
  const std::wstring suite = dir_ + L"\\a", deep = suite + L"\\b\\c";
  MakeDirs(deep);
  MakeDirs(dir_ + L"\\other");
  wchar_t found[kLibPathChars];
  ASSERT_TRUE(WriteText(suite + L"\\SVorn.ini", L"[x]\r\n"));
  EXPECT_TRUE(FindLibConfigFile(deep.c_str(), suite.c_str(), found));
  EXPECT_STREQ(found, (suite + L"\\SVorn.ini").c_str());
  EXPECT_TRUE(FindLibConfigFile(suite.c_str(), (suite + L"\\").c_str(), found));
  DeleteFileW((suite + L"\\SVorn.ini").c_str());
  // One above the suite's folder is not read, nor one for a module outside it.
  ASSERT_TRUE(WriteText(dir_ + L"\\SVorn.ini", L"[x]\r\n"));
  EXPECT_FALSE(FindLibConfigFile(deep.c_str(), suite.c_str(), found));
  EXPECT_EQ(found[0], 0);
  EXPECT_FALSE(FindLibConfigFile((dir_ + L"\\other").c_str(), suite.c_str(), found));
  EXPECT_FALSE(FindLibConfigFile((suite + L"x").c_str(), suite.c_str(), found)) << "a sibling whose name begins alike";
  EXPECT_FALSE(FindLibConfigFile(deep.c_str(), L"", found)) << "no suite folder";
  EXPECT_FALSE(FindLibConfigFile(deep.c_str(), nullptr, found));
  EXPECT_TRUE(FindLibConfigFile(deep.c_str(), dir_.c_str(), found));
  DeleteFileW((dir_ + L"\\SVorn.ini").c_str());
  // A folder whose name leaves no room for "\SVorn.ini" in 512 characters.
  std::wstring tooLong = L"C:\\" + std::wstring(501, L'x');
  EXPECT_FALSE(FindLibConfigFile(tooLong.c_str(), L"C:\\", found));
  EXPECT_FALSE(FindLibConfigFile((L"C:\\" + std::wstring(509, L'x')).c_str(), L"C:\\", found));
  EXPECT_FALSE(FindLibConfigFile(nullptr, L"C:\\", found));
}

std::wstring Dump(const tag_ResolvedPath* p) {
  std::wstring s;
  for (; p; p = p->Next) s += std::wstring(p->Path) + L"|";
  return s;
}

TEST_F(LibConfigTest, SearchFileSectionsAndMalformedLines) {
  std::wstring ini =
      L"[Runtime\\DefaultDllDirectories]\r\n"
      L"libs\r\n"
      L"%RT_CFG_ROOT%\\env\r\n"
      L"other\r\n"
      L";;;\r\n"
      L"<bad\r\n"
      L"<REGISTRY:HKLM\\SOFTWARE\\VornSafe\\RuntimeTest@Folder\r\n" +
      std::wstring(3000, L'q') +
      L"\r\n"
      L"[Runtime\\KnownDLLs]\r\n"
      L"VornUtil64.dll=missing\\VornUtil64.dll;;;second\\VornUtil64.dll;;\r\n"
      L"noequals\r\n"
      L"empty=\r\n"
      L"=novalue\r\n"
      L"VornConf64.dll=;;;;\r\n"
      L"VornBase64.dll=<REGISTRY:HKU\\x>\\VornBase64.dll\r\n"
      L"long.dll=" + std::wstring(4000, L'r') + L"\r\n";
  ASSERT_TRUE(WriteText(ini_, ini));
  tag_LibConfig config = {};
  ReadLibConfigFile(ini_.c_str(), &config);
  EXPECT_EQ(Dump(config.Folders), dir_ + L"\\libs\\|" + dir_ + L"\\other\\|");
  std::wstring names;
  for (const tag_KnownDll* e = config.KnownDlls; e; e = e->Next) names += std::wstring(e->Name) + L":" + Dump(e->Paths) + L";";
  EXPECT_EQ(names, L"VornUtil64.dll:" + dir_ + L"\\missing\\VornUtil64.dll|" + dir_ +
                       L"\\second\\VornUtil64.dll|;VornConf64.dll:;VornBase64.dll:;long.dll:;");

  // The first existing path of a Known-DLL entry wins; an entry without one
  // falls through to the default folders.
  ASSERT_TRUE(WriteText(dir_ + L"\\second\\VornUtil64.dll", L"x") || (MakeDirs(dir_ + L"\\second"), WriteText(dir_ + L"\\second\\VornUtil64.dll", L"x")));
  MakeDirs(dir_ + L"\\other");
  ASSERT_TRUE(WriteText(dir_ + L"\\other\\VornConf64.dll", L"x"));
  wchar_t out[kLibPathChars];
  EXPECT_EQ(FindSafeDllPathIn(config, L"VornUtil64.dll", out, kLibPathChars), 0u);
  EXPECT_STREQ(out, (dir_ + L"\\second\\VornUtil64.dll").c_str());
  EXPECT_EQ(FindSafeDllPathIn(config, L"C:\\elsewhere\\vornutil64.DLL", out, kLibPathChars), 0u);
  EXPECT_STREQ(out, (dir_ + L"\\second\\VornUtil64.dll").c_str());
  EXPECT_EQ(FindSafeDllPathIn(config, L"VornConf64.dll", out, kLibPathChars), 0u);
  EXPECT_STREQ(out, (dir_ + L"\\other\\VornConf64.dll").c_str());
  EXPECT_EQ(FindSafeDllPathIn(config, L"VornUtil64.dll", out, 12), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(FindSafeDllPathIn(config, L"VornNone64.dll", out, kLibPathChars), DWORD(ERROR_FILE_NOT_FOUND));
  FreeLibConfig(&config);
  EXPECT_EQ(config.Folders, nullptr);

  // Missing sections and a missing file leave the lists empty.
  ASSERT_TRUE(WriteText(ini_, L"[Other]\r\na=b\r\n"));
  ReadLibConfigFile(ini_.c_str(), &config);
  EXPECT_EQ(config.Folders, nullptr);
  EXPECT_EQ(config.KnownDlls, nullptr);
  ReadLibConfigFile((dir_ + L"\\none.ini").c_str(), &config);
  EXPECT_EQ(config.KnownDlls, nullptr);
}

TEST_F(LibConfigTest, SafeDllPathArgumentsAndLoadedModules) {
  tag_LibConfig empty = {};
  wchar_t out[kLibPathChars];
  EXPECT_EQ(FindSafeDllPathIn(empty, L"x.dll", nullptr, 10), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(FindSafeDllPathIn(empty, L"x.dll", out, 0), DWORD(ERROR_INSUFFICIENT_BUFFER));
  for (const wchar_t* bad : {L"", L"C:\\dir\\", L"dir/"}) {
    out[0] = L'?';
    EXPECT_EQ(FindSafeDllPathIn(empty, bad, out, kLibPathChars), DWORD(ERROR_INVALID_PARAMETER)) << bad;
    EXPECT_EQ(out[0], 0);
  }
  EXPECT_EQ(FindSafeDllPathIn(empty, nullptr, out, kLibPathChars), DWORD(ERROR_INVALID_PARAMETER));
  // A module that is already loaded is found by its file name.
  wchar_t k32[MAX_PATH];
  GetModuleFileNameW(GetModuleHandleW(L"kernel32.dll"), k32, MAX_PATH);
  EXPECT_EQ(FindSafeDllPathIn(empty, L"KERNEL32.dll", out, kLibPathChars), 0u);
  EXPECT_STREQ(out, k32);
  EXPECT_EQ(FindSafeDllPathIn(empty, L"kernel32.dll", out, 8), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out[0], 0);
  // Over-long names are looked for without overrunning anything.
  tag_LibConfig config = {};
  tag_ResolvedPath folder = {};
  lstrcpyW(folder.Path, (dir_ + L"\\").c_str());
  folder.Length = uint32_t(wcslen(folder.Path));
  config.Folders = &folder;
  for (size_t n : {size_t(510), size_t(511), size_t(512), size_t(600)}) {
    std::wstring name = std::wstring(n - 4, L'n') + L".dll";
    EXPECT_EQ(FindSafeDllPathIn(config, name.c_str(), out, kLibPathChars), DWORD(ERROR_FILE_NOT_FOUND)) << n;
  }
}

TEST_F(LibConfigTest, JoinAndParentFolderBoundaries) {
  const struct {
    size_t folderLen;
    const wchar_t* name;
    DWORD expected;
  } cases[] = {
      {511, L"VornBase64.dll", ERROR_INVALID_PARAMETER},
      {510, L"VornBase64.dll", ERROR_INSUFFICIENT_BUFFER},
      {497, L"VornBase64.dll", ERROR_INSUFFICIENT_BUFFER},  // 497 + 1 + 14 = 512 characters
      {496, L"VornBase64.dll", 0},                           // 511 characters
      {10, L"VornBase64.dll", 0},
  };
  for (const auto& c : cases) {
    wchar_t buf[kLibPathChars + 1];
    buf[kLibPathChars] = L'#';
    std::wstring folder = L"C:" + std::wstring(c.folderLen - 2, L'f');
    lstrcpyW(buf, folder.c_str());
    EXPECT_EQ(JoinLibPath(buf, kLibPathChars, c.name), c.expected) << c.folderLen;
    EXPECT_EQ(buf[kLibPathChars], L'#');
    if (c.expected == 0) {
      EXPECT_EQ(wcslen(buf), c.folderLen + 1 + wcslen(c.name));
    }
  }
  wchar_t buf[kLibPathChars] = L"C:\\x\\";
  EXPECT_EQ(JoinLibPath(buf, kLibPathChars, L"a.dll"), 0u);
  EXPECT_STREQ(buf, L"C:\\x\\a.dll");

  wchar_t exe[MAX_PATH], parent[kLibPathChars];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring expected = exe;
  expected = expected.substr(0, expected.find_last_of(L'\\'));
  expected = expected.substr(0, expected.find_last_of(L'\\'));
  EXPECT_EQ(GetModuleParentFolderOf(nullptr, parent, kLibPathChars), 0u);
  EXPECT_STREQ(parent, expected.c_str());
  EXPECT_EQ(GetModuleParentFolderOf(nullptr, parent, 6), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
