// The built-in browser's URL monitor inside this process: the address
// parser, the reading of URL objects (also on pages that are not mapped), the
// rewrite into the warning address and back, the detour's own work around a
// navigation function of the test's, and the hook on the test "flue.dll".
// The verdict flow itself runs in the real-process tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../tools/hookpoints/hookpoints_build.h"
#include "common/test_support.h"
#include "hook/framework/hook_transaction.h"
#include "url/url_parts.h"
#include "url/weixin_url_mon.h"
#include "wechat/wechat_support.h"
#include "wechat/wx_registers.h"

using wechat::tag_TestUrlObject;

namespace {

// The flag never returns to 0 in a host; each test here starts afresh.
class WeixinUrl : public ::testing::Test {
 protected:
  void SetUp() override { g_WeixinUrlFaulted = 0; }
  void TearDown() override { g_WeixinUrlFaulted = 0; }
};

std::string Part(const std::string& text, const tag_UrlPart& p) {
  return p.Length < 0 ? "-" : text.substr(size_t(p.Begin), size_t(p.Length));
}

TEST_F(WeixinUrl, AddressParts) {
  struct Case {
    std::string text;
    const char* parts[8];  // scheme user password host port path query fragment
  } cases[] = {
      {"https://warn.example/warn/?abc=1", {"https", "-", "-", "warn.example", "-", "/warn/", "abc=1", "-"}},
      {"  http://u:p@h.example:8080/a/b?q#f \r\n", {"http", "u", "p", "h.example", "8080", "/a/b", "q", "f"}},
      {"http://user@h/", {"http", "user", "-", "h", "-", "/", "-", "-"}},
      {"http://[::1]:81/x", {"http", "-", "-", "[::1]", "81", "/x", "-", "-"}},
      {"http://[::1]/x", {"http", "-", "-", "[::1]", "-", "/x", "-", "-"}},
      {"http://h?#", {"http", "-", "-", "h", "-", "-", "", ""}},
      {"mailto:a@b", {"mailto", "-", "-", "-", "-", "a@b", "-", "-"}},
      {"no scheme/at/all", {"-", "-", "-", "-", "-", "no scheme/at/all", "-", "-"}},
      {" \t ", {"-", "-", "-", "-", "-", "-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tag_UrlPart parts[kUrlPartCount];
    ParseUrlParts(c.text.data(), c.text.size(), parts);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.parts[i], Part(c.text, parts[i])) << i;
  }
}

TEST_F(WeixinUrl, ReadsOnlyAddressesThatMayBeQueried) {
  struct Case {
    const char* what;
    std::string text;
    bool longForm, parts, queried;
  } cases[] = {
      {"inline http", "http://a.example/x", false, true, true},
      {"long https", "https://a.example/" + std::string(200, 'p'), true, true, true},
      {"scheme in capitals", "HTTPS://a.example/", true, true, true},
      {"nine characters", "http://ab", false, true, true},
      {"eight characters", "http://a", false, true, false},
      {"another scheme", "ftp://a.example/x", false, true, false},
      {"about:blank", "about:blank", false, true, false},
      {"a byte above 127", "http://a.example/\xE4", true, true, false},
      {"no parts", "http://a.example/x", false, false, false},
      {"empty", "", false, true, false},
      {"empty long", "", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tag_TestUrlObject object = {};
    object.NoParts();
    if (c.parts) object.Part(kUrlHost, 7, 9);
    std::string buffer = c.text;
    if (c.longForm)
      object.Long(buffer.c_str(), buffer.size(), buffer.size() + 1);
    else
      object.Inline(c.text);
    std::string read;
    EXPECT_EQ(c.queried ? TRUE : FALSE, ReadHostUrl(reinterpret_cast<uintptr_t>(&object), &read));
    EXPECT_EQ(c.queried ? c.text : "", read);
    EXPECT_EQ(0, g_WeixinUrlFaulted);
  }
  // Lengths the string bytes cannot hold, or beyond 0x7FFFFF.
  tag_TestUrlObject object = {};
  object.NoParts();
  object.Part(kUrlHost, 7, 1);
  object.Inline("http://a.example/x");
  object.text[23] = 23;  // inline, but longer than 22
  std::string read;
  EXPECT_FALSE(ReadHostUrl(reinterpret_cast<uintptr_t>(&object), &read));
  std::string huge = "http://";
  object.Long(huge.c_str(), 0x800000, 0x800001);
  EXPECT_FALSE(ReadHostUrl(reinterpret_cast<uintptr_t>(&object), &read));
  EXPECT_EQ(0, g_WeixinUrlFaulted);  // refused before any byte of the text was read
}

TEST_F(WeixinUrl, AnObjectOnAPageThatIsNotMappedIsAFault) {
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(nullptr, VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE));
  std::string read;
  // The object straddles into the page that is not mapped.
  EXPECT_FALSE(ReadHostUrl(reinterpret_cast<uintptr_t>(pages + 0x1000 - 40), &read));
  EXPECT_EQ(1, g_WeixinUrlFaulted);
  // A long text whose bytes lie there.
  g_WeixinUrlFaulted = 0;
  tag_TestUrlObject object = {};
  object.NoParts();
  object.Part(kUrlHost, 7, 1);
  object.Long(reinterpret_cast<const char*>(pages + 0x1000), 30, 31);
  EXPECT_FALSE(ReadHostUrl(reinterpret_cast<uintptr_t>(&object), &read));
  EXPECT_EQ(1, g_WeixinUrlFaulted);
  // Misaligned objects are read as any other.
  g_WeixinUrlFaulted = 0;
  alignas(8) uint8_t raw[sizeof object + 3];
  object.Inline("http://a.example/x");
  memcpy(raw + 3, &object, sizeof object);
  EXPECT_TRUE(ReadHostUrl(reinterpret_cast<uintptr_t>(raw + 3), &read));
  VirtualFree(pages, 0, MEM_RELEASE);
}

// An object as the test browser holds it, with the parts of its address.
struct Browsed {
  tag_TestUrlObject object = {};
  std::string own;
  Browsed(const std::string& address, const char* form) : own(address) {
    object.NoParts();
    tag_UrlPart parts[kUrlPartCount];
    ParseUrlParts(address.data(), address.size(), parts);
    memcpy(object.parts, parts, sizeof parts);
    object.flags[0] = 0xA5;
    const bool roomy = std::string(form) == "roomy";
    if (roomy) own.resize(4096);
    if (std::string(form) == "inline")
      object.Inline(address);
    else
      object.Long(own.c_str(), address.size(), roomy ? 4096 : address.size() + 1);
  }
  uintptr_t At() const { return reinterpret_cast<uintptr_t>(&object); }
};

TEST_F(WeixinUrl, RewriteForTheCallAndBack) {
  CWeixinUrlMon mon;
  mon.SetHostVersion(0x00030009, 0x0006002B);
  struct Case {
    const char* form;
    bool inPlace;
  } cases[] = {{"inline", false}, {"long", false}, {"roomy", true}};
  const std::string address = "http://bad.example/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Browsed b(address, c.form);
    uint8_t before[24];
    memcpy(before, b.object.text, 24);
    const size_t capacity = std::string(c.form) == "inline" ? 22 : std::string(c.form) == "roomy" ? 4096 : 20;
    char* buffer = nullptr;
    tag_SavedUrlParts* saved = nullptr;
    ASSERT_TRUE(ReplaceWithWarningUrl(mon, b.At(), 3, address, capacity, &buffer, &saved));
    const std::string warning = b.object.Text();
    EXPECT_EQ(0u, warning.find("https://warn.vornsafe.com/warn/?")) << warning;
    EXPECT_TRUE(b.object.IsLong());
    EXPECT_EQ("https", b.object.PartText(kUrlScheme));
    EXPECT_EQ("warn.vornsafe.com", b.object.PartText(kUrlHost));
    EXPECT_EQ("/warn/", b.object.PartText(kUrlPath));
    EXPECT_EQ(warning.substr(warning.find('?') + 1), b.object.PartText(kUrlQuery));
    EXPECT_EQ(0xA5, b.object.flags[0]);
    EXPECT_EQ(c.inPlace, buffer == nullptr);
    EXPECT_EQ(c.inPlace, saved == nullptr);
    if (c.inPlace) {
      EXPECT_EQ(warning, std::string(b.own.c_str()));  // in the object's own buffer
      continue;
    }
    uint64_t capacityField;
    memcpy(&capacityField, b.object.text + 16, 8);
    EXPECT_EQ((warning.size() + 3) | (1ull << 63), capacityField);
    RestoreHostUrl(b.At(), before, buffer, saved);
    EXPECT_EQ(0, memcmp(before, b.object.text, 24));
    EXPECT_EQ(address, b.object.Text());
    EXPECT_EQ("bad.example", b.object.PartText(kUrlHost));
    EXPECT_EQ("/", b.object.PartText(kUrlPath));
  }
  EXPECT_EQ(0, g_WeixinUrlFaulted);
}

// A navigation that moves the text out of the object (the host's string
// move: the object is left empty inline, the host keeps the pointer) or puts
// a text of its own there: the object stays as the host left it and the
// buffer the host holds stays allocated.
TEST_F(WeixinUrl, ATextTheNavigationTookStaysTheHosts) {
  CWeixinUrlMon mon;
  const std::string address = "http://bad.example/";
  const std::string other = "http://other.example/x";
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved out" : "replaced");
    Browsed b(address, "inline");
    uint8_t before[24];
    memcpy(before, b.object.text, 24);
    char* buffer = nullptr;
    tag_SavedUrlParts* saved = nullptr;
    ASSERT_TRUE(ReplaceWithWarningUrl(mon, b.At(), 3, address, 22, &buffer, &saved));
    ASSERT_NE(nullptr, buffer);
    const std::string warning = b.object.Text();
    tag_TestUrlObject taken = b.object;
    if (moved)
      b.object.Inline("");
    else
      b.object.Long(other.c_str(), other.size(), other.size() + 1);
    b.object.Part(kUrlHost, 1, 2);
    const tag_TestUrlObject left = b.object;
    RestoreHostUrl(b.At(), before, buffer, saved);
    EXPECT_EQ(0, memcmp(&left, &b.object, sizeof left));
    // A block of the same size does not take the buffer's place.
    void* next = HeapAlloc(GetProcessHeap(), 0, warning.size() + 3);
    EXPECT_NE(static_cast<void*>(buffer), next);
    memset(next, 'x', warning.size() + 3);
    EXPECT_EQ(warning, taken.Text());
    HeapFree(GetProcessHeap(), 0, next);
    HeapFree(GetProcessHeap(), 0, buffer);  // the host's to free
  }
  EXPECT_EQ(0, g_WeixinUrlFaulted);
}

