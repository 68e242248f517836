// The hook-point file "chrmweb.dat": which entry a host version gets, and
// every field of the file at its limits and beyond. Files are made with the
// builder of tolmar-hookpoints.exe; malformed ones are its output with bytes
// changed and the checksum made right again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../tools/hookpoints/hookpoints_build.h"
#include "common/test_support.h"
#include "url/hook_points.h"
#include "url/url_hook_point.h"
#include "url/warning_token.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Build(const std::string& description) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(BuildHookPointFile(description, &bytes, &error)) << error;
  return bytes;
}

void Rehash(Bytes& bytes) {
  Md5(bytes.data() + kHookPointHashedFrom, bytes.size() - kHookPointHashedFrom, bytes.data() + kHookPointChecksumOffset);
}

uint32_t Word(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}

void SetWord(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

uint64_t V(const char* text) {
  uint32_t high = 0, low = 0;
  EXPECT_TRUE(ParseHookVersion(text, &high, &low)) << text;
  return HookVersion(high, low);
}

tag_HookPointChoice Choose(const Bytes& bytes, const char* version, uint32_t kind = kHookKindUrl) {
  return ChooseHookPoints(CHookPointFile(bytes.data(), bytes.size()), V(version), kind);
}

// Two sections; kind 2 has a range entry, an exact entry inside the range
// later in the table, and an exact-only entry.
const char kFile[] = R"(
magic HKDW
section kind=1
entry from=1.0.0.0
record target=0x10
section kind=2 min=3.9.0.0 max=3.9.99.0
entry from=3.9.6.0 to=3.9.6.99 type=1
record target=0x1000 pattern=48895c24 url-object=24
entry from=3.9.6.43 type=1
record target=0x2000 pattern=0f1f440000e9cccccccce9f6ffff pattern-at=0 url-object=24 url-word=7 word0=3 word16=16 word20=20 word24=24 word32=32
record target=0x3000
entry from=3.9.8.1 type=1
record target=0x4000
)";

