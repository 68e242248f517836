#include "files/excluded_paths.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include "common/test_support.h"

namespace {

struct MatchCase {
  const wchar_t* name;
  const wchar_t* expression;
  uint32_t expected;
};

// Name-in-expression semantics, case folded by upper-casing both sides.
const MatchCase kMatchCases[] = {
    // empty strings: only both empty match; '*' does not match an empty name
    {L"", L"", 1},
    {L"a", L"", 0},
    {L"", L"*", 0},
    {L"", L"?", 0},
    // '*' and '?'
    {L"anything at all", L"*", 1},
    {L"abc", L"abc", 1},
    {L"abc", L"ABC", 1},
    {L"abc", L"abd", 0},
    {L"abc", L"ab", 0},
    {L"ab", L"abc", 0},
    {L"abc", L"a?c", 1},
    {L"ac", L"a?c", 0},
    {L"ab", L"ab?", 0},
    {L"a", L"a*", 1},
    {L"abc", L"*b*", 1},
    {L"abc", L"*d*", 0},
    {L"aXbXc", L"*X*c", 1},
    {L"abcabd", L"*abd", 1},
    {L"abcab", L"*abd", 0},
    // '*' followed by plain text: every name ending with the text
    {L"C:\\d\\report.pdf", L"*.PDF", 1},
    {L"pdf", L"*.pdf", 0},
    {L"a.txt.bak", L"*.txt", 0},
    // DOS star '<': any run that does not consume the name's last period
    {L"abc", L"<", 1},
    {L"abc.txt", L"<", 0},
    {L"a.b.txt", L"<.txt", 1},
    {L"a.b", L"<.b", 1},
    {L"ab.c", L"a<c", 0},
    {L"abc", L"a<c", 1},
    // DOS question mark '>': one character, or nothing at a period or the end
    {L"ab", L"ab>", 1},
    {L"abc", L"ab>", 1},
    {L"abcd", L"ab>", 0},
    {L"a.txt", L"a>>>.txt", 1},
    {L"abcd.txt", L"a>>>.txt", 1},
    {L"abcde.txt", L"a>>>.txt", 0},
    {L"a.", L"a>", 0},
    // DOS dot '"': a period, or nothing beyond the end of the name
    {L"a", L"a\"", 1},
    {L"a.", L"a\"", 1},
    {L"ab", L"a\"", 0},
    {L"a.b", L"a\"b", 1},
    {L"ab", L"a\"b", 0},
    // "*.*" in its DOS form matches names with and without an extension
    {L"file", L"<\"*", 1},
    {L"file.txt", L"<\"*", 1},
    // "*." in its DOS form: names without an extension only
    {L"file", L"<\"", 1},
    {L"file.", L"<\"", 1},
    {L"file.txt", L"<\"", 0},
    // wildcards in the name are plain characters
    {L"a*c", L"a*c", 1},
    {L"abc", L"a\\*c", 0},
    // paths as the rules use them
    {L"D:\\x\\Temp\\y.zip", L"*\\TEMP\\*", 1},
    {L"D:\\x\\Templates\\y.zip", L"*\\TEMP\\*", 0},
    {L"C:\\Documents and Settings\\u\\Local Settings\\Temp\\a.txt", L"?:\\Documents and Settings*Local Settings*", 1},
    {L"C:\\Users\\u\\Local Settings\\a.txt", L"?:\\Documents and Settings*Local Settings*", 0},
};

TEST(WildcardMatch, TableOfCases) {
  for (const MatchCase& c : kMatchCases)
    EXPECT_EQ(c.expected, WildcardMatch(c.name, c.expression) ? 1u : 0u)
        << "name=\"" << testing::PrintToString(std::wstring(c.name)) << "\" expression="
        << testing::PrintToString(std::wstring(c.expression));
}

TEST(WildcardMatch, NullAndHugeInputs) {
  EXPECT_EQ(0u, WildcardMatch(nullptr, L"*"));
  EXPECT_EQ(0u, WildcardMatch(L"a", nullptr));
  // Beyond the 16-bit length limit the strings are cut, never overrun.
  std::wstring longName(70000, L'a');
  std::wstring longExpr(20000, L'?');
  EXPECT_NE(0u, WildcardMatch(longName.c_str(), L"*"));
  EXPECT_NE(0u, WildcardMatch(longName.c_str(), L"a*a"));
  EXPECT_EQ(0u, WildcardMatch(longName.c_str(), longExpr.c_str()));
  std::wstring cutExpr(32766, L'?');
  EXPECT_NE(0u, WildcardMatch(longName.c_str(), cutExpr.c_str()));
  // Many periods: the DOS star stops before the last one.
  std::wstring dots(30000, L'.');
  EXPECT_NE(0u, WildcardMatch(dots.c_str(), L"<."));
  EXPECT_EQ(0u, WildcardMatch(dots.c_str(), L"<"));
}

std::wstring SpecialFolder(int csidl) {
  wchar_t path[MAX_PATH + 1] = {};
  SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE);
  return path;
}