TEST_F(WeixinUrl, AnObjectThatCannotBeWrittenIsLeftAlone) {
  CWeixinUrlMon mon;
  uint8_t* page = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  Browsed b("http://bad.example/", "inline");
  memcpy(page, &b.object, sizeof b.object);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(page, 0x1000, PAGE_READONLY, &old));
  char* buffer = nullptr;
  tag_SavedUrlParts* saved = nullptr;
  EXPECT_FALSE(ReplaceWithWarningUrl(mon, reinterpret_cast<uintptr_t>(page), 3, "http://bad.example/", 22, &buffer,
                                     &saved));
  EXPECT_EQ(nullptr, buffer);
  EXPECT_EQ(nullptr, saved);
  EXPECT_EQ(1, g_WeixinUrlFaulted);
  EXPECT_EQ(0, memcmp(page, &b.object, sizeof b.object));
  VirtualFree(page, 0, MEM_RELEASE);
}

// The test's own navigation function.
struct Seen {
  uintptr_t args[4];
  DWORD error;
  int calls;
} g_Seen;

uintptr_t TestNavigate(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  g_Seen = {{a1, a2, a3, a4}, GetLastError(), g_Seen.calls + 1};
  SetLastError(0x0F1E);
  return 1234;
}

volatile uintptr_t g_Nowhere = 16;  // never mapped

