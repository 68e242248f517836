// The sender's outbox while the suite's window takes no messages: it stays
// within its bounds by dropping the oldest, and what it kept is sent, in
// order, once the window takes messages again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/capture.h"

namespace {

// One message: its number as "toolid", padded to about `size` bytes.
std::string Numbered(uint32_t number, size_t size) {
  PropertyList list;
  AddPropertyU32(list, "toolid", number);
  AddPropertyWStr(list, "filepath", L"C:\\d\\f.zip");
  const std::wstring pad(size / sizeof(wchar_t), L'p');
  AddPropertyWStr(list, "downloadurl", pad.c_str());
  return BuildTaggedMessage("GFSD", list);
}

TEST(SuiteOutbox, PastItsBoundsTheOldestGoFirst) {
  struct Case {
    const char* what;
    uint32_t queued;
    size_t size;
    size_t kept;  // what fits under the bound that applies
  };
  const Case cases[] = {
      {"past the message count", kOutboxMaxMessages + 500, 16, kOutboxMaxMessages},
      {"past the bytes", 7, 1000000, 4},
  };
  testutil::SuiteWindowCapture window;  // on this thread, which pumps only when told
  ASSERT_TRUE(window.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.Clear();
    for (uint32_t i = 0; i < c.queued; ++i) {
      const std::string m = Numbered(i, c.size);
      ASSERT_TRUE(QueueSuiteMessage(m.data(), static_cast<DWORD>(m.size()), 0x4d47534d, kSuiteWindowClass));
      ASSERT_LE(QueuedSuiteMessages(), c.kept);
    }
    EXPECT_EQ(c.kept, QueuedSuiteMessages());
    // The window takes messages again: what was kept arrives, oldest first.
    ASSERT_TRUE(window.PumpFor(c.kept, 60000));
    const std::vector<testutil::SuiteReport> got = window.Reports();
    ASSERT_EQ(c.kept, got.size());
    ASSERT_GT(got.size(), 1u);
    // The newest are kept; only the message the sender had in hand when
    // the window stopped (the oldest then) may be kept before them.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(c.queued - c.kept + i, got[i].ToolId) << i;
    EXPECT_LT(got[0].ToolId, got[1].ToolId);
  }
}

}  // namespace
