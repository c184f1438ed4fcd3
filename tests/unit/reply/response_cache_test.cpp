/*
 * Checks the store of finished replies, its keys, and the flights that let identical requests
 * share one upstream call. The first flightBegin for a key leads and later ones get the same
 * flight; flightEnd hands the body, or null, to the callbacks waiting on it. In a reply chain,
 * captureWriter does this for the leader, and it must end the flight even when the reply fails, or
 * followers would keep waiting. Time comes from a clock the tests move by hand, so lifetimes are
 * exact.
 */
#include "kevoproxy/reply/response_cache.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevoproxy/reply/chain.h"

namespace kevo::reply {
namespace {

using namespace std::chrono_literals;

Body body(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// Tables on a clock the test moves.
struct Tables {
  CacheTime t = CacheTime{} + 1h;
  ResponseCache cache;
  // The clock reads `t` through `this` at each call, so a test ages entries by adding to `t`. A
  // copied Tables would still read the old object's time. `t` is declared before the cache and so
  // is set before the cache is built.
  explicit Tables(size_t bound = kCacheByteBound) : cache([this] { return t; }, bound) {}
};

TEST(ResponseCache, EntriesLiveTenMinutesAndStaleOnesAreDeletedOnLookup) {
  Tables tb;
  tb.cache.put("k", body("reply"));
  // At exactly 600 s the entry still lives; one second later it doesn't.
  tb.t += 600s;
  ASSERT_TRUE(tb.cache.get("k"));
  EXPECT_EQ(*tb.cache.get("k"), "reply");
  tb.t += 1s;
  EXPECT_FALSE(tb.cache.get("k"));
  EXPECT_EQ(tb.cache.stats().entries, 0u);
  EXPECT_EQ(tb.cache.stats().bytes, 0u);
  EXPECT_FALSE(tb.cache.get("other"));
}

TEST(ResponseCache, PutReplacesAndRestartsTheKeysLifetime) {
  Tables tb;
  tb.cache.put("k", body("old"));
  tb.t += 500s;
  tb.cache.put("k", body("new!"));
  // Now 1000 s after the first put but only 500 s after the second. The size counts the key and
  // the new body, 1 + 4, with nothing left of "old".
  tb.t += 500s;
  ASSERT_TRUE(tb.cache.get("k"));
  EXPECT_EQ(*tb.cache.get("k"), "new!");
  EXPECT_EQ(tb.cache.stats().bytes, 1 + 4u);
}

TEST(ResponseCache, BodiesUpToOneMebibyteAreStored) {
  Tables tb;
  tb.cache.put("exact", body(std::string(kMaxCachedBody, 'x')));
  tb.cache.put("over", body(std::string(kMaxCachedBody + 1, 'x')));
  EXPECT_TRUE(tb.cache.get("exact"));
  EXPECT_FALSE(tb.cache.get("over"));
}

TEST(ResponseCache, TheTableIsEmptiedWhenItPassesFiveHundredTwelveEntries) {
  Tables tb;
  // The limit is tested against what the table holds before a put. The 513th finds 512 entries and
  // is added; the 514th finds 513, so the table is emptied first and only the new entry remains.
  for (int i = 0; i < 513; ++i) tb.cache.put(std::to_string(i) + "k", body("b"));
  EXPECT_EQ(tb.cache.stats().entries, 513u);
  tb.cache.put("513k", body("b"));
  EXPECT_EQ(tb.cache.stats().entries, 1u);
  EXPECT_TRUE(tb.cache.get("513k"));
  EXPECT_FALSE(tb.cache.get("0k"));
}

TEST(ResponseCache, TheByteBoundSendsTheOldestEntriesOut) {
  // Each entry is a 1-byte key and a 39-byte body. Rewriting "a" makes "b" the oldest, so adding
  // "c" drops "b" and brings 120 bytes down to 80.
  Tables tb(100);                                 // keys and bodies together
  tb.cache.put("a", body(std::string(39, 'a')));  // 40 bytes
  tb.t += 1s;
  tb.cache.put("b", body(std::string(39, 'b')));
  tb.t += 1s;
  tb.cache.put("a", body(std::string(39, 'A')));  // refreshed: now the youngest
  tb.t += 1s;
  tb.cache.put("c", body(std::string(39, 'c')));  // 120 > 100: "b" leaves
  EXPECT_FALSE(tb.cache.get("b"));
  EXPECT_TRUE(tb.cache.get("a"));
  EXPECT_TRUE(tb.cache.get("c"));
  EXPECT_EQ(tb.cache.stats().bytes, 80u);
  tb.cache.put("huge", body(std::string(200, 'h')));  // never fits: stored nowhere
  EXPECT_FALSE(tb.cache.get("huge"));
  EXPECT_LE(tb.cache.stats().bytes, 100u);
}

TEST(CacheKey, EveryPartThatCanChangeTheAnswerMakesAnotherKey) {
  using H = std::vector<HeaderField>;
  const H auth{{"Authorization", "Bearer a"}};
  const std::string base = cacheKey("default", "h:1/v1/chat", auth, "{}");
  EXPECT_EQ(base, cacheKey("default", "h:1/v1/chat", auth, "{}"));
  // Each variant differs from the base in credentials, scope, host, path, query or body. The body
  // counts as bytes, not as JSON: `{ }` means the same as `{}` but makes another key.
  const std::string others[] = {
      cacheKey("default", "h:1/v1/chat", H{{"Authorization", "Bearer b"}}, "{}"),
      cacheKey("default", "h:1/v1/chat", H{{"X-Api-Key", "Bearer a"}}, "{}"),  // same text
      cacheKey("default", "h:1/v1/chat", H{{"Authorization", "Bearer a"}, {"Cookie", "s=1"}}, "{}"),
      cacheKey("other", "h:1/v1/chat", auth, "{}"),
      cacheKey("default", "h:2/v1/chat", auth, "{}"),
      cacheKey("default", "h:1/v2/chat", auth, "{}"),
      cacheKey("default", "h:1/v1/chat?api-version=2", auth, "{}"),
      cacheKey("default", "h:1/v1/chat", auth, "{ }"),
  };
  for (const auto& k : others) EXPECT_NE(k, base);
  // Secrets appear only hashed.
  EXPECT_EQ(base.find("Bearer"), std::string::npos);
  // The length is given because the literal holds NUL bytes and would otherwise end at the first:
  // 7 + 1 + 11 + 1 = 20. The separators keep neighbouring parts from running together.
  EXPECT_EQ(base.substr(0, 20), std::string("default\0h:1/v1/chat\0", 20));
  EXPECT_EQ(base.size(), 20 + 64 + 1 + 64u);
}

TEST(CacheKey, HeadersThatCannotChangeTheAnswerAndHeaderOrderLeaveTheKeyAlone) {
  using H = std::vector<HeaderField>;
  const H plain{{"Authorization", "Bearer a"}, {"Content-Type", "application/json"}};
  const std::string base = cacheKey("d", "h/v1", plain, "{}");
  // Besides the added headers, the two that count come in reverse order and with their names in
  // another case.
  const H noisy{{"content-type", "application/json"}, {"User-Agent", "sdk/2"},
                {"X-Stainless-Retry-Count", "1"},     {"traceparent", "00-ab-cd-01"},
                {"X-Forwarded-For", "10.0.0.9"},      {"Content-Length", "2"},
                {"Accept-Encoding", "gzip"},          {"AUTHORIZATION", "Bearer a"}};
  EXPECT_EQ(cacheKey("d", "h/v1", noisy, "{}"), base);
  // A header name's case is not its value's.
  EXPECT_NE(cacheKey("d", "h/v1", H{{"Authorization", "bearer a"}}, "{}"),
            cacheKey("d", "h/v1", H{{"Authorization", "Bearer a"}}, "{}"));
}

TEST(IsStreaming, AnyStreamTrueMatchAnywhere) {
  struct Case {
    const char* body;
    bool streaming;
  } cases[] = {
      {R"({"stream":true})", true},
      {R"({"stream" :  true,"model":"m"})", true},
      {"{\"stream\":\n\ttrue}", true},
      {R"({"messages":[{"content":"say \"stream\": true please"}]})", false},  // escaped quotes
      {R"({"messages":[{"content":"x","name":"stream"}],"a":{"stream":true}})", true},
      {R"({"stream":false})", false},
      {R"({"Stream":true})", false},
      {R"({"stream":"true"})", false},
      {"{}", false},
  };
  // The flag counts at any depth, as in the nested object "a". The name's case matters, and the
  // value must be a bare true, not a string.
  for (const auto& c : cases) EXPECT_EQ(isStreaming(c.body), c.streaming) << c.body;
}