uintptr_t FaultingNavigate(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return *reinterpret_cast<volatile uintptr_t*>(g_Nowhere);
}

TEST_F(WeixinUrl, TheDetourForwardsAndStandsDownAfterAFault) {
  CWeixinUrlMon mon;
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0, sizeof items[0]);
  items[0].TargetOffset = 0x1000;
  items[0].PatternUnits = 1;
  uint32_t objectOffset = 24;
  memset(items[0].Extra, 0xFF, sizeof items[0].Extra);
  memcpy(items[0].Extra, &objectOffset, 4);
  ASSERT_TRUE(mon.SetHookPoints(1, items));
  mon.m_navigate.Real = reinterpret_cast<void*>(&TestNavigate);

  // A structure whose URL object lies on a page that is not mapped.
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(nullptr, VirtualAlloc(pages, 0x1000, MEM_COMMIT, PAGE_READWRITE));
  const uintptr_t params = reinterpret_cast<uintptr_t>(pages + 0x1000 - 24);
  g_Seen = {};
  SetLastError(77);
  EXPECT_EQ(1234u, NavigateThroughMonitor(mon, 1, 2, params, 4));
  EXPECT_EQ(0x0F1Eu, GetLastError());
  EXPECT_EQ(1, g_Seen.calls);
  EXPECT_EQ(77u, g_Seen.error);  // the function found the caller's value
  EXPECT_EQ(params, g_Seen.args[2]);
  EXPECT_EQ(4u, g_Seen.args[3]);
  EXPECT_EQ(1, g_WeixinUrlFaulted);
  // From now on every call is only forwarded.
  Browsed b("http://bad.example/", "inline");
  EXPECT_EQ(1234u, NavigateThroughMonitor(mon, 1, 2, b.At() - 24, 4));
  EXPECT_EQ(2, g_Seen.calls);

  // A navigation function that faults: the call ends with 0 (the object
  // itself reads well and asks nothing here).
  g_WeixinUrlFaulted = 0;
  mon.m_navigate.Real = reinterpret_cast<void*>(&FaultingNavigate);
  EXPECT_EQ(0u, NavigateThroughMonitor(mon, 1, 2, b.At() - 24, 4));
  EXPECT_EQ(1, g_WeixinUrlFaulted);
  // No function: nothing is called.
  mon.m_navigate.Real = nullptr;
  EXPECT_EQ(0u, NavigateThroughMonitor(mon, 1, 2, 0, 4));
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(WeixinUrl, TheFirstHookPointStays) {
  CWeixinUrlMon mon;
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0xFF, sizeof items[0]);
  items[0].TargetOffset = 0x2000;
  items[0].PatternUnits = 0;
  EXPECT_FALSE(mon.SetHookPoints(0, items));  // type 0: nothing held
  EXPECT_EQ(nullptr, mon.m_hookPoint);
  EXPECT_FALSE(mon.SetHookPoints(2, items));  // held, but not usable
  ASSERT_NE(nullptr, mon.m_hookPoint);
  EXPECT_EQ(0u, mon.m_hookPoint->TargetOffset);
  EXPECT_TRUE(mon.SetHookPoints(1, items));  // a point is held: it stays
  EXPECT_EQ(2u, mon.m_hookPoint->Type);
  EXPECT_EQ(InstallStatus::NotThisHost, AttachWeixinUrlHook(mon));  // target 0

  CWeixinUrlMon other;
  items[0].PatternUnits = 1;
  EXPECT_TRUE(other.SetHookPoints(1, items));
  EXPECT_EQ(0u, other.m_hookPoint->UrlObjectOffset);  // 0xFFFFFFFF: the argument itself
  EXPECT_EQ(InstallStatus::NotThisHost, AttachWeixinUrlHook(other));  // no "flue.dll" in this process yet
  other.SetHostVersion(0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_STREQ("65535.65535.65535.6", other.m_hostVersion);
}

