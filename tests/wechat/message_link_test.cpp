// WeChat's message links inside this process, with the test "WeChatWin.dll"
// loaded: the search for the two method tables through the main window's
// object, the overriding entry, the checks of a message's string object, and
// MessageTextHook over the fixture's method, which notes every register it
// finds. The program runs beside the stand-in "warder64.dll", whose log shows
// which texts were asked about. Blocked clicks run in the real-process tests.
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/maker_cert.h"
#include "common/test_support.h"
#include "common/tray_console.h"
#include "files/message_link.h"
#include "hook/framework/engine/x64_decoder.h"
#include "base/thread_block.h"
#include "wechat/wx_registers.h"

namespace {

using testsupport::BinDir;

// The stand-in "warder64.dll" beside this program is signed with the test
// maker's certificate; the module loads the monitor module only when signed
// by the maker.
class TrustTestMaker : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::TrustTestMakerHere(); }
};
::testing::Environment* const g_TrustTestMaker = ::testing::AddGlobalTestEnvironment(new TrustTestMaker);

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
    testsupport::WriteFileBytes(BinDir() + L"\\warder64.rules", "bad.example result=1 category=4 flags=0x80000\n");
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
  // The tray blocks every address it is asked about: a text that is checked
  // swallows the call.
  ASSERT_EQ(nullptr, FindWindowW(L"QVornWarderClass", nullptr)) << "another suite window is open";
  testsupport::TrayConsole tray(L"--tray-answer 1");
  ASSERT_TRUE(tray.started());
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
    // The hook's first stage sends on at most what the full check would
    // query ("a length field of 30" reads past the text: either answer is
    // sound there, the full check rejects it).
    if (c.queried) {
      EXPECT_EQ(1u, MessageTextNeedsCheck(c.value, &string));
    }
    if (!c.queried && c.length != 30) {
      EXPECT_EQ(0u, MessageTextNeedsCheck(c.value, &string));
    }
    SetLastError(0x1234);
    EXPECT_EQ(c.queried ? FALSE : TRUE, CheckMessageLink(control, c.value, &string));
    EXPECT_EQ(0x1234u, GetLastError());
    std::vector<std::string> expected;
    if (c.queried) expected.push_back("warder_118\tim_wx\thttp://bad.example/p");
    EXPECT_EQ(expected, Queries());
  }
  DeleteFileW((BinDir() + L"\\warder64.log").c_str());
  EXPECT_TRUE(CheckMessageLink(control, 0, reinterpret_cast<const void*>(16)));  // no string object
  EXPECT_EQ(0u, MessageTextNeedsCheck(0, reinterpret_cast<const void*>(16)));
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
  // Another search of the process does not patch a second time: the
  // method's jump and the call-through pointer stay as they are.
  uint8_t entryBytes[8];
  memcpy(entryBytes, method, sizeof entryBytes);
  void* const real = g_MessageTextReal;
  tag_MessageTextSearch again = search;
  EXPECT_TRUE(HookMessageTextMethod(again));
  EXPECT_EQ(real, g_MessageTextReal);
  EXPECT_EQ(0, memcmp(entryBytes, method, sizeof entryBytes));
}


// The fixture's method, patched once for the process.
void* PatchedMethod() {
  static void* method = [] {
    tag_MessageTextSearch search;
    search.TextViewTable = TableOf(Object(kWxTextView));
    search.MessageTextTable = TableOf(Object(kWxMessageText));
    return HookMessageTextMethod(search) ? search.Method : nullptr;
  }();
  return method;
}

typedef uintptr_t (*Method_t)(void*, uint32_t, const void*);

TEST_F(MessageLink, TheStateAreaHoldsOnlyTheComponentsSaved) {
  // Standard-form places of AVX, MPX (two), opmask, the upper halves of
  // zmm0-15, zmm16-31, PKRU, and of AMX's tile data (component 18).
  const tag_XsaveComponent avx512[8] = {{}, {}, {576, 256}, {960, 64}, {1024, 64}, {1088, 64}, {1152, 512}, {1664, 1024}};
  const tag_XsaveComponent avxOnly[8] = {{}, {}, {576, 256}};
  struct Case {
    const char* what;
    uint64_t enabled;
    const tag_XsaveComponent* components;
    uint32_t mask;
    uint64_t bytes;
  } cases[] = {
      {"x87 and SSE", 0x3, avxOnly, 0x3, 576},
      {"AVX", 0x7, avxOnly, 0x7, 832},
      {"AVX and PKRU", 0x207, avxOnly, 0x7, 832},
      {"AVX-512", 0xE7, avx512, 0xE7, 2688},
      {"AVX-512, MPX and AMX (an area of 11 KB for all)", 0x602FF, avx512, 0xE7, 2688},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tag_XsaveComponent components[8];
    memcpy(components, c.components, sizeof components);
    const tag_MessageTextStateArea area = MessageTextStateArea(c.enabled, components);
    EXPECT_EQ(c.mask, area.Mask);
    EXPECT_EQ(c.bytes, area.Bytes);
  }
}

