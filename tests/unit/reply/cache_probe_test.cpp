/*
 * Feeds upstream replies in pieces through a cacheProbe and checks that the bytes come out
 * unchanged and that the host's pair of input and cached tokens ends up in the Meter it was given.
 */
#include "kevoproxy/reply/cache_probe.h"

#include <gtest/gtest.h>

namespace kevo::reply {
namespace {

TEST(CacheProbe, AnthropicAndResponsesFigures) {
  const struct {
    const char* name;
    bool anthropic;
    std::vector<std::string> chunks;
    // Total input, then its cached part. For Anthropic the parts are added up: 100 + 3000 + 50 =
    // 3150.
    std::pair<int64_t, int64_t> pair;
  } cases[] = {
      {"anthropic JSON: input leaves out the cache",
       true,
       {R"({"usage":{"input_tokens":100,"cache_read_input_tokens":3000,)",
        R"("cache_creation_input_tokens":50,"output_tokens":7}})"},
       {3150, 3000}},
      {"anthropic stream: usage in message_start, more in message_delta",
       true,
       {"event: message_start\ndata: "
        "{\"message\":{\"usage\":{\"input_tokens\":10,\"cache_read_input_",
        "tokens\":4000}}}\n\nevent: message_delta\ndata: {\"usage\":{\"output_tokens\":9}}\n\n"},
       {4010, 4000}},
      {"responses: input includes the cached part",
       false,
       {R"({"usage":{"input_tokens":5000,"input_tokens_details":{"cached_tokens":4500},)",
        R"("output_tokens":7}})"},
       {5000, 4500}},
      {"responses without cached tokens", false, {R"({"usage":{"input_tokens":5000}})"}, {5000, 0}},
      {"no usage at all", true, {"event: ping\ndata: {}\n\n"}, {7, 7}},
  };
  for (const auto& c : cases) {
    Meter tables;
    // Starting at (7, 7) lets the case without usage show that the probe leaves an earlier pair
    // alone instead of zeroing it.
    tables.setCacheUsage("h:1", 7, 7);
    cacheProbe probe("h:1", c.anthropic, &tables);
    std::string out, all;
    for (const std::string& chunk : c.chunks) {
      probe.write(chunk, out);
      all += chunk;
    }
    probe.finish(out);
    EXPECT_EQ(out, all) << c.name;  // passed on unchanged
    EXPECT_EQ(tables.getCacheUsage("h:1"), c.pair) << c.name;
  }
}

}  // namespace
}  // namespace kevo::reply
