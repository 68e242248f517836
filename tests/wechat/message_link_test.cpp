// WeChat's message links inside this process, with the test "WeChatWin.dll"
// loaded: the search for the two method tables through the main window's
// object, the overriding entry, the checks of a message's string object, and
// MessageTextHook over the fixture's method, which notes every register it
// finds. The program runs beside the stand-in "warder64.dll", whose log shows
// which texts were asked about. Blocked clicks run in the real-process tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "files/message_link.h"
#include "wechat/wx_registers.h"

namespace {

using testsupport::BinDir;

HMODULE Fixture() {
  static HMODULE module = LoadLibraryW((BinDir() + L"\\..\\wechat\\WeChatWin.dll").c_str());
  return module;
}

template <typename T>
T Export(const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(Fixture(), name)));
}

void* Object(int kind) { return Export<WxObject_t>("WxObject")(kind); }
uintptr_t TableOf(void* object) { return *static_cast<uintptr_t*>(object); }

std::vector<std::string> Queries() {
  return testsupport::Lines(testsupport::ReadFileBytes(BinDir() + L"\\warder64.log"));
}

class MessageLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, Fixture());
    testsupport::WriteFileBytes(BinDir() + L"\\warder64.rules", "bad.example result=1 category=4\n");
    DeleteFileW((BinDir() + L"\\warder64.log").c_str());
  }
};

// A main window whose object holds, before the control under the mouse at
// 192: nothing, a control whose table lies outside WeChatWin.dll, a page that
// is gone, and a control of another kind.
class MainWindow {
 public:
  MainWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TolmarLinkTestMain";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    void* gone = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    VirtualFree(gone, 0, MEM_RELEASE);
    Set(152, &ownControl_);
    Set(168, gone);
    Set(176, Object(kWxDecoy));
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object_));
  }
  ~MainWindow() { DestroyWindow(window_); }
  void Set(size_t offset, const void* value) { memcpy(object_ + offset, &value, sizeof value); }
  HWND window() const { return window_; }
  uintptr_t object() const { return reinterpret_cast<uintptr_t>(object_); }

 private:
  alignas(8) uint8_t object_[704] = {};
  void* ownTable_[4] = {};
  void* ownControl_ = ownTable_;
  HWND window_;
};

TEST_F(MessageLink, ReleasesFindOneTableEach) {
  MainWindow main;
  tag_MessageTextSearch search;
  main.Set(192, Object(kWxTextView));
  FindMessageTextClasses(search, main.window());
  EXPECT_EQ(192u, search.MemberOffset);
  EXPECT_EQ(TableOf(Object(kWxTextView)), search.TextViewTable);
  EXPECT_EQ(0u, search.MessageTextTable);
  EXPECT_FALSE(HookMessageTextMethod(search));  // one table is not enough

  // The same control again, or one of another kind: nothing more is found.
  FindMessageTextClasses(search, main.window());
  main.Set(192, Object(kWxDecoy));
  FindMessageTextClasses(search, main.window());
  EXPECT_EQ(0u, search.MessageTextTable);
  // Once the member is known, only it is looked at.
  main.Set(192, nullptr);
  main.Set(200, Object(kWxMessageText));
  FindMessageTextClasses(search, main.window());
  EXPECT_EQ(0u, search.MessageTextTable);
  main.Set(192, Object(kWxMessageText));
  FindMessageTextClasses(search, main.window());
  EXPECT_EQ(TableOf(Object(kWxMessageText)), search.MessageTextTable);
  EXPECT_TRUE(search.BothTablesFound());

  // The search looks from 152 to 656 and no further.
  for (size_t offset : {size_t(656), size_t(664)}) {
    MainWindow distant;
    distant.Set(offset, Object(kWxMessageText));
    tag_MessageTextSearch fresh;
    FindMessageTextClasses(fresh, distant.window());
    EXPECT_EQ(offset == 656 ? offset : 0u, fresh.MemberOffset) << offset;
  }
}

