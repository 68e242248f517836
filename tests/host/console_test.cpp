#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "console_format.h"
#include "host/property_list.h"

using namespace testsupport;

namespace {

TEST(ConsoleFormat, DecodesItemsAndFallsBackToHex) {
  tag_PropertyList list;
  AddPropertyWStr(list, "filepath", L"C:\\a \"q\"\x4e2d.txt");
  AddPropertyAStr(list, "_type_", "t\x01\xff");
  AddPropertyU64(list, "_obj_64", 18446744073709551615ull);
  AddProperty(list, "odd", PT_UINT32, "\x01\x02", 2);  // wrong size for its type
  std::string msg = BuildTaggedMessage("IUGM", list);
  std::string line = FormatCopyData(L"QVornWarderClass", 0x4D47534D, msg.data(), msg.size());
  EXPECT_NE(std::string::npos, line.find("\"tag\":\"IUGM\"")) << line;
  EXPECT_NE(std::string::npos, line.find("\"value\":\"C:\\\\a \\\"q\\\"\xe4\xb8\xad.txt\"")) << line;
  EXPECT_NE(std::string::npos, line.find("\"value\":\"t\\u0001\\u00ff\"")) << line;
  EXPECT_NE(std::string::npos, line.find("\"value\":18446744073709551615")) << line;
  EXPECT_NE(std::string::npos, line.find("{\"key\":\"odd\",\"type\":7,\"value\":\"0102\"}")) << line;

  std::string raw = FormatCopyData(L"QVornWarderClass", 0x12, "\x00\x01\x02", 3);
  EXPECT_NE(std::string::npos, raw.find("\"raw\":\"000102\"")) << raw;
  EXPECT_NE(std::string::npos, FormatCopyData(L"C", 0, nullptr, 100).find("\"size\":0,\"raw\":\"\""));
}

// The tray role prints from its own threads while the window prints what it
// receives: each line comes out whole, never merged with another.
TEST(ConsoleFormat, ConcurrentLinesComeOutWhole) {
  FILE* out = tmpfile();
  ASSERT_NE(nullptr, out);
  const int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([out, t] {
      std::string line = "{\"tray\":\"answered\",\"obj\":" + std::to_string(t) + "}";
      for (int i = 0; i < kLines; ++i) ConsoleWriteLine(out, line);
    });
  for (std::thread& thread : threads) thread.join();
  rewind(out);
  std::vector<int> seen(kThreads, 0);
  char buf[256];
  int bad = 0;
  while (fgets(buf, sizeof buf, out)) {
    int obj = -1;
    char end = 0;
    if (sscanf(buf, "{\"tray\":\"answered\",\"obj\":%d}%c", &obj, &end) == 2 && end == '\n' && obj >= 0 &&
        obj < kThreads)
      ++seen[obj];
    else if (++bad <= 3)
      ADD_FAILURE() << "merged or cut line: " << buf;
  }
  fclose(out);
  EXPECT_EQ(0, bad);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, seen[t]) << t;
}

// The stand-in survives whatever another process sends it.
TEST(ConsoleProcess, SurvivesMalformedAndRandomPayloads) {
  TempDir dir(L"fuzz");
  const int kMessages = 200;
  SuiteConsole console;
  ASSERT_TRUE(console.Start(dir, kMessages + 1));
  HWND window = FindWindowW(L"QVornWarderClass", nullptr);
  ASSERT_NE(nullptr, window);

  std::mt19937 rng(99);
  tag_PropertyList valid;
  AddPropertyWStr(valid, "k", L"v");
  std::string base = BuildTaggedMessage("GFSD", valid);
  for (int i = 0; i < kMessages; ++i) {
    std::string payload;
    if (i % 3 == 0) {
      payload = base.substr(0, rng() % base.size());  // cut
    } else if (i % 3 == 1) {
      payload = base;
      payload[4 + rng() % (payload.size() - 4)] = static_cast<char>(rng());  // one byte changed
    } else {
      payload.resize(rng() % 300);
      for (char& c : payload) c = static_cast<char>(rng());
    }
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(rng()), static_cast<DWORD>(payload.size()),
                       payload.empty() ? nullptr : &payload[0]};
    DWORD_PTR result = 0;
    ASSERT_NE(0, SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000,
                                     &result))
        << i;
  }
  COPYDATASTRUCT last{0x4D47534D, static_cast<DWORD>(base.size()), &base[0]};
  SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&last), SMTO_NORMAL, 5000, nullptr);
  ASSERT_EQ(0, console.Wait());
  std::vector<std::string> lines = console.Lines();
  ASSERT_EQ(static_cast<size_t>(kMessages + 1), lines.size());
  for (const std::string& line : lines) {
    EXPECT_EQ('{', line.front());
    EXPECT_EQ('}', line.back());
  }
  EXPECT_NE(std::string::npos, lines.back().find("{\"key\":\"k\",\"type\":102,\"value\":\"v\"}"));
}

}  // namespace
