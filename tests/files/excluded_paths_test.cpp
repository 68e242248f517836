#include "files/excluded_paths.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "files/short_names.h"
#include "files/text_fold.h"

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

// A folder named with a '~' and a digit (as a short name is; Wine's own
// short names have letters after the '~', so the test names its folders so)
// is expanded once and kept: the system's answers while the file exists,
// none once the file is gone or the folder renamed (noticed within a
// second), and at most 256 folders kept, the oldest going first.
TEST_F(ExcludedPathsTest, ShortNameFoldersAreKeptWhileTheirLongFormExists) {
  const std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  const std::wstring dir = roaming + L"\\TOLMAR~1 " + std::to_wstring(GetCurrentProcessId());
  const std::wstring file = dir + L"\\a.txt";
  const std::wstring renamed = roaming + L"\\tolmar renamed " + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  ASSERT_TRUE(testsupport::WriteFileBytes(file, "x"));
  ClearShortNameFolders();
  EXPECT_EQ(1u, IsExcludedPath(file.c_str()));
  EXPECT_EQ(1u, ShortNameFolderCount());
  EXPECT_EQ(1u, IsExcludedPath(file.c_str()));
  EXPECT_EQ(1u, ShortNameFolderCount()) << "kept once";
  // Once the kept long form is a second old, it is looked for again.
  DeleteFileW(file.c_str());
  Sleep(kShortNameTrustMs + 100);
  EXPECT_EQ(0u, IsExcludedPath(file.c_str())) << "no file: no long form";
  ASSERT_TRUE(testsupport::WriteFileBytes(file, "x"));
  EXPECT_EQ(1u, IsExcludedPath(file.c_str()));
  ASSERT_TRUE(MoveFileW(dir.c_str(), renamed.c_str()));
  Sleep(kShortNameTrustMs + 100);
  EXPECT_EQ(0u, IsExcludedPath(file.c_str())) << "renamed: no long form";
  EXPECT_EQ(0u, IsExcludedPath(file.c_str()));
  DeleteFileW((renamed + L"\\a.txt").c_str());
  RemoveDirectoryW(renamed.c_str());

  testsupport::TempDir many(L"shortnames");
  auto folder = [&](int i) { return many / (L"f~1 " + std::to_wstring(i)); };
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(CreateDirectoryW(folder(i).c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(folder(i) + L"\\b.txt", "x"));
    EXPECT_EQ(0u, IsExcludedPath((folder(i) + L"\\b.txt").c_str()));
  }
  EXPECT_EQ(kShortNameFolders, ShortNameFolderCount());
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

// An office owner file ("~$" + name) holds no short name: it is tested as it
// stands, existing or not, so the rule for such files excludes both alike.
// A '~' followed by a digit may belong to a short name and still needs the
// long form.
TEST_F(DownloadRulesTest, OnlyShortNameTildesNeedTheLongForm) {
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_, "[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=*\\~$*\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  const std::wstring existing = dir_ / L"~$report.docx";
  ASSERT_TRUE(testsupport::WriteFileBytes(existing, "x"));
  EXPECT_EQ(1u, IsExcludedPath(existing.c_str()));
  EXPECT_EQ(1u, IsExcludedPath((dir_ / L"~$missing report.docx").c_str()));
  EXPECT_EQ(1u, IsExcludedPath(L"Q:\\nowhere\\~$missing report.docx"));
  EXPECT_EQ(0u, IsExcludedPath(L"Q:\\nowhere\\REPORT~1\\~$missing report.docx")) << "no long form: never excluded";
  // Beyond the long form's 520 characters no '~' path is excluded.
  EXPECT_EQ(1u, IsExcludedPath((L"Q:\\" + std::wstring(500, L'd') + L"\\~$a").c_str()));
  EXPECT_EQ(0u, IsExcludedPath((L"Q:\\" + std::wstring(520, L'd') + L"\\~$a").c_str()));
}

TEST_F(DownloadRulesTest, LongRuleTextIsCut) {
  std::string longRule(600, 'x');
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_, "[DownloadRule]\r\nrulecount=1\r\nname0=*\r\nrule0=" + longRule + "\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  ASSERT_EQ(1u, DownloadRulePatterns().size());
  EXPECT_EQ(255u, DownloadRulePatterns()[0].size());
}

// The folding answers as the system's CharUpperW for every character.
TEST(FoldCase, EqualsTheSystemForEveryCharacter) {
  for (unsigned c = 0; c <= 0xFFFF; ++c) {
    const wchar_t w = static_cast<wchar_t>(c);
    const wchar_t expected = c < 0x80 ? AsciiUpper(w) : SystemUpper(w);
    ASSERT_EQ(expected, FoldCase(w)) << std::hex << c;
  }
}

// Random text drawn from the character ranges paths use: ASCII, Latin,
// Greek, Cyrillic, CJK, Hangul, fullwidth, surrogates.
std::wstring RandomText(std::mt19937& random, size_t length) {
  static const unsigned kRanges[][2] = {{0x20, 0x7E},     {0x20, 0x7E},     {0x20, 0x7E},   {0x80, 0x24F},
                                        {0x370, 0x52F},   {0x1E00, 0x1FFF}, {0x2C00, 0x2DFF}, {0x4E00, 0x9FFF},
                                        {0xAC00, 0xD7A3}, {0xD800, 0xDFFF}, {0xFF00, 0xFFEF}, {0x1, 0xFFFF}};
  std::wstring text;
  for (size_t i = 0; i < length; ++i) {
    const auto& range = kRanges[random() % (sizeof(kRanges) / sizeof(kRanges[0]))];
    text += static_cast<wchar_t>(range[0] + random() % (range[1] - range[0] + 1));
  }
  return text;
}

std::wstring FoldedBySystem(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) out += c < 0x80 ? AsciiUpper(c) : SystemUpper(c);
  return out;
}

