/*
 * Checks two hashes over a conversation: a full SHA-256 of its messages up to an index, and a
 * short fingerprint of the first two messages after the system prompt. Expected values are
 * computed here with OpenSSL from compact JSON written out by hand, so the code under test does
 * not supply its own answers. A change in the compact form, in what is skipped or in what counts
 * for a tool result therefore shows as a different hash.
 */
#include "kevoproxy/transform/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kevoproxy/json/parse.h"

namespace kevo::transform {
namespace {

std::string sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // Two hex digits and the terminating zero that snprintf writes.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

json::Array msgs(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->isArray()) << text;
  // The failed expectation does not end the test, so a text that does not parse goes on as an
  // empty list.
  return v ? v->arr() : json::Array{};
}

constexpr const char* kSys = R"({"role":"system","content":"be brief"})";
// Members out of sorted order and characters that get escaped: hashing the text as received would
// give another value than hashing its compact form.
constexpr const char* kA = R"({"role":"user","content":"fix <the> & bug"})";
constexpr const char* kB = R"({"role":"assistant","content":"ok","n":1.50})";
// kA and kB as the compact writer gives them: keys sorted, <>& escaped, numbers verbatim.
constexpr const char* kACompact = R"({"content":"fix \u003cthe\u003e \u0026 bug","role":"user"})";
constexpr const char* kBCompact = R"({"content":"ok","n":1.50,"role":"assistant"})";

std::string list(std::initializer_list<std::string_view> items) {
  std::string s = "[";
  for (auto it : items) {
    // Only the opening bracket is there before the first item, so the comma is left out just once.
    if (s.size() > 1) s += ',';
    s += it;
  }
  return s + "]";
}

TEST(Fingerprint, CoversTheFirstTwoMessagesAfterTheSystemPrompt) {
  // The two compact texts are joined with nothing between them, and the first 12 of the 64 hex
  // digits are kept.
  const std::string want = sha256Hex(std::string(kACompact) + kBCompact).substr(0, 12);
  const auto base = msgs(list({kSys, kA, kB, R"({"role":"user","content":"more"})"}));
  EXPECT_EQ(fingerprint(base), want);
  EXPECT_EQ(fingerprint(msgs(list({kA, kB}))), want);  // system prompt does not count
  // All leading system messages are skipped, and messages after the first two have no effect.
  EXPECT_EQ(fingerprint(msgs(list({R"({"role":"system","content":"other"})", kSys, kA, kB,
                                   R"({"role":"user","content":"x"})", kB}))),
            want);
  // Editing either of the two changes it.
  EXPECT_NE(fingerprint(msgs(list({kSys, R"({"role":"user","content":"fix bug"})", kB}))), want);
  EXPECT_NE(fingerprint(msgs(list({kSys, kA, R"({"role":"assistant","content":"no"})"}))), want);
  // Only one message after the system prompt: that one alone.
  EXPECT_EQ(fingerprint(msgs(list({kSys, kA}))), sha256Hex(kACompact).substr(0, 12));
}

TEST(Fingerprint, EdgeLists) {
  const std::string empty = sha256Hex("").substr(0, 12);
  // The known start of the SHA-256 of no bytes, which also checks the helper itself.
  EXPECT_EQ(empty, "e3b0c44298fc");
  EXPECT_EQ(fingerprint({}), empty);
  EXPECT_EQ(fingerprint(msgs(list({kSys, kSys}))), empty);
  // Values that are not objects hash as null and end the system prefix.
  EXPECT_EQ(fingerprint(msgs(list({kSys, "5", kA}))),
            sha256Hex(std::string("null") + kACompact).substr(0, 12));
}

// Content and name may differ without changing the hash; a call id that is missing or not a string
// counts as an empty one.
TEST(HashPrefix, ToolResultsCountByCallIdOnly) {
  const auto a = msgs(R"([{"role":"tool","tool_call_id":"c1","content":"long output"}])");
  const auto b = msgs(R"([{"role":"tool","tool_call_id":"c1","content":"other","name":"x"}])");
  EXPECT_EQ(hashPrefix(a, 1), hashPrefix(b, 1));
  EXPECT_EQ(hashPrefix(a, 1), sha256Hex(R"({"role":"tool","tool_call_id":"c1"})"));
  const std::string noId = sha256Hex(R"({"role":"tool","tool_call_id":""})");
  EXPECT_EQ(hashPrefix(msgs(R"([{"role":"tool","content":"x"}])"), 1), noId);
  EXPECT_EQ(hashPrefix(msgs(R"([{"role":"tool","tool_call_id":7}])"), 1), noId);
}

TEST(HashPrefix, EndIndex) {
  // The end index counts from the start of the list, system messages included: with two of them,
  // end 3 covers kA alone and end 4 covers kA and kB. An end past the list means the whole list.
  const auto m = msgs(list({kSys, kSys, kA, kB}));
  EXPECT_EQ(hashPrefix(m, 1), sha256Hex(""));  // inside the system prefix: nothing hashed
  EXPECT_EQ(hashPrefix(m, 3), sha256Hex(kACompact));
  EXPECT_EQ(hashPrefix(m, 4), sha256Hex(std::string(kACompact) + kBCompact));
  EXPECT_EQ(hashPrefix(m, 99), hashPrefix(m, 4));
  EXPECT_EQ(hashPrefix(m, 4).size(), 64u);
}

}  // namespace
}  // namespace kevo::transform