class ExcludedPathsTest : public testing::Test {
 protected:
  void SetUp() override {
    SetExcludedPathTexts(L"", L"C:\\x\\explorer.exe", L"");
    BuildExcludedFolders();
    LoadDownloadRulesFrom(nullptr);
  }
  void TearDown() override { ClearExcludedPaths(); }
};

TEST_F(ExcludedPathsTest, FoldersInOrderThenFragments) {
  const std::vector<std::wstring>& folders = ExcludedFolders();
  ASSERT_GE(folders.size(), 3u);
  std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  ASSERT_FALSE(roaming.empty());
  EXPECT_EQ(roaming, folders.front());
  EXPECT_EQ(L":\\recycler", folders[folders.size() - 2]);
  EXPECT_EQ(L":\\$recycle.bin", folders.back());
  BuildExcludedFolders();  // rebuilding does not duplicate
  EXPECT_EQ(folders.size(), ExcludedFolders().size());
}

TEST_F(ExcludedPathsTest, OrdinaryAndExcludedPaths) {
  std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  struct Case {
    std::wstring path;
    uint32_t expected;
  };
  const Case cases[] = {
      {roaming + L"\\Vendor\\cache\\a.bin", 1},
      {L"D:\\$Recycle.Bin\\S-1-5-21\\$R1.doc", 1},
      {L"E:\\RECYCLER\\x.doc", 1},
      {L"C:\\Documents and Settings\\u\\Local Settings\\Temp\\a.txt", 1},
      {L"C:\\x\\explorer.exe:Zone.Identifier", 1},
      {L"C:\\x\\EXPLORER.EXE", 1},
      {L"C:\\Users\\u\\Documents\\report.docx", 0},
      {L"D:\\downloads\\temp\\a.zip", 0},  // no rule loaded
      {L"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, IsExcludedPath(c.path.c_str())) << testing::PrintToString(c.path);
  EXPECT_EQ(0u, IsExcludedPath(nullptr));
}

TEST_F(ExcludedPathsTest, ShortNamesAreExpandedOrNeverExcluded) {
  std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  // Cannot be expanded (does not exist): not excluded although it lies in
  // the application-data folder.
  EXPECT_EQ(0u, IsExcludedPath((roaming + L"\\NOSUCH~1\\file.txt").c_str()));
  // An existing file with '~' in its name expands and is excluded.
  std::wstring dir = roaming + L"\\tolmar_short_" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring file = dir + L"\\a~b.txt";
  ASSERT_TRUE(testsupport::WriteFileBytes(file, "x"));
  EXPECT_EQ(1u, IsExcludedPath(file.c_str()));
  DeleteFileW(file.c_str());
  RemoveDirectoryW(dir.c_str());
}

TEST_F(ExcludedPathsTest, OverlongPathsNeverCrash) {
  std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  std::wstring inside = roaming + L"\\" + std::wstring(3000, L'q');
  EXPECT_EQ(1u, IsExcludedPath(inside.c_str()));
  std::wstring outside = L"C:\\data\\" + std::wstring(3000, L'q') + L"~1.txt";
  EXPECT_EQ(0u, IsExcludedPath(outside.c_str()));
  std::wstring plain = L"C:\\data\\" + std::wstring(300, L'q');
  EXPECT_EQ(0u, IsExcludedPath(plain.c_str()));
}

TEST_F(ExcludedPathsTest, HostPathComparisonIgnoresCaseBeyondAscii) {
  SetExcludedPathTexts(L"", L"C:\\Pr\u00fcfung\\\u00c4rger.exe", L"");
  EXPECT_EQ(1u, IsExcludedPath(L"c:\\PR\u00dcFUNG\\\u00e4RGER.EXE:Zone.Identifier"));
  EXPECT_EQ(0u, IsExcludedPath(L"c:\\PRUFUNG\\ARGER.EXE"));
}

TEST_F(ExcludedPathsTest, EmptyHostPathExcludesNothing) {
  SetExcludedPathTexts(L"", L"", L"");
  EXPECT_EQ(0u, IsExcludedPath(L"C:\\Users\\u\\Documents\\report.docx"));
}

class DownloadRulesTest : public ExcludedPathsTest {
 protected:
  testsupport::TempDir dir_{L"rules"};
  std::wstring ini_ = (dir_ / L"wd.ini");
};

TEST_F(DownloadRulesTest, OnlyRulesForEveryHostLoadWithoutTag) {
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_,
                                   "[DownloadRule]\r\nrulecount=2\r\nname0=*\r\nrule0=*\\TEMP\\*\r\n"
                                   "name1=QQ.exe\r\nrule1=*\r\n"));
  EXPECT_EQ(1u, LoadDownloadRulesFrom(ini_.c_str()));
  ASSERT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(L"*\\TEMP\\*", DownloadRulePatterns()[0]);
  EXPECT_EQ(1u, IsExcludedPath(L"D:\\work\\temp\\a.zip"));
  EXPECT_EQ(0u, IsExcludedPath(L"D:\\work\\templates\\a.zip"));

  // With a rule tag, a rule named for it applies too (compared ignoring case).
  SetExcludedPathTexts(L"qq.EXE", L"C:\\x\\explorer.exe", L"");
  LoadDownloadRulesFrom(ini_.c_str());
  EXPECT_EQ(2u, DownloadRulePatterns().size());
  EXPECT_EQ(1u, IsExcludedPath(L"D:\\work\\templates\\a.zip"));
}

