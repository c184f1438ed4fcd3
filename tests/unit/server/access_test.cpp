#include "kevoproxy/server/access.h"

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/util/counters.h"

namespace kevo::srv {
namespace {

TEST(Authorized, Credentials) {
  const std::string token = "s3cret-T0ken";
  struct Case {
    const char* name;
    std::string authorization, apiKey;
    bool want;
  };
  const Case cases[] = {
      {"bearer exact", "Bearer " + token, "", true},
      {"bearer lower case", "bearer " + token, "", false},
      {"bearer two blanks", "Bearer  " + token, "", false},
      {"bearer plus one character", "Bearer " + token + "x", "", false},
      {"bearer missing last character", "Bearer " + token.substr(0, token.size() - 1), "", false},
      {"bearer one byte differs", "Bearer s3cret-T0kem", "", false},
      {"token alone in authorization", token, "", false},
      {"api key", "", token, true},
      {"api key with bearer prefix", "", "Bearer " + token, false},
      {"api key plus one character", "", token + "x", false},
      {"wrong authorization, right api key", "Bearer wrong", token, true},
      {"right authorization, wrong api key", "Bearer " + token, "wrong", true},
      {"nothing", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authorized(c.authorization, c.apiKey, token), c.want) << c.name;
}

// What goes upstream after the proxy's token proved access: every field that
// carried the token is gone, whatever its position or spelling; the rest stays
// in order.
TEST(DropProxyToken, RemovesOnlyTheFieldsThatCarryTheToken) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string token;
    Fields in, want;
  };
  const Case cases[] = {
      {"bearer token, provider key kept",
       "T",
       {{"Authorization", "Bearer T"}, {"X-Api-Key", "sk"}, {"Accept", "*/*"}},
       {{"X-Api-Key", "sk"}, {"Accept", "*/*"}}},
      {"X-Api-Key token in lower case, provider bearer kept",
       "T",
       {{"x-api-key", "T"}, {"Authorization", "Bearer sk"}},
       {{"Authorization", "Bearer sk"}}},
      {"own header always removed",
       "T",
       {{"X-KEVO-Token", "T"}, {"x-kevo-token", "other"}, {"Authorization", "Bearer sk"}},
       {{"Authorization", "Bearer sk"}}},
      {"token in a second Authorization field too",
       "T",
       {{"Authorization", "Bearer sk"}, {"Authorization", "Bearer T"}},
       {{"Authorization", "Bearer sk"}}},
      {"near misses stay",
       "T",
       {{"Authorization", "bearer T"}, {"Authorization", "Bearer TT"}, {"X-Api-Key", "t"}},
       {{"Authorization", "bearer T"}, {"Authorization", "Bearer TT"}, {"X-Api-Key", "t"}}},
      {"no token: only the own header goes",
       "",
       {{"X-KEVO-Token", "x"}, {"Authorization", "Bearer x"}, {"X-Api-Key", "y"}},
       {{"Authorization", "Bearer x"}, {"X-Api-Key", "y"}}},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields f;
    for (const auto& [k, v] : c.in) f.insert(k, v);
    dropProxyToken(f, c.token);
    Fields got;
    for (const auto& fld : f) got.emplace_back(fld.name_string(), fld.value());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Authorized, OwnHeaderIsAcceptedToo) {
  boost::beast::http::fields f;
  f.set("Authorization", "Bearer sk-provider");
  EXPECT_FALSE(authorized(f, "T"));
  f.set("X-KEVO-Token", "T");
  EXPECT_TRUE(authorized(f, "T"));
  f.set("X-KEVO-Token", "T2");
  EXPECT_FALSE(authorized(f, "T"));
}

TEST(RedactedUpstreams, MasksPasswordsOnly) {
  const UpstreamTable in = {
      {"pw", "https://alice:hunter2@api.example.com:8443/v1?x=1"},
      {"emptypw", "http://bob:@h:1"},
      {"user", "http://carol@h:1/v1"},
      {"plain", "http://127.0.0.1:8888"},
      {"empty", ""},
      {"unparsable", "http://[::1"},
      {"unparsable with password", "http://dave:pa ss@h:1/v1"},
  };
  const UpstreamTable copy = in;
  const UpstreamTable want = {
      {"pw", "https://alice:xxxxx@api.example.com:8443/v1?x=1"},
      {"emptypw", "http://bob:xxxxx@h:1"},
      {"user", "http://carol@h:1/v1"},
      {"plain", "http://127.0.0.1:8888"},
      {"empty", ""},
      {"unparsable", "http://[::1"},
      // Not a URL, yet its password must not reach a log or the health reply.
      {"unparsable with password", "http://dave:xxxxx@h:1/v1"},
  };
  EXPECT_EQ(redactedUpstreams(in), want);
  EXPECT_EQ(in, copy);
}

TEST(AuthToken, IsTheLiveToken) {
  Config c = DefaultConfig();
  c.authToken = "tok-1";
  Apply(c);
  EXPECT_EQ(AuthToken(), "tok-1");
  c.authToken.clear();
  Apply(c);
  EXPECT_EQ(AuthToken(), "");
}

TEST(HealthBody, FreshProcess) {
  testing::inFreshProcess([] {
    EXPECT_EQ(
        healthBody(),
        R"({"status":"ok","upstreams":{"default":"http://127.0.0.1:8888"},"bypassed_ups":[],)"
        R"("requests":0,"saved_est_tokens":0,"compressions":0,"zaft_filtered":0,"redacted":0,)"
        R"("total_tokens":0,"tokens_per_sec":0.0,"decode_tps":0.0,"decode_tps_by_upstream":{},)"
        R"("tokens":{"anthropic":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("chat":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("responses":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("total":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0}},)"
        R"("estimated_cost_saved":0.000})");
  });
}

TEST(HealthBody, AfterTraffic) {
  testing::inFreshProcess([] {
    Config c = DefaultConfig();
    c.upstreams = {{"default", "http://u:pw@127.0.0.1:8888"}, {"a<b", "http://h:1/?q=1&r=2"}};
    Apply(c);
    addLiveBypass("a<b");
    counters().requests += 3;
    counters().saved_est_tokens += 1200;
    reply::recordUsage(R"({"prompt_tokens":100,"completion_tokens":25})", "h:1");
    reply::recordUsage(
        R"({"input_tokens":10,"cache_read_input_tokens":30,"cache_creation_input_tokens":5,)"
        R"("output_tokens":7})",
        "h:2", reply::UsageFormat::anthropic);
    reply::recordDecode("h:1", 50, std::chrono::seconds(4));
    addEstimatedCostSaved(-12.5);  // a cut that has not paid back yet
    EXPECT_EQ(
        healthBody(),
        R"({"status":"ok","upstreams":{"a\u003cb":"http://h:1/?q=1\u0026r=2",)"
        R"("default":"http://u:xxxxx@127.0.0.1:8888"},"bypassed_ups":["a\u003cb"],)"
        R"("requests":3,"saved_est_tokens":1200,"compressions":0,"zaft_filtered":0,"redacted":0,)"
        R"("total_tokens":177,"tokens_per_sec":177.0,"decode_tps":12.5,)"
        R"J("decode_tps_by_upstream":{"(all)":12.5,"h:1":12.5},)J"
        R"("tokens":{"anthropic":{"cache_write":5,"cached":30,"input":45,"output":7,"reasoning":0},)"
        R"("chat":{"cache_write":0,"cached":0,"input":100,"output":25,"reasoning":0},)"
        R"("responses":{"cache_write":0,"cached":0,"input":0,"output":0,"reasoning":0},)"
        R"("total":{"cache_write":5,"cached":30,"input":145,"output":32,"reasoning":0}},)"
        R"("estimated_cost_saved":-12.500})");
  });
}

}  // namespace
}  // namespace kevo::srv