TEST(HookPoints, TheLastMatchingEntryWins) {
  const Bytes file = Build(kFile);
  struct Case {
    const char* version;
    HookPointsStatus status;
    uint32_t entry, target;
  } cases[] = {
      {"3.9.6.43", kHookPointsOk, 1, 0x2000},  // exact and inside the range: the later entry
      {"3.9.6.42", kHookPointsOk, 0, 0x1000},
      {"3.9.6.0", kHookPointsOk, 0, 0x1000},   // the range's ends are inside it
      {"3.9.6.99", kHookPointsOk, 0, 0x1000},
      {"3.9.8.1", kHookPointsOk, 2, 0x4000},   // a zero to-version: that version only
      {"3.9.8.2", kHookPointsNoEntry, 0, 0},
      {"3.9.5.65535", kHookPointsNoEntry, 0, 0},
      {"3.9.99.0", kHookPointsNoEntry, 0, 0},  // the section's maximum itself is inside
      {"3.9.99.1", kHookPointsAboveMaximum, 0, 0},
      {"3.8.65535.65535", kHookPointsBelowMinimum, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    tag_HookPointChoice choice = Choose(file, c.version);
    EXPECT_EQ(c.status, choice.Status) << HookPointsStatusText(choice.Status);
    if (c.status != kHookPointsOk) continue;
    EXPECT_EQ(c.entry, choice.EntryIndex);
    EXPECT_EQ(1u, choice.Type);
    ASSERT_FALSE(choice.Items.empty());
    EXPECT_EQ(c.target, choice.Items[0].TargetOffset);
  }
  // Kind 1's section has no range; its entry carries type 0.
  tag_HookPointChoice other = Choose(file, "1.0.0.0", 1);
  EXPECT_EQ(kHookPointsOk, other.Status);
  EXPECT_EQ(0u, other.Type);
  EXPECT_EQ(kHookPointsNoSection, Choose(file, "3.9.6.43", 3).Status);
}

TEST(HookPoints, RecordsBecomeItemsAndTheMonitorTakesTheFirst) {
  tag_HookPointChoice choice = Choose(Build(kFile), "3.9.6.43");
  ASSERT_EQ(2u, choice.Items.size());
  const tag_HookPointItem& a = choice.Items[0];
  EXPECT_EQ(3u, a.Word0);
  EXPECT_EQ(7u, a.PatternUnits);
  EXPECT_EQ(0, memcmp(a.Pattern, "\x0f\x1f\x44\x00\x00\xe9\xcc\xcc\xcc\xcc\xe9\xf6\xff\xff", 14));
  EXPECT_EQ(0, a.Pattern[14]);
  EXPECT_EQ((std::vector<uint32_t>{16, 20, 24, 0, 32}), (std::vector<uint32_t>{a.Word16, a.Word20, a.Word24, a.Zero, a.Word32}));
  uint32_t extra[8];
  memcpy(extra, a.Extra, sizeof extra);
  EXPECT_EQ(24u, extra[0]);
  EXPECT_EQ(7u, extra[1]);
  EXPECT_EQ(0xFFFFFFFFu, extra[2]);
  EXPECT_EQ(0u, choice.Items[1].PatternUnits);
  EXPECT_EQ(0x3000u, choice.Items[1].TargetOffset);

  tag_UrlHookPoint point;
  ASSERT_EQ(kUrlPointComplete, FillUrlHookPoint(choice.Type, choice.Items, &point));
  EXPECT_EQ(0x2000u, point.TargetOffset);
  EXPECT_EQ(14u, point.PatternLength);
  EXPECT_EQ(24u, point.UrlObjectOffset);
  EXPECT_EQ(7u, point.UrlObjectWord2);
  EXPECT_EQ(16u, point.Word16);
  // Type 0 or no item: nothing; another type: held but incomplete.
  EXPECT_EQ(kUrlPointNone, FillUrlHookPoint(0, choice.Items, &point));
  EXPECT_EQ(kUrlPointNone, FillUrlHookPoint(1, {}, &point));
  EXPECT_EQ(kUrlPointIncomplete, FillUrlHookPoint(2, choice.Items, &point));
  EXPECT_EQ(2u, point.Type);
  EXPECT_EQ(0u, point.TargetOffset);
}

TEST(HookPoints, RecordHeadersShorterThanTheirFields) {
  // N of 0 and 9 give no pattern; headers below 36 and 64 give the absent
  // markers; a header shorter than the fixed fields ends the walk.
  Bytes file = Build(R"(
section kind=2
entry from=1.2.3.4 type=1
record target=1 header=32 pattern=aabb
record target=2 header=35 units=0
record target=3 header=36 word32=9 units=9 pattern=000102030405060708090a0b0c0d0e0f1011
record target=4 header=63 url-object=5 pattern=ccdd
record target=5 header=64 url-object=5 pattern=01020304
record target=6
)");
  tag_HookPointChoice choice = Choose(file, "1.2.3.4");
  ASSERT_EQ(kHookPointsOk, choice.Status);
  ASSERT_EQ(6u, choice.Items.size());
  struct Expect {
    uint32_t units, word32, extra0;
  } expect[] = {{1, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 0xFFFFFFFF, 0xFFFFFFFF}, {0, 9, 0xFFFFFFFF},
                {1, 0, 0xFFFFFFFF},          {2, 0, 5},                  {0, 0, 0xFFFFFFFF}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const tag_HookPointItem& item = choice.Items[i];
    EXPECT_EQ(i + 1, item.TargetOffset);
    EXPECT_EQ(expect[i].units, item.PatternUnits);
    EXPECT_EQ(expect[i].word32, item.Word32);
    uint32_t extra0;
    memcpy(&extra0, item.Extra, 4);
    EXPECT_EQ(expect[i].extra0, extra0);
  }
  // With H = 64 the 32 bytes at 36 run into the pattern: its bytes are the
  // fourth word of them.
  uint32_t fourth;
  memcpy(&fourth, choice.Items[4].Extra + 28, 4);
  EXPECT_EQ(0x04030201u, fourth);

  // H below 32 stops the walk at that record.
  const size_t third = choice.Entry.FirstRecord + 32 + 2 + 35;
  SetWord(file, third + 28, 31);
  Rehash(file);
  EXPECT_EQ(2u, Choose(file, "1.2.3.4").Items.size());
}

TEST(HookPoints, FieldsAtTheirLimitsAreRefusedOrIgnored) {
  const Bytes good = Build(R"(
magic HKDV
section kind=2 max=9.0.0.0
entry from=1.0.0.0 to=2.0.0.0
record target=0x100 pattern=1122
record target=0x200 pattern=3344
)");
  const CHookPointFile view(good.data(), good.size());
  tag_HookSection section;
  ASSERT_TRUE(view.Section(2, &section));
  const size_t table = section.TableOffset, entry = table + 4, first = Word(good, entry + 24);
  const size_t second = first + 68 + 2;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    HookPointsStatus status;
    size_t items;
  } cases[] = {
      {"section count 0", 68, 0, kHookPointsNoSections, 0},
      {"section count far above the sections", 68, 0xFFFFFFFF, kHookPointsOk, 2},
      {"the section names another kind", 72 + 24, 3, kHookPointsNoSection, 0},
      {"table offset 0", 72 + 24 + 4, 0, kHookPointsBadTableOffset, 0},
      {"table offset at length - 28", 72 + 24 + 4, uint32_t(good.size() - 28), kHookPointsBadTableOffset, 0},
      {"table offset past the end", 72 + 24 + 4, 0xFFFFFFF0, kHookPointsBadTableOffset, 0},
      {"no version entry", table, 0, kHookPointsEmptyTable, 0},
      {"entries past the end", table, 0x10000000, kHookPointsTableTooLong, 0},
      {"record count 0", entry + 16, 0, kHookPointsOk, 0},
      {"record count far above the records", entry + 16, 0xFFFFFFFF, kHookPointsOk, 2},
      {"first record past the end", entry + 24, 0xFFFFFFFF, kHookPointsOk, 0},
      {"first record straddles the end", entry + 24, uint32_t(good.size() - 20), kHookPointsOk, 0},
      {"second record's pattern past the end", second + 8, 8, kHookPointsOk, 1},
      {"second record's header past the end", second + 28, 0x7FFFFFFF, kHookPointsOk, 1},
      {"a pattern of 2^32 - 1 units", second + 8, 0xFFFFFFFF, kHookPointsOk, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = good;
    SetWord(file, c.at, c.value);
    Rehash(file);
    tag_HookPointChoice choice = Choose(file, "1.5.0.0");
    EXPECT_EQ(c.status, choice.Status) << HookPointsStatusText(choice.Status);
    EXPECT_EQ(c.items, choice.Items.size());
  }

  // A table at the start of the file: its entry lies before offset 100.
  Bytes early = good;
  SetWord(early, 72 + 24 + 4, 4);
  SetWord(early, 4, 1);
  memcpy(&early[8], &good[entry], 28);
  Rehash(early);
  EXPECT_EQ(kHookPointsEntryTooEarly, Choose(early, "1.5.0.0").Status);

  // Too short for the header; a section entry past the end.
  for (size_t size : {0, 3, 4, 71}) {
    Bytes cut(good.begin(), good.begin() + size);
    HookPointsStatus status = Choose(cut, "1.5.0.0").Status;
    EXPECT_EQ(size < 4 ? kHookPointsBadMagic : kHookPointsTooShort, status) << size;
  }
  Bytes noSection(good.begin(), good.begin() + 72 + 24 + 10);
  Rehash(noSection);
  EXPECT_EQ(kHookPointsNoSection, Choose(noSection, "1.5.0.0").Status);
}

TEST(HookPoints, EveryCorruptedByteIsRefusedOrHarmless) {
  const Bytes good = Build(kFile);
  const tag_HookPointChoice original = Choose(good, "3.9.6.43");
  ASSERT_EQ(kHookPointsOk, original.Status);
  for (size_t at = 0; at < good.size(); ++at) {
    Bytes file = good;
    file[at] ^= 0x5A;
    tag_HookPointChoice choice = Choose(file, "3.9.6.43");
    SCOPED_TRACE(at);
    if (at < 4) {
      EXPECT_EQ(kHookPointsBadMagic, choice.Status);
    } else if ((at >= 36 && at < 52) || at >= 72) {
      EXPECT_EQ(kHookPointsBadChecksum, choice.Status);
    } else {
      // Bytes that are not read, and the section count (not checksummed,
      // only tested for 0): the same choice.
      EXPECT_EQ(kHookPointsOk, choice.Status);
      EXPECT_EQ(original.EntryIndex, choice.EntryIndex);
      EXPECT_EQ(original.Items.size(), choice.Items.size());
    }
  }
  // The same with the checksum made right: whatever changed, the reader
  // stays inside the bytes and gives a choice or a refusal.
  for (size_t at = 72; at < good.size(); ++at) {
    for (uint8_t value : {0x00, 0x7F, 0xFF}) {
      Bytes file = good;
      file[at] = value;
      Rehash(file);
      tag_HookPointChoice choice = Choose(file, "3.9.6.43");
      EXPECT_LE(choice.Items.size(), file.size() / kHookRecordFixedBytes) << at;
    }
  }
}

TEST(HookPoints, LoadReadsTheFileAndHandsThePointsOver) {
  testsupport::TempDir dir{L"hookpoints"};
  const Bytes file = Build(kFile);
  ASSERT_TRUE(testsupport::WriteFileBytes(dir / L"chrmweb.dat", std::string(file.begin(), file.end())));
  struct Received {
    int calls = 0;
    uint32_t type = 0;
    size_t items = 0;
    BOOL answer = TRUE;
  } received;
  auto receiver = [](void* context, uint32_t type, const std::vector<tag_HookPointItem>& items) -> BOOL {
    Received* r = static_cast<Received*>(context);
    ++r->calls;
    r->type = type;
    r->items = items.size();
    return r->answer;
  };
  HookPointsStatus status = kHookPointsRefused;
  const std::wstring path = dir / L"chrmweb.dat";
  EXPECT_TRUE(LoadHookPoints(path.c_str(), 0x00030009, 0x0006002B, kHookKindUrl, receiver, &received, &status));
  EXPECT_EQ(kHookPointsOk, status);
  EXPECT_EQ(1, received.calls);
  EXPECT_EQ(1u, received.type);
  EXPECT_EQ(2u, received.items);
  received.answer = FALSE;
  EXPECT_FALSE(LoadHookPoints(path.c_str(), 0x00030009, 0x0006002B, kHookKindUrl, receiver, &received, &status));
  EXPECT_EQ(kHookPointsRefused, status);
  EXPECT_FALSE(LoadHookPoints((dir / L"missing.dat").c_str(), 0x00030009, 0x0006002B, kHookKindUrl, receiver,
                              &received, &status));
  EXPECT_EQ(kHookPointsNoFile, status);
  EXPECT_EQ(2, received.calls);

  // 1 MiB and more is refused before anything is read; one byte less is read.
  for (size_t size : {kHookPointFileLimit, kHookPointFileLimit - 1}) {
    Bytes big = file;
    big.resize(size, 0);
    Rehash(big);
    ASSERT_TRUE(testsupport::WriteFileBytes(dir / L"big.dat", std::string(big.begin(), big.end())));
    std::vector<uint8_t> read;
    EXPECT_EQ(size == kHookPointFileLimit ? kHookPointsTooLarge : kHookPointsOk,
              ReadHookPointFile((dir / L"big.dat").c_str(), &read))
        << size;
  }
}

TEST(HookPoints, PatternTest) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code, pattern;
    bool matches;
  } cases[] = {
      {"equal", {0x48, 0x89, 0x5C, 0x24}, {0x48, 0x89, 0x5C, 0x24}, true},
      {"one byte differs", {0x48, 0x89, 0x5C, 0x25}, {0x48, 0x89, 0x5C, 0x24}, false},
      {"0xCC in the pattern matches any byte", {0x48, 0x12, 0x5C, 0x24}, {0x48, 0xCC, 0x5C, 0x24}, true},
      {"0xCC in the code matches any byte", {0x48, 0xCC, 0x5C, 0x24}, {0x48, 0x89, 0x5C, 0x24}, true},
      {"a jump at byte 0 skips its displacement", {0xE9, 1, 2, 3, 4, 0x55, 0x56}, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x55, 0x56}, true},
      {"after the jump the rest must match", {0xE9, 1, 2, 3, 4, 0x55, 0x57}, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x55, 0x56}, false},
      {"a jump anywhere else is a byte like any other", {0x48, 0xE9, 1, 2, 3, 4}, {0x48, 0x89, 0x5C, 0x24, 0x08, 0x09}, false},
      {"a pattern shorter than the jump", {0xE9, 1, 2}, {0x48, 0x89, 0x5C}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.matches, HookPatternMatches(c.code.data(), c.pattern.data(), c.pattern.size())) << c.what;
}

TEST(HookPoints, VersionText) {
  uint32_t high = 0, low = 0;
  EXPECT_TRUE(ParseHookVersion("3.9.6.43", &high, &low));
  EXPECT_EQ(0x00030009u, high);
  EXPECT_EQ(0x0006002Bu, low);
  EXPECT_EQ("3.9.6.43", HookVersionText(high, low));
  EXPECT_EQ("65535.65535.65535.65535", HookVersionText(0xFFFFFFFF, 0xFFFFFFFF));
  for (const char* bad : {"", "3.9.6", "3.9.6.43.1", "3.9.6.65536", "3..6.4", "a.b.c.d", "3.9.6.4 "})
    EXPECT_FALSE(ParseHookVersion(bad, &high, &low)) << bad;
}

}  // namespace