bool HasAvx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_AVX) || !(c & bit_OSXSAVE)) return false;
  uint32_t low = 0, high = 0;
  __asm__ __volatile__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 6) == 6;
}

}  // namespace

// Calls method(a1, a2, a3) with ymm0-ymm15 loaded from ymm (16 x 32 bytes).
extern "C" uintptr_t CallWithYmm(void* method, uintptr_t a1, uintptr_t a2, uintptr_t a3, const uint8_t (*ymm)[32]);
__asm__(R"(
  .text
  .globl CallWithYmm
  .def CallWithYmm; .scl 2; .type 32; .endef
  .p2align 4
  .seh_proc CallWithYmm
CallWithYmm:
  pushq %rbx
  .seh_pushreg %rbx
  subq $192, %rsp
  .seh_stackalloc 192
  movdqu %xmm6, 32(%rsp)
  .seh_savexmm %xmm6, 32
  movdqu %xmm7, 48(%rsp)
  .seh_savexmm %xmm7, 48
  movdqu %xmm8, 64(%rsp)
  .seh_savexmm %xmm8, 64
  movdqu %xmm9, 80(%rsp)
  .seh_savexmm %xmm9, 80
  movdqu %xmm10, 96(%rsp)
  .seh_savexmm %xmm10, 96
  movdqu %xmm11, 112(%rsp)
  .seh_savexmm %xmm11, 112
  movdqu %xmm12, 128(%rsp)
  .seh_savexmm %xmm12, 128
  movdqu %xmm13, 144(%rsp)
  .seh_savexmm %xmm13, 144
  movdqu %xmm14, 160(%rsp)
  .seh_savexmm %xmm14, 160
  movdqu %xmm15, 176(%rsp)
  .seh_savexmm %xmm15, 176
  .seh_endprologue
  movq 240(%rsp), %rbx
  vmovdqu 0(%rbx), %ymm0
  vmovdqu 32(%rbx), %ymm1
  vmovdqu 64(%rbx), %ymm2
  vmovdqu 96(%rbx), %ymm3
  vmovdqu 128(%rbx), %ymm4
  vmovdqu 160(%rbx), %ymm5
  vmovdqu 192(%rbx), %ymm6
  vmovdqu 224(%rbx), %ymm7
  vmovdqu 256(%rbx), %ymm8
  vmovdqu 288(%rbx), %ymm9
  vmovdqu 320(%rbx), %ymm10
  vmovdqu 352(%rbx), %ymm11
  vmovdqu 384(%rbx), %ymm12
  vmovdqu 416(%rbx), %ymm13
  vmovdqu 448(%rbx), %ymm14
  vmovdqu 480(%rbx), %ymm15
  movq %rcx, %rax
  movq %rdx, %rcx
  movq %r8, %rdx
  movq %r9, %r8
  callq *%rax
  vzeroupper
  movdqu 32(%rsp), %xmm6
  movdqu 48(%rsp), %xmm7
  movdqu 64(%rsp), %xmm8
  movdqu 80(%rsp), %xmm9
  movdqu 96(%rsp), %xmm10
  movdqu 112(%rsp), %xmm11
  movdqu 128(%rsp), %xmm12
  movdqu 144(%rsp), %xmm13
  movdqu 160(%rsp), %xmm14
  movdqu 176(%rsp), %xmm15
  addq $192, %rsp
  popq %rbx
  retq
  .seh_endproc

  .globl StepCall
  .def StepCall; .scl 2; .type 32; .endef
  .p2align 4
  .seh_proc StepCall
StepCall:
  subq $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  movq %rcx, %rax
  movq %rdx, %rcx
  movq %r8, %rdx
  movq %r9, %r8
  pushfq
  orq $0x100, (%rsp)
  popfq
  callq *%rax
  nop
  addq $40, %rsp
  retq
  .seh_endproc
)");

// Calls method(a1, a2, a3) with the trap flag set: the first step is the
// method's first instruction.
extern "C" uintptr_t StepCall(void* method, uintptr_t a1, uintptr_t a2, uintptr_t a3);
extern "C" char MessageTextHookEnd[];

