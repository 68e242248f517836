// The real DLL, loaded the way the suite loads it, answers through its
// exports and unloads cleanly.
#include <gtest/gtest.h>

#include <cstdint>

#include "common/test_support.h"

namespace {

typedef void* (*RegisterMonitor_t)(uint32_t, ULONG_PTR, void (*)(void*, ULONG_PTR));
typedef void (*HandleOnly_t)(void*);
typedef BOOL (*HandleBool_t)(void*);
typedef BOOL (*SetMonitorFilter_t)(void*, int32_t, const wchar_t*);
typedef uint32_t (*NoArgs_t)();
typedef uint32_t (*RegisterUrl_t)(uint32_t, void*);

void Ignore(void*, ULONG_PTR) {}

TEST(DllExports, LoadsCallsAndUnloads) {
  std::wstring path = testsupport::BinDir() + L"\\Tolmar64.dll";
  HMODULE dll = LoadLibraryW(path.c_str());
  ASSERT_NE(nullptr, dll);
  auto reg = reinterpret_cast<RegisterMonitor_t>(GetProcAddress(dll, "RegisterMonitor"));
  auto dereg = reinterpret_cast<HandleOnly_t>(GetProcAddress(dll, "DeRegisterMonitor"));
  auto start = reinterpret_cast<HandleBool_t>(GetProcAddress(dll, "StartMonitor"));
  auto stop = reinterpret_cast<HandleBool_t>(GetProcAddress(dll, "StopMonitor"));
  auto filter = reinterpret_cast<SetMonitorFilter_t>(GetProcAddress(dll, "SetMonitorFilter"));
  auto initMonitor = reinterpret_cast<NoArgs_t>(GetProcAddress(dll, "InitMonitor"));
  auto initialize = reinterpret_cast<NoArgs_t>(GetProcAddress(dll, MAKEINTRESOURCEA(8)));
  auto url = reinterpret_cast<RegisterUrl_t>(GetProcAddress(dll, "RegisterUrlQueryCallBack"));
  ASSERT_TRUE(reg && dereg && start && stop && filter && initMonitor && initialize && url);

  // This test program is not a known host: every InitMonitor reaches the
  // start-up, whose once-only guard answers 1 after the first run.
  EXPECT_EQ(1u, initMonitor());
  EXPECT_EQ(1u, initMonitor());
  EXPECT_EQ(1u, initialize());
  EXPECT_EQ(nullptr, reg(0, 0, Ignore));
  void* m = reg(2, 5, Ignore);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(0, filter(m, 3, L"C:\\x"));
  EXPECT_EQ(1, filter(m, 2, L"C:\\x"));
  EXPECT_EQ(1, start(m));
  EXPECT_EQ(1, stop(m));
  dereg(m);
  // A monitor left registered is freed on unload.
  ASSERT_NE(nullptr, reg(4, 0, Ignore));
  EXPECT_TRUE(FreeLibrary(dll));
}

}  // namespace
