#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/global_info.h"
#include "host/monitor_registry.h"
#include "dll/startup.h"

namespace {

struct Received {
  ULONG_PTR context;
  std::vector<unsigned char> bytes;
};
std::vector<Received> g_Received;

void Capture(tag_MonitorEvent* ev, ULONG_PTR context) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ev);
  g_Received.push_back({context, std::vector<unsigned char>(p, p + sizeof(*ev))});
  memset(ev, 0xCC, sizeof(*ev));  // a callback that scribbles on its record
}

uint32_t U32At(const std::vector<unsigned char>& b, size_t off) {
  uint32_t v;
  memcpy(&v, &b[off], 4);
  return v;
}

std::wstring WStrAt(const std::vector<unsigned char>& b, size_t off, size_t chars) {
  std::wstring s(chars, L'\0');
  memcpy(&s[0], &b[off], chars * 2);
  return s.substr(0, s.find(L'\0'));
}

// Every byte after the string's terminator, up to the field's end, is zero.
bool ZeroAfterTerminator(const std::vector<unsigned char>& b, size_t off, size_t chars) {
  size_t len = WStrAt(b, off, chars).size();
  for (size_t i = off + len * 2; i < off + chars * 2; ++i)
    if (b[i]) return false;
  return true;
}

class MonitorRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeAllMonitors();
    g_Received.clear();
    tag_HostIdentity id{L"C:\\Apps\\chrome.exe", L"C:\\Suite\\Tolmar64.dll", L"chrome.exe"};
    CGlobalInfo::Get().Reset();
    CGlobalInfo::Get().InitFrom(id, 0);
  }
  void TearDown() override { FreeAllMonitors(); }
};

TEST_F(MonitorRegistry, RejectsZeroTypeAndNullCallback) {
  EXPECT_EQ(nullptr, RegisterMonitor(0, 1, Capture));
  EXPECT_EQ(nullptr, RegisterMonitor(2, 1, nullptr));
  EXPECT_EQ(0u, MonitorCount());
}

TEST_F(MonitorRegistry, RecordLayoutIsByteExact) {
  tag_MonitorItem* m = RegisterMonitor(4, 77, Capture);
  StartMonitor(m);
  NotifyMonitors(L"C:\\dl\\report.pdf", nullptr, MONITOR_EVENT_DOWNLOAD_DONE, L"https://e.example/r.pdf",
                 L"https://e.example/", 0);
  ASSERT_EQ(1u, g_Received.size());
  const auto& b = g_Received[0].bytes;
  EXPECT_EQ(77u, g_Received[0].context);
  EXPECT_EQ(9248u, U32At(b, 0));
  EXPECT_EQ(4u, U32At(b, 4));
  EXPECT_EQ(L"C:\\Apps\\chrome.exe", WStrAt(b, 8, 260));  // null source: the host's path
  EXPECT_EQ(0u, U32At(b, 528));
  EXPECT_EQ(L"https://e.example/r.pdf", WStrAt(b, 532, 2048));
  EXPECT_EQ(L"https://e.example/", WStrAt(b, 4628, 2048));
  EXPECT_EQ(1u, U32At(b, 8724));
  EXPECT_EQ(L"C:\\dl\\report.pdf", WStrAt(b, 8728, 260));
  for (size_t off : {8u, 532u, 4628u, 8728u})
    EXPECT_TRUE(ZeroAfterTerminator(b, off, off == 532 || off == 4628 ? 2048 : 260)) << off;
}