namespace {

// A text whose length field puts its end on the guard page after it: the
// first stage's read of the terminator there touches the guard page. The method runs with the upper halves
// of every vector register as the caller set them, and the page keeps its
// guard.
TEST_F(MessageLink, AGuardPageAfterTheTextKeepsItsGuardAndTheVectorRegistersTheirUpperHalves) {
  if (!HasAvx()) GTEST_SKIP() << "no AVX here";
  void* method = PatchedMethod();
  ASSERT_NE(nullptr, method);
  auto ymmOnEntry = Export<WxYmmOnEntry_t>("WxYmmOnEntry");
  auto takeRun = Export<WxTakeMethodRun_t>("WxTakeMethodRun");
  uint8_t* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(nullptr, pages);
  const wchar_t kPlain[] = L"just words";
  wchar_t* text = reinterpret_cast<wchar_t*>(pages);
  memcpy(text, kPlain, sizeof kPlain);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + 0x1000, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));
  for (uint32_t value : {0u, 2u}) {
    SCOPED_TRACE(value);
    tag_WxString string = {text, 0x1000 / sizeof(wchar_t), 0};
    uint8_t ymm[16][32];
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 32; ++j) ymm[i][j] = uint8_t(0x40 + i * 32 + j + value);
    takeRun(nullptr, nullptr, 0);
    ymmOnEntry(1, nullptr);
    CallWithYmm(method, reinterpret_cast<uintptr_t>(Object(kWxMessageText)), value, reinterpret_cast<uintptr_t>(&string),
                ymm);
    uint8_t upper[16][16];
    ymmOnEntry(0, upper);
    ASSERT_EQ(1, takeRun(nullptr, nullptr, 0));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, memcmp(ymm[i] + 16, upper[i], 16)) << "ymm" << i;
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(sizeof info, VirtualQuery(pages + 0x1000, &info, sizeof info));
    EXPECT_TRUE(info.Protect & PAGE_GUARD);
  }
  VirtualFree(pages, 0, MEM_RELEASE);
}

// A thread whose stack is committed the way Windows commits it (the pages in
// use, one guard page below them, the rest only reserved) grows only when
// each page is touched in turn. The second stage's area, made larger than
// several pages here, is reached page by page.
struct DeepCall {
  void* method;
  const void* string;
  int ran;
};

DWORD WINAPI DeepCallThread(void* param) {
  DeepCall* call = static_cast<DeepCall*>(param);
  char here = 0;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t bottom = *reinterpret_cast<const uintptr_t*>(threadblock::Self() + 0x1478);  // DeallocationStack
  const uintptr_t top = (sp - 0x4000) & ~uintptr_t(0xFFF);  // the lowest page in use
  DWORD old = 0;
  if (!VirtualFree(reinterpret_cast<void*>(bottom + 0x2000), top - 0x1000 - (bottom + 0x2000), MEM_DECOMMIT) ||
      !VirtualProtect(reinterpret_cast<void*>(top - 0x1000), 0x1000, PAGE_READWRITE | PAGE_GUARD, &old))
    return 2;
  auto takeRun = Export<WxTakeMethodRun_t>("WxTakeMethodRun");
  takeRun(nullptr, nullptr, 0);
  reinterpret_cast<Method_t>(call->method)(Object(kWxMessageText), 0, call->string);
  call->ran = takeRun(nullptr, nullptr, 0);
  return 0;
}

TEST_F(MessageLink, TheSecondStageGrowsTheStackPageByPage) {
  void* method = PatchedMethod();
  ASSERT_NE(nullptr, method);
  const wchar_t kPlain[] = L"just words";
  tag_WxString string = {kPlain, 10, 0};
  const uint64_t bytes = g_MessageTextStateBytes;
  g_MessageTextStateBytes = 24 * 4096;
  DeepCall call = {method, &string, 0};
  HANDLE thread = CreateThread(nullptr, 1 << 20, DeepCallThread, &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(nullptr, thread);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  g_MessageTextStateBytes = bytes;
  EXPECT_EQ(0u, code);
  EXPECT_EQ(1, call.ran);
}

// Every instruction of both stubs unwinds to the method's caller: each call
// runs under the trap flag, and at each step inside the stubs the system's
// unwinder (RtlLookupFunctionEntry, RtlVirtualUnwind) must give the caller's
// return address, stack pointer and frame pointer. The module's own calls
// from the stubs are stepped over (a breakpoint at their return address).
struct StepWalk {
  enum State { kBefore, kEntering, kInside, kOver, kDone } state = kDone;
  uintptr_t begin = 0, end = 0;
  uintptr_t ret = 0, callerRsp = 0, callerRbp = 0;
  uintptr_t over = 0;
  uint8_t overByte = 0;
  std::set<uintptr_t> seen;
  std::vector<std::string> wrong;
} g_Walk;

void CheckUnwind(const CONTEXT& at) {
  CONTEXT copy = at;
  DWORD64 base = 0;
  char where[64];
  snprintf(where, sizeof where, "+0x%llx", static_cast<unsigned long long>(at.Rip - g_Walk.begin));
  PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(at.Rip, &base, nullptr);
  if (!function) {
    g_Walk.wrong.push_back(std::string(where) + ": no unwind information");
    return;
  }
  void* data = nullptr;
  DWORD64 frame = 0;
  RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, at.Rip, function, &copy, &data, &frame, nullptr);
  if (copy.Rip != g_Walk.ret || copy.Rsp != g_Walk.callerRsp || copy.Rbp != g_Walk.callerRbp)
    g_Walk.wrong.push_back(std::string(where) + ": unwinds to another frame");
}