TEST(FoldText, EqualsCharacterByCharacterFolding) {
  std::mt19937 random(20240);
  for (int round = 0; round < 3000; ++round) {
    const std::wstring text = RandomText(random, random() % 70);
    std::vector<wchar_t> folded(text.size() + 1, L'#');
    const bool differs = FoldText(text.c_str(), text.size(), folded.data());
    const std::wstring expected = FoldedBySystem(text);
    ASSERT_EQ(expected, std::wstring(folded.data(), text.size())) << round;
    EXPECT_EQ(L'#', folded[text.size()]) << "wrote beyond the text";
    std::wstring ascii;
    for (wchar_t c : text) ascii += AsciiUpper(c);
    EXPECT_EQ(expected != ascii, differs) << round;
  }
}

TEST(ContainsFolded, EqualsPlainSearch) {
  std::mt19937 random(77);
  for (int round = 0; round < 20000; ++round) {
    // A small alphabet, so that parts are often found.
    std::wstring text, part;
    const size_t n = random() % 60, m = 1 + random() % 12;
    for (size_t i = 0; i < n; ++i) text += static_cast<wchar_t>(L'a' + random() % 3);
    if (n && random() % 2) {
      const size_t at = random() % n;
      part = text.substr(at, m);
    } else {
      for (size_t i = 0; i < m; ++i) part += static_cast<wchar_t>(L'a' + random() % 3);
    }
    ASSERT_EQ(text.find(part) != std::wstring::npos, ContainsFolded(text.c_str(), n, part.c_str(), part.size()))
        << testing::PrintToString(text) << " / " << testing::PrintToString(part);
  }
  EXPECT_FALSE(ContainsFolded(L"abc", 3, L"", 0));
}

// Every start alignment, every length, and a text that ends at the last
// character of a page: the length is right and nothing beyond is read.
TEST(LengthAndFind, LengthsAlignmentsAndPageEnds) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  char* pages = static_cast<char*>(VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(pages + info.dwPageSize, info.dwPageSize, PAGE_NOACCESS, &old));
  for (size_t length = 0; length < 40; ++length)
    for (size_t shift = 0; shift < 16; ++shift) {
      // In the middle of the page, then with the terminator as its last character.
      for (char* end : {pages + 1024 + shift + 2 * length, pages + info.dwPageSize - 2 - shift % 2}) {
        // An odd shift puts the text at an odd address: it is written byte-wise.
        char* bytes = end - 2 * length;
        auto put = [&](size_t i, wchar_t unit) { memcpy(bytes + 2 * i, &unit, sizeof unit); };
        for (size_t i = 0; i < length; ++i) put(i, static_cast<wchar_t>(L'a' + i % 20));
        put(length, 0);
        const wchar_t* s = reinterpret_cast<const wchar_t*>(bytes);
        bool found = true;
        EXPECT_EQ(length, LengthAndFind(s, L'~', &found));
        EXPECT_FALSE(found);
        if (length) {
          put(length / 2, L'~');
          EXPECT_EQ(length, LengthAndFind(s, L'~', &found));
          EXPECT_TRUE(found) << length << " " << shift;
        }
      }
    }
  VirtualFree(pages, 0, MEM_RELEASE);
}