// A hook point comes from a file beside the module: it is hooked only with a
// pattern, and only where the patched bytes and the pattern lie in one code
// section of "flue.dll"'s image (a wrong file would otherwise patch another
// module or the middle of an instruction).
TEST_F(WeixinUrl, APointIsHookedOnlyWithAPatternInsideFluesCode) {
  HMODULE flue = LoadLibraryW((testsupport::BinDir() + L"\\wechat\\flue.dll").c_str());
  ASSERT_NE(nullptr, flue);
  const uint32_t code = wechat::SectionRva(flue, wechat::kFlueSection);
  const uint32_t data = wechat::SectionRva(flue, ".data");
  ASSERT_NE(0u, code);
  ASSERT_NE(0u, data);
  const auto* headers = reinterpret_cast<const uint8_t*>(flue);
  struct Case {
    const char* what;
    uint32_t target;
    int32_t patternAt;
    uint32_t patternBytes;
    UrlHookPointPlace place;
  } cases[] = {
      {"the function with its pattern", code, 0, 14, kUrlPlaceOk},
      {"the function without a pattern", code, 0, 0, kUrlPlaceNoPattern},
      {"no target", 0, 0, 14, kUrlPlaceNoTarget},
      {"far past the image, no pattern", 0x7ffffff0, 0, 0, kUrlPlaceNoPattern},
      {"far past the image", 0x7ffffff0, 0, 14, kUrlPlaceOutsideImage},
      {"a pattern before the image", code, -int32_t(code) - 1, 14, kUrlPlaceOutsideImage},
      {"in the headers", 0x10, 0, 14, kUrlPlaceOutsideCode},
      {"in the data", data, 0, 14, kUrlPlaceOutsideCode},
      {"a pattern in the data", code, int32_t(data - code), 14, kUrlPlaceOutsideCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tag_UrlHookPoint point = {};
    point.Type = kUrlHookPointType;
    point.TargetOffset = c.target;
    point.PatternOffset = c.patternAt;
    point.PatternLength = c.patternBytes;
    EXPECT_EQ(c.place, PlaceUrlHookPoint(point, headers, 4096));
  }
  tag_UrlHookPoint good = {};
  good.TargetOffset = code;
  good.PatternLength = 14;
  const uint8_t notPe[64] = {'M', 'Z'};
  EXPECT_EQ(kUrlPlaceBadModule, PlaceUrlHookPoint(good, notPe, sizeof notPe));
  EXPECT_EQ(kUrlPlaceBadModule, PlaceUrlHookPoint(good, nullptr, 0));

  // A file's point without a pattern, at the very function: held, not
  // usable, and the function stays as it was.
  uint8_t original[16];
  memcpy(original, headers + code, sizeof original);
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0xFF, sizeof items[0]);
  items[0].TargetOffset = code;
  items[0].PatternUnits = 0;
  CWeixinUrlMon mon;
  EXPECT_FALSE(mon.SetHookPoints(kUrlHookPointType, items));
  EXPECT_EQ(InstallStatus::NotThisHost, AttachWeixinUrlHook(mon));
  EXPECT_EQ(nullptr, mon.m_navigate.Real);
  EXPECT_EQ(0, memcmp(original, headers + code, sizeof original));
  FreeLibrary(flue);
}

