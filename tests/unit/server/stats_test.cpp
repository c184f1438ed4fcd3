/*
 * Checks the statistics snapshot through its exact JSON text, key order included, and the number
 * format of jsonFloat. Both snapshot tests run in a fresh process because the counters, token
 * tallies and bypass state are process-wide, and exact totals would otherwise depend on the tests
 * run before. The first looks at an untouched process; the second feeds the sources known amounts
 * and then takes one snapshot of them.
 */
#include "kevoproxy/server/stats.h"

#include <cmath>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/util/counters.h"

namespace kevo::srv {
namespace {

TEST(Stats, FreshProcess) {
  testing::inFreshProcess([] {
    Stats s = statsSnapshot(true, "0.0.0.0:5100");
    // With no live bypass the optional is empty, which prints as null and not as an empty list.
    EXPECT_FALSE(s.BypassedUps.has_value());
    EXPECT_EQ(
        toJSON(s),
        R"({"running":true,"addr":"0.0.0.0:5100","bypass":false,"bypassed_ups":null,)"
        R"("upstreams":{"default":"http://127.0.0.1:8888"},"requests":0,"saved_est_tokens":0,)"
        R"("compressions":0,"zaft_filtered":0,"redacted":0,"cache_hits":0,"total_tokens":0,)"
        R"("prompt_tokens":0,"cached_tokens":0,"tokens_per_sec":0,"decode_tps":0,)"
        R"("tokens":{"anthropic":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("chat":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("responses":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0}},)"
        R"("cost_saved":0})");
  });
}

TEST(Stats, SnapshotGathersEverySource) {
  testing::inFreshProcess([] {
    Config c = DefaultConfig();
    c.upstreams = {{"default", "http://u:pw@127.0.0.1:8888"}};
    Apply(c);
    SetBypass(true);
    addLiveBypass("b");
    Counters& n = counters();
    // Hands the counters 1 to 6 in list order, so a JSON field that reads its neighbour's counter
    // shows a wrong number.
    int64_t v = 1;
    for (auto* counter : {&n.requests, &n.saved_est_tokens, &n.compressions, &n.zaft_filtered,
                          &n.redacted, &n.cache_hits})
      counter->fetch_add(v++);
    // The two replies add 30 + 20 and 9 + 4 tokens, hence total_tokens 63 and prompt_tokens 39.
    // Cached and reasoning tokens are part of those figures and are not added again. Without a
    // format argument the usage lands under "chat".
    reply::recordUsage(R"({"prompt_tokens":30,"completion_tokens":20,"cached_tokens":10})", "h");
    reply::recordUsage(R"({"input_tokens":9,"output_tokens":4,"output_tokens_details":)"
                       R"({"reasoning_tokens":3}})",
                       "h", reply::UsageFormat::responses);
    // 40 tokens in 2 seconds make the decode_tps of 20.
    reply::recordDecode("h", 40, std::chrono::seconds(2));
    addEstimatedCostSaved(1.5);

    Stats s = statsSnapshot(false, "");
    EXPECT_EQ(
        toJSON(s),
        R"({"running":false,"addr":"","bypass":true,"bypassed_ups":["b"],)"
        R"("upstreams":{"default":"http://u:pw@127.0.0.1:8888"},"requests":1,)"
        R"("saved_est_tokens":2,"compressions":3,"zaft_filtered":4,"redacted":5,)"
        R"("cache_hits":6,"total_tokens":63,"prompt_tokens":39,"cached_tokens":10,)"
        R"("tokens_per_sec":63,"decode_tps":20,)"
        R"("tokens":{"anthropic":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("chat":{"cache_write":0,"cached":10,"input":30,"output":20,"reasoning":0},)"
        R"("responses":{"cache_write":0,"cached":0,"input":9,"output":4,"reasoning":3}},)"
        R"("cost_saved":1.5})");
  });
}

TEST(JsonFloat, ShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponents: 1e20 and 1e-6 are written out, 1e21 and
  // 1.5e-7 are not. JSON has no NaN, so it prints as 0.
  const Case cases[] = {
      {0, "0"},
      {12.5, "12.5"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {-2.25, "-2.25"},
      {NAN, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonFloat(c.v), c.want) << c.v;
}

}  // namespace
}  // namespace kevo::srv