// A loaded rule matches exactly as WildcardMatch does (the path lists keep
// their patterns prepared, and reject names early).
TEST_F(DownloadRulesTest, RulesMatchAsWildcardMatch) {
  for (const MatchCase& c : kMatchCases) {
    if (!c.name[0] || !c.expression[0]) continue;
    std::string rule;
    for (const wchar_t* p = c.expression; *p; ++p) rule += static_cast<char>(*p);
    ASSERT_TRUE(testsupport::WriteFileBytes(ini_, "[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=" + rule + "\r\n"));
    LoadDownloadRulesFrom(ini_.c_str());
    ASSERT_EQ(1u, DownloadRulePatterns().size()) << rule;
    EXPECT_EQ(c.expected, IsExcludedPath(c.name))
        << testing::PrintToString(std::wstring(c.name)) << " against " << rule;
  }
}

TEST_F(DownloadRulesTest, MissingEmptyAndUnnamedRules) {
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_,
                                   "[DownloadRule]\r\nrulecount=4\r\nrule0=*\\a\\*\r\nname1=*\r\n"
                                   "name2=*\r\nrule2=*\\c\\*\r\nname3=other\r\nrule3=*\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  ASSERT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(L"*\\c\\*", DownloadRulePatterns()[0]);

  using namespace std::string_literals;
  const std::string kNoRules[] = {
      ""s,
      "[general]\r\nrulecount=3\r\n"s,
      "[DownloadRule]\r\nrulecount=0\r\nname0=*\r\nrule0=*\r\n"s,
      "[DownloadRule]\r\nrulecount=-5\r\nname0=*\r\nrule0=*\r\n"s,
      "[DownloadRule]\r\nrulecount=many\r\nname0=*\r\nrule0=*\r\n"s,
      "\x01\x02garbage\xff\xfe\x00[[[==\r\n=\r\n"s,
  };
  for (const std::string& content : kNoRules) {
    ASSERT_TRUE(testsupport::WriteFileBytes(ini_, content));
    LoadDownloadRulesFrom(ini_.c_str());
    EXPECT_TRUE(DownloadRulePatterns().empty()) << content;
  }
  LoadDownloadRulesFrom((dir_ / L"missing.ini").c_str());
  EXPECT_TRUE(DownloadRulePatterns().empty());
}

TEST_F(DownloadRulesTest, RuleCountIsClampedTo10000) {
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_,
                                   "[DownloadRule]\r\nrulecount=20000\r\nname9999=*\r\nrule9999=*\\last\\*\r\n"
                                   "name10000=*\r\nrule10000=*\\beyond\\*\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  ASSERT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(L"*\\last\\*", DownloadRulePatterns()[0]);
}

TEST_F(DownloadRulesTest, LongRuleTextIsCut) {
  std::string longRule(600, 'x');
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_, "[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=" + longRule + "\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  ASSERT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(255u, DownloadRulePatterns()[0].size());
}

}  // namespace