// The hook on the test "flue.dll", loaded into this process with another
// product's jump already over its first instruction.
TEST_F(WeixinUrl, HookChecksThePatternAndPatchesTheTarget) {
  SetEnvironmentVariableW(L"FLUE_OTHER_PRODUCT", L"1");
  HMODULE flue = LoadLibraryW((testsupport::BinDir() + L"\\wechat\\flue.dll").c_str());
  SetEnvironmentVariableW(L"FLUE_OTHER_PRODUCT", nullptr);
  ASSERT_NE(nullptr, flue);
  const uint32_t rva = wechat::SectionRva(flue, wechat::kFlueSection);
  ASSERT_NE(0u, rva);
  uint8_t* entry = reinterpret_cast<uint8_t*>(flue) + rva;
  uint8_t original[16];
  memcpy(original, entry, sizeof original);
  ASSERT_EQ(0xE9, original[0]);

  auto monitorFor = [&](const char* pattern) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(BuildHookPointFile(wechat::FlueDescription(rva, "3.9.6.43", pattern), &bytes, &error)) << error;
    tag_HookPointChoice choice = ChooseHookPoints(CHookPointFile(bytes.data(), bytes.size()),
                                                  HookVersion(0x00030009, 0x0006002B), kHookKindUrl);
    auto* mon = new CWeixinUrlMon;
    EXPECT_TRUE(mon->SetHookPoints(choice.Type, choice.Items));
    return mon;
  };
  // A pattern that does not match: nothing changes.
  CWeixinUrlMon* wrong = monitorFor("0f1f440000e9cccccccce9f6ff00");
  EXPECT_EQ(InstallStatus::NotThisHost, AttachWeixinUrlHook(*wrong));
  EXPECT_EQ(nullptr, wrong->m_navigate.Real);
  EXPECT_EQ(0, memcmp(original, entry, sizeof original));
  // The right one passes the other product's jump and patches the target.
  CWeixinUrlMon* right = monitorFor(wechat::kFluePattern);
  ASSERT_EQ(InstallStatus::Installed, AttachWeixinUrlHook(*right));
  EXPECT_NE(0, memcmp(original, entry, 5));
  // The process's detour works for the process's monitor; this one is the
  // test's, so the target's own code is run through its trampoline.
  typedef uintptr_t (*Navigate_t)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
  Navigate_t trampoline = reinterpret_cast<Navigate_t>(right->m_navigate.Real);
  struct {
    uint64_t magic;
    uint32_t mode;
    uint32_t pad;
    uint64_t reserved;
    tag_TestUrlObject url;
  } params = {};
  params.mode = 1;  // the fixture's "unmapped" mode: the function leaves the object alone
  EXPECT_EQ(1000u, trampoline(0xA1A1A1A1A1A1A1A1ull, 0xA2A2A2A2A2A2A2A2ull, reinterpret_cast<uintptr_t>(&params),
                              0xA4A4A4A4A4A4A4A4ull));
  EXPECT_TRUE(DetachWeixinUrlHook(*right));
  EXPECT_EQ(0, memcmp(original, entry, sizeof original));
  delete wrong;
  delete right;
}