TEST(Flights, TheFirstLeadsOthersFollowAndAllAreWokenOnceWithTheBody) {
  Tables tb;
  auto [f, lead] = tb.cache.flightBegin("k");
  EXPECT_TRUE(lead);
  auto [g, lead2] = tb.cache.flightBegin("k");
  EXPECT_FALSE(lead2);
  EXPECT_EQ(f, g);
  int woken = 0;
  f->onDone([&] { ++woken; });
  f->onDone([&] { ++woken; });
  // Counts registered callbacks; the leader itself isn't among them.
  EXPECT_EQ(tb.cache.stats().waiting, 2u);
  tb.cache.flightEnd("k", f, body("answer"));
  // The second end neither wakes the callbacks again nor replaces "answer".
  tb.cache.flightEnd("k", f, body("again"));  // ends once
  EXPECT_EQ(woken, 2);
  ASSERT_TRUE(f->body());
  EXPECT_EQ(*f->body(), "answer");
  // Late registration runs at once.
  f->onDone([&] { ++woken; });
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(tb.cache.stats().flights, 0u);
  // The next request leads a flight of its own.
  EXPECT_TRUE(tb.cache.flightBegin("k").second);
}

TEST(Flights, AnEndedFlightDoesNotUnregisterItsSuccessor) {
  Tables tb;
  auto first = tb.cache.flightBegin("k").first;
  tb.cache.flightEnd("k", first, nullptr);
  auto second = tb.cache.flightBegin("k").first;
  // Ends the first flight again while the second holds the key. Removal has to compare the flight
  // and not just the key, or the next request would lead a third flight beside the second.
  tb.cache.flightEnd("k", first, nullptr);
  EXPECT_FALSE(tb.cache.flightBegin("k").second);  // still the second's
  tb.cache.flightEnd("k", second, nullptr);
}