TEST_F(MessageLink, ProbesThatFindNothing) {
  MainWindow main;
  tag_MessageTextSearch search;
  FindMessageTextClasses(search, main.window());  // reads the module's bounds; finds nothing
  ASSERT_NE(0u, search.ModuleBase);
  EXPECT_EQ(0u, search.MemberOffset);
  // A control whose table pointer lies in the module but is no table: its
  // entry before is code, not a locator.
  uintptr_t table = TableOf(Object(kWxTextView));
  void* middle = reinterpret_cast<void*>(table + 8);
  void* atBase = reinterpret_cast<void*>(search.ModuleBase);
  void* pastEnd = reinterpret_cast<void*>(search.ImageEnd + 8);
  // A table outside the module, and one inside it whose entry before is 0
  // (the second word of the fixture's type_info table, found through the
  // records).
  std::vector<uintptr_t> copied(8, 0);
  void* outside = &copied[1];
  const uintptr_t locator = reinterpret_cast<const uintptr_t*>(table)[-1];
  const uintptr_t descriptor = search.ModuleBase + *reinterpret_cast<const uint32_t*>(locator + 12);
  void* afterZero = reinterpret_cast<void*>(*reinterpret_cast<const uintptr_t*>(descriptor) + 8);
  ASSERT_EQ(0u, reinterpret_cast<const uintptr_t*>(afterZero)[-1]);
  struct Case {
    const char* what;
    const void* control;
  } cases[] = {{"a table pointer inside a table", &middle},
               {"a table at the module's base", &atBase},
               {"a table past the image's end", &pastEnd},
               {"a table outside the module", &outside},
               {"a table whose locator pointer is 0", &afterZero},
               {"a control on an odd address", reinterpret_cast<const uint8_t*>(&middle) + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    main.Set(192, c.control);
    EXPECT_FALSE(ProbeMessageTextMember(search, main.object(), 192));
  }
  EXPECT_FALSE(ProbeMessageTextMember(search, 16, 152));  // an object that is not mapped
  EXPECT_FALSE(search.TextViewTable || search.MessageTextTable);
}

TEST_F(MessageLink, TheOverrideIsTheFirstDifferenceFromEntry32) {
  // The fixture's classes differ at 0, 5 and 40.
  void* method = FindMessageTextOverride(TableOf(Object(kWxMessageText)), TableOf(Object(kWxTextView)));
  ASSERT_NE(nullptr, method);
  EXPECT_EQ(reinterpret_cast<void**>(TableOf(Object(kWxMessageText)))[40], method);

  std::vector<uintptr_t> base(512), derived(512);
  for (size_t i = 0; i < 512; ++i) base[i] = derived[i] = 0x1000 + i;
  auto find = [&] { return reinterpret_cast<uintptr_t>(FindMessageTextOverride(uintptr_t(derived.data()), uintptr_t(base.data()))); };
  EXPECT_EQ(0u, find());  // no difference
  derived[31] = 0x9;
  EXPECT_EQ(0u, find());  // before 32 only
  derived[511] = 0x511;
  EXPECT_EQ(0x511u, find());
  derived[33] = 0;  // a null entry is no method
  derived[34] = 0x34;
  EXPECT_EQ(0x34u, find());
  EXPECT_EQ(nullptr, FindMessageTextOverride(16, uintptr_t(base.data())));
}

TEST_F(MessageLink, TextsThatAreNotPlainStringsPassUnchecked) {
  const wchar_t kText[] = L"see http://bad.example/p";  // 24 characters
  void* control = Object(kWxMessageText);
  std::vector<wchar_t> unterminated(kText, kText + 24);
  struct Case {
    const char* what;
    uint32_t value;
    const wchar_t* text;
    uint32_t length;
    bool queried;
  } cases[] = {
      {"value 3", 3, kText, 24, false},
      {"value 0xFFFFFFFF", 0xFFFFFFFF, kText, 24, false},
      {"a length field of 10 for 24 characters", 0, kText, 10, false},
      {"a length field of 30", 0, kText, 30, false},
      {"no terminator where the length ends", 1, unterminated.data(), 23, false},
      {"no text", 0, nullptr, 24, false},
      {"an empty text", 0, L"", 0, false},
      {"a text that is not mapped", 0, reinterpret_cast<const wchar_t*>(16), 24, false},
      {"value 2 and a plain string", 2, kText, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW((BinDir() + L"\\warder64.log").c_str());
    tag_WxString string = {c.text, c.length, 0};
    SetLastError(0x1234);
    EXPECT_TRUE(CheckMessageLink(control, c.value, &string));  // no tray here: nothing is blocked
    EXPECT_EQ(0x1234u, GetLastError());
    std::vector<std::string> expected;
    if (c.queried) expected.push_back("warder_118\tim_wx\thttp://bad.example/p");
    EXPECT_EQ(expected, Queries());
  }
  DeleteFileW((BinDir() + L"\\warder64.log").c_str());
  EXPECT_TRUE(CheckMessageLink(control, 0, reinterpret_cast<const void*>(16)));  // no string object
  EXPECT_TRUE(Queries().empty());
}

void Fill(tag_WxRegisters* r, int seed) {
  uint64_t* words = &r->Rax;
  for (int i = 0; i < 15; ++i) words[i] = 0x0101010101010101ull * uint64_t(seed) + uint64_t(i) * 0x1000;
  r->Flags = 0x8D7;
  r->StackArg = 0x5A5A5A5A00000000ull + uint64_t(seed);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) r->Xmm[i][j] = uint8_t(seed * 7 + i * 16 + j);
}

TEST_F(MessageLink, TheHookedMethodFindsEveryRegisterAsTheCallerSetIt) {
  tag_MessageTextSearch search;
  search.TextViewTable = TableOf(Object(kWxTextView));
  search.MessageTextTable = TableOf(Object(kWxMessageText));
  ASSERT_TRUE(HookMessageTextMethod(search));
  const uint8_t* method = static_cast<const uint8_t*>(search.Method);
  ASSERT_EQ(0xE9, method[0]);  // patched
  ASSERT_NE(nullptr, g_MessageTextReal);

  auto call = Export<WxCallWithRegisters_t>("WxCallWithRegisters");
  auto takeRun = Export<WxTakeMethodRun_t>("WxTakeMethodRun");
  // A text without an address (asked about nothing) and a value the check
  // passes at once.
  const wchar_t kPlain[] = L"just words";
  for (uint32_t value : {0u, 3u}) {
    SCOPED_TRACE(value);
    DeleteFileW((BinDir() + L"\\warder64.log").c_str());
    tag_WxString text = {kPlain, 10, 0};
    tag_WxRegisters in, out, entry;
    Fill(&in, int(value) + 3);
    in.Rcx = reinterpret_cast<uint64_t>(Object(kWxMessageText));
    in.Rdx = value;
    in.R8 = reinterpret_cast<uint64_t>(&text);
    takeRun(nullptr, nullptr, 0);
    SetLastError(0x2BAD);
    call(search.Method, &in, &out);
    EXPECT_EQ(0x600Du, GetLastError());  // the method's own value
    wchar_t seen[64] = {};
    ASSERT_EQ(1, takeRun(&entry, seen, 64));
    EXPECT_STREQ(kPlain, seen);
    const uint64_t* a = &in.Rax;
    const uint64_t* b = &entry.Rax;
    for (int i = 0; i < 15; ++i) EXPECT_EQ(a[i], b[i]) << "register " << i << " on entry";
    EXPECT_EQ(in.Flags & kWxFlagsMask, entry.Flags & kWxFlagsMask);
    EXPECT_EQ(in.StackArg, entry.StackArg);
    EXPECT_EQ(0, memcmp(in.Xmm, entry.Xmm, sizeof in.Xmm));
    // After the call: the preserved registers and the method's result.
    EXPECT_EQ(kWxMethodResult | value, out.Rax);
    for (int i : {1, 4, 5, 6, 11, 12, 13, 14}) EXPECT_EQ(a[i], (&out.Rax)[i]) << "register " << i << " after";
    EXPECT_EQ(0, memcmp(in.Xmm[6], out.Xmm[6], 10 * 16));
    if (value == 3) {
      EXPECT_TRUE(Queries().empty());  // passed before any check
    }
  }
  // Another search of the process does not patch a second time.
  tag_MessageTextSearch again = search;
  EXPECT_TRUE(HookMessageTextMethod(again));
}

}  // namespace