TEST_F(MonitorRegistry, AnEmptySourceIsTheHostToo) {
  StartMonitor(RegisterMonitor(2, 0, Capture));
  NotifyMonitors(L"C:\\d\\a.doc", L"", MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  ASSERT_EQ(1u, g_Received.size());
  EXPECT_EQ(L"C:\\Apps\\chrome.exe", WStrAt(g_Received[0].bytes, 8, 260));
}

TEST_F(MonitorRegistry, LongTextsAreCutOneShortOfTheField) {
  tag_MonitorItem* m = RegisterMonitor(2, 0, Capture);
  StartMonitor(m);
  std::wstring path(300, L'p'), source(260, L's'), url(5000, L'u');
  NotifyMonitors(path.c_str(), source.c_str(), MONITOR_EVENT_FILE_WRITTEN, url.c_str(), nullptr, 0);
  ASSERT_EQ(1u, g_Received.size());
  const auto& b = g_Received[0].bytes;
  EXPECT_EQ(std::wstring(259, L'p'), WStrAt(b, 8728, 260));
  EXPECT_EQ(std::wstring(259, L's'), WStrAt(b, 8, 260));
  EXPECT_EQ(std::wstring(2047, L'u'), WStrAt(b, 532, 2048));
  EXPECT_EQ(L"", WStrAt(b, 4628, 2048));
}

TEST_F(MonitorRegistry, DeliversOnlyToStartedQualifyingMonitorsInOrder) {
  tag_MonitorItem* a = RegisterMonitor(0x2, 1, Capture);
  tag_MonitorItem* b = RegisterMonitor(0x8, 2, Capture);
  tag_MonitorItem* typeOne = RegisterMonitor(0x1, 3, Capture);
  tag_MonitorItem* never = RegisterMonitor(0x4, 4, Capture);
  StartMonitor(a);
  StartMonitor(b);
  StartMonitor(typeOne);
  NotifyMonitors(L"C:\\f1", nullptr, MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  NotifyMonitors(L"C:\\f2", nullptr, MONITOR_EVENT_DOWNLOAD_DONE, nullptr, nullptr, 0);
  ASSERT_EQ(4u, g_Received.size());
  // Each monitor got its own fresh record although the previous callback
  // overwrote its copy.
  EXPECT_EQ(1u, g_Received[0].context);
  EXPECT_EQ(2u, g_Received[1].context);
  EXPECT_EQ(L"C:\\f1", WStrAt(g_Received[1].bytes, 8728, 260));
  EXPECT_EQ(2u, U32At(g_Received[1].bytes, 4));
  EXPECT_EQ(4u, U32At(g_Received[3].bytes, 4));

  g_Received.clear();
  StopMonitor(a);
  StopMonitor(b);
  NotifyMonitors(L"C:\\f3", nullptr, MONITOR_EVENT_FILE_WRITTEN, nullptr, nullptr, 0);
  EXPECT_TRUE(g_Received.empty());
  (void)never;
}

TEST_F(MonitorRegistry, FiltersAndUnknownHandles) {
  tag_MonitorItem* m = RegisterMonitor(2, 0, Capture);
  EXPECT_FALSE(SetMonitorFilter(m, 3, L"C:\\x"));
  EXPECT_FALSE(SetMonitorFilter(m, 0, L"C:\\x"));
  EXPECT_TRUE(SetMonitorFilter(m, 1, L"C:\\x"));
  EXPECT_TRUE(SetMonitorFilter(m, 2, std::wstring(400, L'y').c_str()));
  EXPECT_TRUE(SetMonitorFilter(m, 1, nullptr));
  auto* stranger = reinterpret_cast<tag_MonitorItem*>(0x1234);
  EXPECT_TRUE(SetMonitorFilter(stranger, 1, L"C:\\x"));
  EXPECT_TRUE(StartMonitor(stranger));
  EXPECT_TRUE(StopMonitor(nullptr));
  DeRegisterMonitor(stranger);
  DeRegisterMonitor(nullptr);
  EXPECT_EQ(1u, MonitorCount());
  DeRegisterMonitor(m);
  EXPECT_EQ(0u, MonitorCount());
}

TEST_F(MonitorRegistry, CallbacksAreSerialisedAcrossThreads) {
  static volatile LONG inside = 0, overlap = 0, calls = 0;
  auto slow = [](tag_MonitorEvent*, ULONG_PTR) {
    if (InterlockedIncrement(&inside) > 1) InterlockedExchange(&overlap, 1);
    Sleep(1);
    InterlockedIncrement(&calls);
    InterlockedDecrement(&inside);
  };
  StartMonitor(RegisterMonitor(2, 0, slow));
  auto worker = [](LPVOID) -> DWORD {
    for (int i = 0; i < 20; ++i) NotifyMonitors(L"C:\\f", nullptr, 2, nullptr, nullptr, 0);
    return 0;
  };
  HANDLE threads[4];
  for (HANDLE& t : threads) t = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  EXPECT_EQ(80, calls);
  EXPECT_EQ(0, overlap);
}

}  // namespace

namespace {

TEST(MonitorRegistryStartup, MonitorsRegisteredBeforeTheFirstInitializeAreDiscarded) {
  FreeAllMonitors();
  ASSERT_NE(nullptr, RegisterMonitor(2, 0, Capture));
  EXPECT_EQ(1u, Initialize());
  EXPECT_EQ(0u, MonitorCount());
  // Later registrations stay.
  tag_MonitorItem* m = RegisterMonitor(2, 0, Capture);
  EXPECT_EQ(1u, Initialize());
  EXPECT_EQ(1u, MonitorCount());
  DeRegisterMonitor(m);
}

}  // namespace