// A leader's reply through a chain with its capture filter: what got stored,
// and what its followers were handed.
struct Led {
  Body stored;
  bool released = false;
  Body shared;
  std::string client;
};

enum class End { finish, cut, dropped };

// The callback is registered before the reply starts, so it records what a waiting follower gets.
// The inner block destroys the chain, and with it the filter pointing into `tb.cache`, before the
// cache is asked what was stored.
Led lead(int status, std::vector<std::string> chunks, End end) {
  Tables tb;
  auto [f, isLeader] = tb.cache.flightBegin("k");
  Led led;
  f->onDone([&] {
    led.released = true;
    led.shared = f->body();
  });
  {
    ReplyChain chain;
    chain.wrap(std::make_unique<captureWriter>("k", f, &tb.cache), FinishRank::capture);
    ReplyHead head;
    head.status = status;
    chain.writeHeader(head);
    for (const auto& c : chunks) led.client.append(chain.write(c));
    if (end == End::finish) led.client.append(chain.finish());
    if (end == End::cut) chain.cut();
    // dropped: the chain's destructor ends it
  }
  led.stored = tb.cache.get("k");
  return led;
}

TEST(CaptureWriter, OnlyACompleteNonEmpty200IsStoredAndShared) {
  struct Case {
    const char* what;
    int status;
    std::vector<std::string> chunks;
    End end;
    bool shared;
  } cases[] = {
      {"complete 200", 200, {"{\"a\":", "1}"}, End::finish, true},
      {"error status", 500, {"{\"error\":{}}"}, End::finish, false},
      {"empty 200", 200, {}, End::finish, false},
      {"cut mid-reply", 200, {"{\"a\":"}, End::cut, false},
      {"abandoned without finishing", 200, {"{\"a\":1}"}, End::dropped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Led led = lead(c.status, c.chunks, c.end);
    std::string all;
    for (const auto& ch : c.chunks) all += ch;
    EXPECT_EQ(led.client, all);  // the client sees every byte either way
    EXPECT_TRUE(led.released);
    EXPECT_EQ(bool(led.shared), c.shared);
    EXPECT_EQ(bool(led.stored), c.shared);
    if (c.shared) {
      EXPECT_EQ(*led.shared, all);
      EXPECT_EQ(*led.stored, all);
    }
  }
}

TEST(CaptureWriter, ALeaderDestroyedBeforeItsChainStartedStillReleasesFollowers) {
  Tables tb;
  auto f = tb.cache.flightBegin("k").first;
  bool released = false;
  f->onDone([&] { released = true; });
  { captureWriter w("k", f, &tb.cache); }
  // The writer saw neither header nor finish here, so its destructor alone has to end the flight.
  EXPECT_TRUE(released);
  EXPECT_EQ(tb.cache.stats().flights, 0u);
}

}  // namespace
}  // namespace kevo::reply
