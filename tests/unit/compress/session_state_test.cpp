// A summary session's state as the shared store keeps it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/compress/driver.h"

namespace kevo::compress {
namespace {

TEST(SessionStateText, ComesBackAsItWentAndRefusesOtherTexts) {
  sessionState st;
  st.sumText = "the summary: \"quoted\", line\nbreak, \u00e9";
  st.sumLen = 8;
  st.prefixHash = std::string(64, 'a');
  st.retryAt = TimePoint(std::chrono::milliseconds(1'800'000'000'123));
  st.pendingText = "made earlier";
  st.pendingLen = 12;
  st.pendingHash = std::string(64, 'b');
  st.running = true;  // the process's own: not carried
  const std::string text = sessionStateText(st);

  sessionState back;
  ASSERT_TRUE(readSessionState(text, back));
  EXPECT_EQ(back.sumText, st.sumText);
  EXPECT_EQ(back.sumLen, 8);
  EXPECT_EQ(back.prefixHash, st.prefixHash);
  EXPECT_EQ(back.retryAt, st.retryAt);
  EXPECT_EQ(back.pendingText, "made earlier");
  EXPECT_EQ(back.pendingLen, 12);
  EXPECT_EQ(back.pendingHash, st.pendingHash);
  EXPECT_FALSE(back.running);

  // A text that is not a session's leaves the state as it was.
  for (const std::string& bad :
       std::vector<std::string>{"", "{}", R"({"v":2})", text.substr(0, text.size() / 2)}) {
    sessionState untouched;
    untouched.sumText = "kept";
    EXPECT_FALSE(readSessionState(bad, untouched)) << bad;
    EXPECT_EQ(untouched.sumText, "kept");
  }
}

}  // namespace
}  // namespace kevo::compress
