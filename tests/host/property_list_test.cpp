#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "host/property_list.h"
#include "host/suite_sender.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(PropertyList, SerialisesTheDownloadTypeItemByteForByte) {
  tag_PropertyList list;
  AddPropertyAStr(list, "_type_", "download");
  std::string wire;
  ASSERT_TRUE(SerializePropertyList(list, wire));
  EXPECT_EQ(Bytes({0x01, 0x00, 0x01, 0x00, 0x06, 0x00, 0x5F, 0x74, 0x79, 0x70, 0x65, 0x5F, 0x65, 0x00, 0x08, 0x00,
                   0x64, 0x6F, 0x77, 0x6E, 0x6C, 0x6F, 0x61, 0x64, 0x7D, 0x92, 0x5F, 0x3E}),
            wire);

  tag_PropertyList back;
  ASSERT_TRUE(ParsePropertyList(back, wire.data(), wire.size()));
  ASSERT_EQ(1u, back.items.size());
  EXPECT_EQ("_type_", back.items[0].Key);
  EXPECT_EQ(101u, back.items[0].Type);
  EXPECT_EQ("download", back.items[0].Value);
}

TEST(PropertyList, TypedValuesKeepTheirWireSizesAndRoundTrip) {
  tag_PropertyList list;
  AddPropertyWStr(list, "filepath", L"0123456789");
  AddPropertyU32(list, "toolid", 0x01020304);
  AddPropertyU64(list, "_obj_64", 0x1122334455667788ull);
  AddProperty(list, "callsd", PT_BYTE, "\x05", 1);
  AddPropertyAStr(list, "toolid", "dup");  // duplicate key, other type
  EXPECT_EQ(22u, list.items[0].Value.size());

  std::string wire;
  SerializePropertyList(list, wire);
  tag_PropertyList back;
  ASSERT_TRUE(ParsePropertyList(back, wire.data(), wire.size()));
  ASSERT_EQ(5u, back.items.size());

  uint32_t tool = 0;
  EXPECT_TRUE(FindItem(back, "toolid", PT_UINT32, &tool, 4));
  EXPECT_EQ(0x01020304u, tool);
  uint64_t obj = 0;
  EXPECT_TRUE(FindItem(back, "_obj_64", PT_UINT64, &obj, 8));
  EXPECT_EQ(0x1122334455667788ull, obj);
  wchar_t path[11];
  EXPECT_TRUE(FindItem(back, "filepath", PT_WSTR, path, 22));
  EXPECT_STREQ(L"0123456789", path);
}

TEST(PropertyList, FindItemNeedsExactKeyTypeAndSize) {
  tag_PropertyList list;
  AddPropertyU32(list, "userresp", 3);
  uint64_t wide = 0;
  uint32_t value = 0;
  EXPECT_FALSE(FindItem(list, "userresp", PT_UINT64, &wide, 8));  // other type
  EXPECT_FALSE(FindItem(list, "userresp", PT_UINT32, &wide, 8));  // other size
  EXPECT_FALSE(FindItem(list, "UserResp", PT_UINT32, &value, 4));  // keys are exact
  EXPECT_FALSE(FindItem(list, "missing", PT_UINT32, &value, 4));
  EXPECT_TRUE(FindItem(list, "userresp", PT_UINT32, &value, 4));
  EXPECT_EQ(3u, value);
}

TEST(PropertyList, RejectsOtherVersionsAndCutInputs) {
  tag_PropertyList list;
  AddPropertyAStr(list, "_type_", "download");
  std::string wire;
  SerializePropertyList(list, wire);

  tag_PropertyList target;
  AddPropertyAStr(target, "keep", "me");
  std::string v2 = wire;
  v2[0] = 2;
  EXPECT_FALSE(ParsePropertyList(target, v2.data(), v2.size()));
  ASSERT_EQ(1u, target.items.size());  // unchanged
  EXPECT_EQ("keep", target.items[0].Key);

  for (size_t cut = 0; cut < wire.size(); ++cut) {
    tag_PropertyList out;
    EXPECT_FALSE(ParsePropertyList(out, wire.data(), cut)) << "cut at " << cut;
  }
  std::string badMarker = wire;
  badMarker.back() = 0;
  EXPECT_FALSE(ParsePropertyList(target, badMarker.data(), badMarker.size()));
  EXPECT_FALSE(ParsePropertyList(target, nullptr, 100));
}

TEST(PropertyList, GarbageNeverReadsPastTheInput) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    size_t n = rng() % 64;
    // A heap block of exactly n bytes, so a read past it would be caught by
    // the allocator's neighbours rather than by luck.
    std::unique_ptr<unsigned char[]> input(new unsigned char[n ? n : 1]);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<unsigned char>(rng());
    if (n >= 2 && round % 2) input[0] = 1, input[1] = 0;  // valid version, garbage after
    tag_PropertyList list;
    ParsePropertyList(list, input.get(), n);
    size_t total = 0;
    for (const tag_PropertyItem& item : list.items) total += item.Key.size() + item.Value.size();
    EXPECT_LE(total, n);
  }
}

TEST(PropertyList, OverlongValuesAreCutToTheLengthField) {
  tag_PropertyList list;
  std::string big(70000, 'x');
  AddProperty(list, "big", PT_ASTR, big.data(), big.size());
  std::string wire;
  SerializePropertyList(list, wire);
  tag_PropertyList back;
  ASSERT_TRUE(ParsePropertyList(back, wire.data(), wire.size()));
  EXPECT_EQ(65535u, back.items[0].Value.size());
}

TEST(PropertyList, OverlongWideTextIsCutToWholeCharactersAndItsTerminator) {
  // Characters that differ in both bytes, so an odd cut would show.
  const size_t lengths[] = {32766, 32767, 40000};  // fits exactly, one too many, far too many
  for (size_t chars : lengths) {
    std::wstring text(chars, L'\0');
    for (size_t i = 0; i < chars; ++i) text[i] = static_cast<wchar_t>(0x4100 + i % 26);
    tag_PropertyList list;
    AddPropertyWStr(list, "filepath", text.c_str());
    std::string wire;
    SerializePropertyList(list, wire);
    tag_PropertyList back;
    ASSERT_TRUE(ParsePropertyList(back, wire.data(), wire.size())) << chars;
    const std::string& value = back.items[0].Value;
    ASSERT_EQ(65534u, value.size()) << chars;
    std::wstring decoded(value.size() / 2, L'\0');
    memcpy(&decoded[0], value.data(), value.size());
    EXPECT_EQ(L'\0', decoded.back()) << chars;
    EXPECT_TRUE(text.substr(0, 32766) == decoded.substr(0, decoded.size() - 1)) << chars;
  }
}

// The caller never waits: the message is queued, and the module's sender
// drops it when no window of the class speaks for the suite.
TEST(SendToSuiteWindow, NoWindowOfTheClassSendsNothing) {
  EXPECT_TRUE(SendToSuiteWindow("GFSD", 4, kSuiteMessageData, L"TolmarNoSuchWindowClass"));
  for (int i = 0; i < 500 && QueuedSuiteMessages() != 0; ++i) Sleep(10);
  EXPECT_EQ(0u, QueuedSuiteMessages());
}

}  // namespace