// The process's detour over a function of the test's, called by the test
// client's register-checking caller: the registers a callee must keep are
// kept, whatever the monitor does with the call.
__attribute__((noinline)) uintptr_t PlainNavigate(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4) {
  g_Seen.calls++;
  return a1 ^ a2 ^ a3 ^ a4;
}

TEST_F(WeixinUrl, TheDetourKeepsThePreservedRegisters) {
  HMODULE client = LoadLibraryW((testsupport::BinDir() + L"\\wechat\\WeChatWin.dll").c_str());
  ASSERT_NE(nullptr, client);
  auto call = reinterpret_cast<WxCallWithRegisters_t>(
      reinterpret_cast<void*>(GetProcAddress(client, "WxCallWithRegisters")));
  CWeixinUrlMon& mon = CWeixinUrlMon::Get();
  std::vector<tag_HookPointItem> items(1);
  memset(&items[0], 0, sizeof items[0]);
  items[0].TargetOffset = 1;
  const uint32_t objectOffset = 24;
  memcpy(items[0].Extra, &objectOffset, 4);
  mon.SetHookPoints(kUrlHookPointType, items);
  mon.m_navigate.Real = reinterpret_cast<void*>(&PlainNavigate);
  ASSERT_TRUE(AttachDetour(&mon.m_navigate.Real, reinterpret_cast<void*>(&UrlNavigateDetour)));
  Browsed page("about:blank", "inline"), unmapped("http://x.example/", "inline");
  for (uintptr_t params : {page.At() - 24, page.At() - 24, uintptr_t(16)}) {
    tag_WxRegisters in, out;
    uint64_t* words = &in.Rax;
    for (int i = 0; i < 15; ++i) words[i] = 0x0123456789ABCDEFull + uint64_t(i) * 0x1111;
    in.Flags = 0x8D7;
    in.StackArg = 0;
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) in.Xmm[i][j] = uint8_t(i * 16 + j + 1);
    in.Rcx = 1;
    in.Rdx = 2;
    in.R8 = params;
    in.R9 = 4;
    const int before = g_Seen.calls;
    call(reinterpret_cast<void*>(&PlainNavigate), &in, &out);
    EXPECT_EQ(before + 1, g_Seen.calls);
    EXPECT_EQ(1u ^ 2u ^ params ^ 4u, out.Rax);
    for (int i : {1, 4, 5, 6, 11, 12, 13, 14}) EXPECT_EQ((&in.Rax)[i], (&out.Rax)[i]) << "register " << i;
    for (int i = 6; i < 16; ++i) EXPECT_EQ(0, memcmp(in.Xmm[i], out.Xmm[i], 16)) << "xmm" << i;
  }
  EXPECT_EQ(1, g_WeixinUrlFaulted);  // the last object was not mapped
  EXPECT_TRUE(DetachDetour(&mon.m_navigate.Real, reinterpret_cast<void*>(&UrlNavigateDetour)));
}

}  // namespace