// IsExcludedPath against a plain statement of its tests over random paths:
// the long form (a '~' and a digit: the system's, else the path itself up to
// 520 characters), then the folders, the built-in pattern and the rules
// (WildcardMatch) and the host path, all substring tests on CharUpperW's
// upper case.
class ExcludedPathsRandomTest : public DownloadRulesTest {
 protected:
  uint32_t Reference(std::wstring path) const {
    if (path.empty()) return 0;
    if (path.find(L'~') != std::wstring::npos) {
      bool shortName = false;
      for (size_t i = 0; i + 1 < path.size(); ++i)
        shortName = shortName || (path[i] == L'~' && iswdigit(path[i + 1]) && path[i + 1] < 0x80);
      if (shortName) {
        wchar_t out[520];
        const DWORD n = GetLongPathNameW(path.c_str(), out, 520);
        if (n == 0 || n >= 520) return 0;
        path = out;
      } else if (path.size() >= 520) {
        return 0;
      }
    }
    const std::wstring folded = FoldedBySystem(path);
    auto contains = [&](const std::wstring& part) {
      return !part.empty() && folded.find(FoldedBySystem(part)) != std::wstring::npos;
    };
    for (const std::wstring& folder : ExcludedFolders())
      if (contains(folder)) return 1;
    if (WildcardMatch(path.c_str(), L"?:\\Documents and Settings*Local Settings*")) return 1;
    for (const std::wstring& rule : DownloadRulePatterns())
      if (WildcardMatch(path.c_str(), rule.c_str())) return 1;
    return contains(host_) ? 1 : 0;
  }
  std::wstring host_ = L"C:\\Pr\u00fcfung\\\u0414\u043e\u043c\\\u5de5\u5177.exe";
};

TEST_F(ExcludedPathsRandomTest, AnswersAsThePlainStatement) {
  ASSERT_TRUE(testsupport::WriteFileBytes(ini_,
      "[DownloadRule]\r\nrulecount=8\r\nname0=*\r\nrule0=*\\TEMP\\*\r\nname1=*\r\nrule1=*.tmp\r\n"
      "name2=*\r\nrule2=?:\\ProgramData\\*\r\nname3=*\r\nrule3=*\\~$*\r\nname4=*\r\nrule4=*\\a?c\\*.log\r\n"
      "name5=*\r\nrule5=<.bak\r\nname6=*\r\nrule6=*\\\xc3\xa9t\xc3\xa9\\*\r\nname7=*\r\nrule7=*\\cache\\*\\x\"y\r\n"));
  LoadDownloadRulesFrom(ini_.c_str());
  SetExcludedPathTexts(L"", host_.c_str(), L"");
  ASSERT_FALSE(DownloadRulePatterns().empty());
  const std::wstring roaming = SpecialFolder(CSIDL_APPDATA);
  const std::wstring pieces[] = {L"\\",        L"\\",          L"C:",          L"d:",         L"Temp",
                                 L"tEmP",       L"ProgramData",  L".tmp",        L".TMP",       L"~$",
                                 L"~",          L"~1",           L".log",        L".bak",       L"abc",
                                 L"aXc",        L"\u00e9t\u00e9", L"\u00c9T\u00c9", L"cache",      L"x.y",
                                 L"$Recycle.Bin", L"RECYCLER",  L"Documents and Settings", L"Local Settings",
                                 L"\u5de5\u5177.EXE", L"PR\u00dcFUNG", L"\u0434\u043e\u043c", L"\u0414\u041e\u041c",
                                 L" ",          L".",            roaming,        host_};
  std::mt19937 random(31337);
  size_t excluded = 0;
  for (int round = 0; round < 6000; ++round) {
    std::wstring path;
    const size_t count = random() % 12;
    for (size_t i = 0; i < count; ++i) {
      if (random() % 4 == 0)
        path += RandomText(random, 1 + random() % 6);
      else
        path += pieces[random() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    if (random() % 50 == 0) path += std::wstring(random() % 1200, L'q');
    // Mostly ordinary case, sometimes swapped.
    if (random() % 3 == 0)
      for (wchar_t& c : path) c = iswlower(c) ? towupper(c) : towlower(c);
    const uint32_t expected = Reference(path);
    excluded += expected;
    ASSERT_EQ(expected, IsExcludedPath(path.c_str())) << testing::PrintToString(path);
  }
  EXPECT_GT(excluded, 600u) << "the paths should often be excluded";
  EXPECT_LT(excluded, 5400u) << "and often not";
}

}  // namespace
