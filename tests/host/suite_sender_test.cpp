// The sender's outbox while the suite's window takes no messages: it stays
// within its bounds by dropping the oldest, and what it kept is sent, in
// order, once the window takes messages again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files/capture.h"

namespace {

// One message: its number as "toolid" and `pads` items of 60,000 bytes.
std::string Numbered(uint32_t number, int pads) {
  tag_PropertyList list;
  AddPropertyU32(list, "toolid", number);
  AddPropertyWStr(list, "filepath", L"C:\\d\\f.zip");
  const std::wstring pad(29999, L'p');
  for (int i = 0; i < pads; ++i) AddPropertyWStr(list, ("pad" + std::to_string(i)).c_str(), pad.c_str());
  return BuildTaggedMessage("GFSD", list);
}

TEST(SuiteOutbox, PastItsBoundsTheOldestGoFirst) {
  struct Case {
    const char* what;
    uint32_t queued;
    int pads;
  };
  const Case cases[] = {
      {"past the message count", kOutboxMaxMessages + 500, 0},
      {"past the bytes", 7, 16},  // about 0.96 MB each: 4 fit
  };
  testutil::SuiteWindowCapture window;  // on this thread, which pumps only when told
  ASSERT_TRUE(window.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window.Clear();
    const size_t kept = std::min(kOutboxMaxMessages, kOutboxMaxBytes / Numbered(0, c.pads).size());
    ASSERT_LT(kept, c.queued);
    for (uint32_t i = 0; i < c.queued; ++i) {
      const std::string m = Numbered(i, c.pads);
      ASSERT_TRUE(QueueSuiteMessage(m.data(), static_cast<DWORD>(m.size()), 0x4d47534d, kSuiteWindowClass));
      ASSERT_LE(QueuedSuiteMessages(), kept);
    }
    EXPECT_EQ(kept, QueuedSuiteMessages());
    // The window takes messages again: what was kept arrives, oldest first.
    std::vector<testutil::SuiteReport> got;
    for (const DWORD start = GetTickCount(); got.size() < kept && GetTickCount() - start < 60000;)
      got = window.Reports();
    ASSERT_EQ(kept, got.size());
    ASSERT_GT(got.size(), 1u);
    // The newest are kept; only the message the sender had in hand when
    // the window stopped (the oldest then) may be kept before them.
    for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(c.queued - kept + i, got[i].ToolId) << i;
    EXPECT_LT(got[0].ToolId, got[1].ToolId);
  }
}

}  // namespace