LONG CALLBACK StepHandler(EXCEPTION_POINTERS* e) {
  const DWORD code = e->ExceptionRecord->ExceptionCode;
  CONTEXT* c = e->ContextRecord;
  if (code == EXCEPTION_BREAKPOINT && g_Walk.state == StepWalk::kOver &&
      reinterpret_cast<uintptr_t>(e->ExceptionRecord->ExceptionAddress) == g_Walk.over) {
    *reinterpret_cast<volatile uint8_t*>(g_Walk.over) = g_Walk.overByte;
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(g_Walk.over), 1);
    c->Rip = g_Walk.over;
    g_Walk.state = StepWalk::kInside;
    g_Walk.seen.insert(c->Rip);
    CheckUnwind(*c);
    c->EFlags |= 0x100;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (code != EXCEPTION_SINGLE_STEP) return EXCEPTION_CONTINUE_SEARCH;
  const uintptr_t rip = c->Rip;
  const bool inside = rip >= g_Walk.begin && rip < g_Walk.end;
  switch (g_Walk.state) {
    case StepWalk::kBefore:
      // The method's first instruction: the caller's frame.
      g_Walk.ret = *reinterpret_cast<uintptr_t*>(c->Rsp);
      g_Walk.callerRsp = c->Rsp + 8;
      g_Walk.callerRbp = c->Rbp;
      g_Walk.state = StepWalk::kEntering;
      [[fallthrough]];
    case StepWalk::kEntering:
      // The patch's jumps on the way to the hook.
      if (inside) {
        g_Walk.state = StepWalk::kInside;
        break;
      }
      c->EFlags |= 0x100;
      return EXCEPTION_CONTINUE_EXECUTION;
    case StepWalk::kInside:
      if (inside) break;
      if (const uintptr_t back = *reinterpret_cast<uintptr_t*>(c->Rsp); back >= g_Walk.begin && back < g_Walk.end) {
        // A call of the module's code: run it at full speed.
        g_Walk.over = back;
        g_Walk.overByte = *reinterpret_cast<uint8_t*>(back);
        *reinterpret_cast<volatile uint8_t*>(back) = 0xCC;
        FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(back), 1);
        g_Walk.state = StepWalk::kOver;
      } else {
        g_Walk.state = StepWalk::kDone;  // on into the method, or back to the caller
      }
      c->EFlags &= ~0x100u;
      return EXCEPTION_CONTINUE_EXECUTION;
    default:
      c->EFlags &= ~0x100u;
      return EXCEPTION_CONTINUE_EXECUTION;
  }
  g_Walk.seen.insert(rip);
  CheckUnwind(*c);
  c->EFlags |= 0x100;
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST_F(MessageLink, EveryInstructionOfTheHookUnwindsToTheCaller) {
  void* method = PatchedMethod();
  ASSERT_NE(nullptr, method);
  ASSERT_EQ(nullptr, FindWindowW(L"QVornWarderClass", nullptr)) << "another suite window is open";
  testsupport::TrayConsole tray(L"--tray-answer 1");
  ASSERT_TRUE(tray.started());
  g_Walk.begin = reinterpret_cast<uintptr_t>(&MessageTextHook);
  g_Walk.end = reinterpret_cast<uintptr_t>(MessageTextHookEnd);
  ASSERT_LT(g_Walk.begin, g_Walk.end);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(reinterpret_cast<void*>(g_Walk.begin), g_Walk.end - g_Walk.begin, PAGE_EXECUTE_READWRITE,
                             &old));
  void* handler = AddVectoredExceptionHandler(1, StepHandler);
  const wchar_t kPlain[] = L"just words", kBlocked[] = L"http://bad.example/p";
  tag_WxString plain = {kPlain, 10, 0}, blocked = {kBlocked, 20, 0};
  auto takeRun = Export<WxTakeMethodRun_t>("WxTakeMethodRun");
  struct Run {
    uint32_t value;
    const tag_WxString* string;
    uint32_t useXsave;
    uint64_t stateBytes;
    bool ran;
    bool upperHalves;  // the caller's ymm15 has an upper half that is not zero
  } runs[] = {
      {3, &plain, g_MessageTextUseXsave, g_MessageTextStateBytes, true, false},     // the first stage only
      {0, &plain, g_MessageTextUseXsave, g_MessageTextStateBytes, true, false},     // both, on into the method
      {0, &blocked, g_MessageTextUseXsave, g_MessageTextStateBytes, false, false},  // both, back to the caller
      {0, &plain, 0, 512, true, false},                                             // the same with FXSAVE
      {0, &blocked, 0, 512, false, false},
      {0, &plain, g_MessageTextUseXsave, 3 * 4096, true, false},  // an area of several pages
      // With AVX: XSAVE, and FXSAVE with the upper halves (all zero, and not).
      {0, &plain, HasAvx() ? 1u : 0u, 4096, true, false},
      {0, &plain, HasAvx() ? 2u : 0u, kMessageTextFxsaveUpperBytes, true, false},
      {0, &plain, HasAvx() ? 2u : 0u, kMessageTextFxsaveUpperBytes, true, HasAvx()},
  };
  const uint32_t useXsave = g_MessageTextUseXsave;
  const uint64_t stateBytes = g_MessageTextStateBytes;
  for (const Run& r : runs) {
    SCOPED_TRACE(testing::Message() << "value " << r.value << " xsave " << r.useXsave << " area " << r.stateBytes
                                    << " ran " << r.ran);
    g_MessageTextUseXsave = r.useXsave;
    g_MessageTextStateBytes = r.stateBytes;
    g_Walk.wrong.clear();
    g_Walk.state = StepWalk::kBefore;
    takeRun(nullptr, nullptr, 0);
    if (r.upperHalves) __asm__ __volatile__("vpcmpeqd %%ymm15, %%ymm15, %%ymm15" ::: "xmm15");
    StepCall(method, reinterpret_cast<uintptr_t>(Object(kWxMessageText)), r.value, reinterpret_cast<uintptr_t>(r.string));
    if (r.upperHalves) __asm__ __volatile__("vzeroupper");
    g_Walk.state = StepWalk::kDone;
    EXPECT_EQ(r.ran ? 1 : 0, takeRun(nullptr, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>{}, g_Walk.wrong);
  }
  g_MessageTextUseXsave = useXsave;
  g_MessageTextStateBytes = stateBytes;
  RemoveVectoredExceptionHandler(handler);
  VirtualProtect(reinterpret_cast<void*>(g_Walk.begin), g_Walk.end - g_Walk.begin, old, &old);

  // The runs stepped through every instruction that has unwind information.
  std::vector<std::string> missed;
  for (uintptr_t at = g_Walk.begin; at < g_Walk.end;) {
    tag_X64Insn insn;
    const size_t length = DecodeX64Instruction(reinterpret_cast<const uint8_t*>(at), g_Walk.end - at, &insn);
    ASSERT_NE(0u, length) << "+0x" << std::hex << at - g_Walk.begin;
    DWORD64 base = 0;
    if (RtlLookupFunctionEntry(at, &base, nullptr) && !g_Walk.seen.count(at)) {
      char where[32];
      snprintf(where, sizeof where, "+0x%llx", static_cast<unsigned long long>(at - g_Walk.begin));
      missed.push_back(where);
    }
    at += length;
  }
  EXPECT_EQ(std::vector<std::string>{}, missed);
}

// A window procedure that cannot be patched (its code is not there) leaves
// the claim free: the next registration patches its own.
LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam) + 0x100;
}

TEST_F(MessageLink, AMainWindowProcedureThatCannotBePatchedIsTriedAgain) {
  void* gone = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(nullptr, gone);
  PatchMainWindowProc(reinterpret_cast<WNDPROC>(gone));
  EXPECT_EQ(nullptr, RealMainWindowProc());
  PatchMainWindowProc(&PlainProc);
  ASSERT_NE(nullptr, RealMainWindowProc());
  EXPECT_EQ(0xE9, *reinterpret_cast<const uint8_t*>(&PlainProc));
  EXPECT_EQ(0x100, RealMainWindowProc()(nullptr, WM_NULL, 0, 0));
  VirtualFree(gone, 0, MEM_RELEASE);
}

}  // namespace
