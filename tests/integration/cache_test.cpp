// The response cache and request coalescing through the real Server in front of
// tools/mock-upstream: hits and misses, credentials, streaming and error
// replies, expiry, followers of a request in flight; then a sweep that fails
// every I/O step of relayed and replayed replies in turn and checks that every
// reply filter finishes exactly once and nothing is left behind.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "kevoproxy/config/config.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/reply/chain.h"
#include "kevoproxy/reply/response_cache.h"
#include "kevoproxy/server/fault.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/util/counters.h"

namespace kevo::itest {

using srv::Server;
using srv::ServerOptions;
using srv::Stats;
namespace {

using namespace std::chrono_literals;

std::string chatBody(const std::string& text, bool stream = false) {
  std::string b = R"({"model":"m","messages":[{"role":"user","content":")" + text + "\"}]";
  if (stream) b += R"(,"stream":true)";
  return b + "}";
}

// A conversation long enough to be summarized on its first request (with the
// settings below), so that its reply carries the compression notice.
std::string longChat(const std::string& tag, bool stream = false) {
  std::string m = R"([{"role":"system","content":"be brief"})";
  for (int i = 0; i < 4; ++i) {
    m += R"(,{"role":"user","content":")" + tag + " question " + std::to_string(i) +
         std::string(200, 'q') + "\"}";
    m += R"(,{"role":"assistant","content":"answer )" + std::to_string(i) + std::string(200, 'a') +
         "\"}";
  }
  m += R"(,{"role":"user","content":"go on"}])";
  std::string b = R"({"model":"mock-model","messages":)" + m;
  if (stream) b += R"(,"stream":true)";
  return b + "}";
}

Request chat(const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return {.method = "POST", .target = "/v1/chat/completions", .headers = headers, .body = body};
}

// One mock upstream and one Server for this file, the cache switched on.
struct CacheWorld {
  Mock mock;
  Server server{ServerOptions{.threads = 2, .listenPort = 0}};

  void apply(bool cacheOn) {
    Config c = DefaultConfig();
    c.host = "127.0.0.1";
    c.upstreams = {{"default", "http://127.0.0.1:" + std::to_string(mock.port())}};
    c.responseCache = cacheOn;
    // Long conversations are summarized at once (short ones never are).
    c.compressThreshold = 200;
    c.compressEvery = 4;
    c.keepRecent = 2;
    c.pruneArchive = false;
    Apply(c);
  }
  int64_t chatRequests() { return mock.stats()["chat_requests"]; }
  int64_t gated() { return mock.stats()["gated"]; }
  void openGate(const std::string& name) {
    call(mock.port(), {.method = "POST", .target = "/_mock/gate?open=" + name});
  }
};

CacheWorld* cw = nullptr;

class CacheProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    cw = new CacheWorld();
    cw->apply(true);
    ASSERT_EQ(cw->server.Start(), "");
  }
  static void TearDownTestSuite() {
    delete cw;
    cw = nullptr;
  }
  void SetUp() override {
    cw->apply(true);
    reply::responseCache().clear();
  }
  void TearDown() override { reply::responseCache().setClock({}); }
  uint16_t port() { return cw->server.BoundPort(); }
};

std::string hitOf(const Reply& r) {
  return r.header("X-KEVO-Cache").value_or("");
}

TEST_F(CacheProxy, ARepeatedRequestIsAHitThatNeverReachesTheUpstream) {
  const Request req = chat(chatBody("repeat me"));
  const int64_t up0 = cw->chatRequests();
  Reply miss = call(port(), req);
  ASSERT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(hitOf(miss), "");
  EXPECT_EQ(cw->chatRequests() - up0, 1);

  const int64_t requests0 = counters().requests.load(), hits0 = counters().cache_hits.load();
  Reply hit = call(port(), req);
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hitOf(hit), "hit");
  EXPECT_EQ(hit.header("Content-Type"), "application/json");
  EXPECT_EQ(hit.body, miss.body);
  EXPECT_EQ(hit.header("X-Mock-Connection"), std::nullopt);  // our headers, not the upstream's
  EXPECT_EQ(cw->chatRequests() - up0, 1);
  EXPECT_EQ(counters().requests.load() - requests0, 1);
  EXPECT_EQ(counters().cache_hits.load() - hits0, 1);
}

TEST_F(CacheProxy, WhatIsNeverCachedGoesUpstreamEveryTime) {
  struct Case {
    const char* what;
    bool cacheOn;
    Request req;
  } cases[] = {
      {"cache switched off", false, chat(chatBody("off"))},
      {"streaming request", true, chat(chatBody("streamed", true))},
      {"error reply", true, chat(chatBody("fails"), {{"X-Mock-Status", "500"}})},
      {"GET is not a chat request",
       true,
       {.method = "GET", .target = "/v1/chat/completions", .headers = {{"X-Mock-Echo", "1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cw->apply(c.cacheOn);
    const int64_t up0 = cw->mock.stats()["requests"];
    for (int i = 0; i < 2; ++i) {
      Reply r = call(port(), c.req);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(hitOf(r), "");
    }
    // Two requests plus the stats request that reads the figure.
    EXPECT_EQ(cw->mock.stats()["requests"] - up0, 3);
  }
}

TEST_F(CacheProxy, CredentialsNeverShareAnEntry) {
  const std::string body = chatBody("same body, other callers");
  const std::vector<std::pair<std::string, std::string>> callers[] = {
      {},
      {{"Authorization", "Bearer alice"}},
      {{"Authorization", "Bearer bob"}},
      {{"X-Api-Key", "Bearer alice"}},
      {{"X-Api-Key", "key-bob"}},
      {{"Authorization", "Bearer alice"}, {"X-Api-Key", "key-bob"}},
  };
  const int64_t up0 = cw->chatRequests();
  for (const auto& h : callers) EXPECT_EQ(hitOf(call(port(), chat(body, h))), "");
  EXPECT_EQ(cw->chatRequests() - up0, int64_t(std::size(callers)));
  for (const auto& h : callers) EXPECT_EQ(hitOf(call(port(), chat(body, h))), "hit");
  EXPECT_EQ(cw->chatRequests() - up0, int64_t(std::size(callers)));
}

TEST_F(CacheProxy, EntriesExpireAfterTenMinutes) {
  auto t = std::make_shared<reply::CacheTime>(reply::CacheClock::now());
  reply::responseCache().setClock([t] { return *t; });
  const Request req = chat(chatBody("expires"));
  const int64_t up0 = cw->chatRequests();
  ASSERT_EQ(call(port(), req).status, 200);
  // The leader stores its reply as it finishes, which may be just after the client
  // read it: the clock moves on only once the entry is in.
  ASSERT_TRUE(waitFor([] { return reply::responseCache().stats().entries == 1; }));
  *t += 600s;
  EXPECT_EQ(hitOf(call(port(), req)), "hit");
  *t += 1s;
  Reply again = call(port(), req);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(hitOf(again), "");
  EXPECT_EQ(cw->chatRequests() - up0, 2);
  EXPECT_EQ(hitOf(call(port(), req)), "hit");  // stored afresh
}

// n identical requests at once, each on its own connection; the upstream holds
// them at a gate until every one that is not the leader waits in the proxy.
struct Burst {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Reply> replies;
};

Burst burst(uint16_t port, const std::vector<Request>& reqs, const std::string& gate,
            size_t followers) {
  Burst b;
  for (const auto& r : reqs) {
    b.clients.push_back(std::make_unique<Client>(port));
    b.clients.back()->send(r.raw());
  }
  EXPECT_TRUE(waitFor([&] {
    return cw->gated() == 1 && reply::responseCache().stats().waiting == followers;
  })) << "gated "
      << cw->gated() << ", waiting " << reply::responseCache().stats().waiting;
  cw->openGate(gate);
  for (auto& c : b.clients) b.replies.push_back(c->read());
  return b;
}

TEST_F(CacheProxy, AHundredIdenticalRequestsMakeOneUpstreamRequest) {
  const std::string gate = "hundred";
  const Request req = chat(chatBody("coalesce me"), {{"X-Mock-Gate", gate}});
  const int64_t up0 = cw->chatRequests();
  const int64_t requests0 = counters().requests.load(), hits0 = counters().cache_hits.load();
  Burst b = burst(port(), std::vector<Request>(100, req), gate, 99);
  EXPECT_EQ(cw->chatRequests() - up0, 1);
  int hits = 0;
  for (const auto& r : b.replies) {
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, b.replies[0].body);
    hits += hitOf(r) == "hit";
  }
  EXPECT_EQ(hits, 99);
  EXPECT_EQ(counters().requests.load() - requests0, 100);
  EXPECT_EQ(counters().cache_hits.load() - hits0, 99);
  EXPECT_EQ(reply::responseCache().stats().flights, 0u);
}

TEST_F(CacheProxy, FollowersOfALeaderWithNothingToShareGoUpstreamThemselves) {
  // An error reply is not shared: each follower asks the upstream itself (the
  // gate stays open once opened).
  const std::string body = chatBody("leader fails");
  const std::string gate = "leader-500";
  const Request req = chat(body, {{"X-Mock-Gate", gate}, {"X-Mock-Status", "500"}});
  const int64_t up0 = cw->chatRequests();
  Client leader(port());
  leader.send(req.raw());
  ASSERT_TRUE(waitFor([&] { return cw->gated() == 1; }));
  std::vector<std::unique_ptr<Client>> followers;
  for (int i = 1; i <= 3; ++i) {
    followers.push_back(std::make_unique<Client>(port()));
    followers.back()->send(req.raw());
  }
  ASSERT_TRUE(waitFor([&] { return reply::responseCache().stats().waiting == 3; }));
  cw->openGate(gate);
  EXPECT_EQ(leader.read().status, 500);
  for (auto& f : followers) {
    Reply r = f->read();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(hitOf(r), "");
  }
  EXPECT_EQ(cw->chatRequests() - up0, 4);
}

TEST_F(CacheProxy, ALeaderWhoseClientLeavesReleasesItsFollowers) {
  const std::string body = chatBody("leader leaves");
  const std::string gate = "leader-gone";
  const int64_t up0 = cw->chatRequests();
  const Request req = chat(body, {{"X-Mock-Gate", gate}});
  auto leader = std::make_unique<Client>(port());
  leader->send(req.raw());
  ASSERT_TRUE(waitFor([&] { return cw->gated() == 1; }));
  Client follower(port());
  follower.send(req.raw());
  ASSERT_TRUE(waitFor([&] { return reply::responseCache().stats().waiting == 1; }));
  leader.reset();  // the client goes away while the upstream holds its request
  // The follower goes upstream itself while the leader's request is still held.
  ASSERT_TRUE(waitFor([&] { return cw->chatRequests() - up0 == 2; }));
  cw->openGate(gate);
  Reply r = follower.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(hitOf(r), "");
  EXPECT_EQ(cw->chatRequests() - up0, 2);
  EXPECT_EQ(reply::responseCache().stats().flights, 0u);
}

// Stop while a follower waits for its leader: the follower is cut with everything
// else and never goes upstream on its own once the leader's flight ends.
TEST_F(CacheProxy, StopWhileAFollowerWaitsSendsNothingMoreUpstream) {
  const std::string body = chatBody("stopped while waiting");
  const std::string gate = "stop-gate";
  const int64_t up0 = cw->chatRequests();
  Client leader(port());
  leader.send(chat(body, {{"X-Mock-Gate", gate}}).raw());
  ASSERT_TRUE(waitFor([&] { return cw->gated() == 1; }));
  Client follower(port());
  follower.send(chat(body, {{"X-Mock-Gate", gate}}).raw());
  ASSERT_TRUE(waitFor([&] { return reply::responseCache().stats().waiting == 1; }));
  cw->server.Stop();
  EXPECT_TRUE(follower.closedWithin(5s));
  EXPECT_EQ(reply::responseCache().stats().flights, 0u);
  cw->openGate(gate);
  EXPECT_EQ(cw->chatRequests() - up0, 1) << "the follower reached the upstream after Stop";
  ASSERT_EQ(cw->server.Start(), "");
}

// ---- Failure sweep ----------------------------------------------------------

// Records every filter the chains take and how often each was finished.
class FinishLedger : public reply::ChainObserver {
 public:
  void wrapped(const reply::Filter& f, reply::FinishRank rank) override {
    std::lock_guard lk(mu_);
    live_[&f] = {rank, 0};
    ++wrapped_[rank];
  }
  void finished(const reply::Filter& f, reply::FinishRank rank) override {
    std::lock_guard lk(mu_);
    ++live_[&f].second;
    ++finished_[rank];
  }
  // Filters whose finish count is not 1 (still open ones included).
  int wrong() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [f, st] : live_) n += st.second != 1;
    return n;
  }
  int finishedOf(reply::FinishRank r) const {
    std::lock_guard lk(mu_);
    auto it = finished_.find(r);
    return it == finished_.end() ? 0 : it->second;
  }
  int wrappedOf(reply::FinishRank r) const {
    std::lock_guard lk(mu_);
    auto it = wrapped_.find(r);
    return it == wrapped_.end() ? 0 : it->second;
  }
  void reset() {
    std::lock_guard lk(mu_);
    live_.clear();
    wrapped_.clear();
    finished_.clear();
  }

 private:
  mutable std::mutex mu_;
  // A finished filter is freed and its address may come back: reset between rounds
  // and compare only within one round, where every filter stays listed.
  std::map<const reply::Filter*, std::pair<reply::FinishRank, int>> live_;
  std::map<reply::FinishRank, int> wrapped_, finished_;
};

struct Scenario {
  const char* what;
  bool cacheOn;
  bool stream;
  int followers;  // >0: a gated leader and this many followers
  bool warm;      // the request is answered from the cache (stored before the round)
  bool notice;    // a fresh summary each round: the notice writer joins the chain
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.what;
}

class FailSweep : public CacheProxy, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    CacheProxy::SetUp();
    reply::setChainObserver(&ledger_);
  }
  void TearDown() override {
    srv::fault::failStep(-1);
    reply::setChainObserver(nullptr);
    CacheProxy::TearDown();
  }
  FinishLedger ledger_;
};

TEST_P(FailSweep, EveryStepFailsOnceAndEveryFilterFinishesExactlyOnce) {
  const Scenario& sc = GetParam();
  cw->apply(sc.cacheOn);
  int64_t n = 0;
  for (;; ++n) {
    SCOPED_TRACE("failing step " + std::to_string(n));
    ASSERT_LT(n, 200) << "the sweep does not end";
    reply::responseCache().clear();
    const std::string gate = std::string("sweep-") + sc.what + "-" + std::to_string(n);
    const std::string tag = std::string("sweep ") + sc.what + " " + std::to_string(n);
    const std::string body = sc.notice ? longChat(tag, sc.stream) : chatBody(tag, sc.stream);
    // Streamed events a moment apart, so that each is a read of its own.
    // Followers and the warming request carry the same headers: they are part
    // of the cache key.
    std::vector<std::pair<std::string, std::string>> leaderHeaders = {
        {"X-Mock-Chunk-Delay-Ms", "3"}};
    if (sc.followers > 0) leaderHeaders.push_back({"X-Mock-Gate", gate});
    if (sc.warm) {
      ASSERT_EQ(call(port(), chat(body, leaderHeaders)).status, 200);
    }
    ledger_.reset();
    const int64_t requests0 = counters().requests.load(), hits0 = counters().cache_hits.load();

    srv::fault::failStep(n);
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(std::make_unique<Client>(port(), 10s));
    clients[0]->send(chat(body, leaderHeaders).raw());
    if (sc.followers > 0) {
      // Wait for the leader at the upstream's gate, or for its end (its step failed).
      ASSERT_TRUE(waitFor(
          [&] { return cw->gated() == 1 || ledger_.finishedOf(reply::FinishRank::capture) == 1; }));
      for (int i = 0; i < sc.followers; ++i) {
        clients.push_back(std::make_unique<Client>(port(), 10s));
        clients.back()->send(chat(body, leaderHeaders).raw());
      }
      ASSERT_TRUE(waitFor([&] {
        return reply::responseCache().stats().waiting == size_t(sc.followers) ||
               ledger_.finishedOf(reply::FinishRank::capture) >= 1;
      }));
      cw->openGate(gate);
    }
    std::vector<Reply> replies;
    for (auto& c : clients) replies.push_back(c->read());
    ASSERT_TRUE(waitFor([&] { return ledger_.wrong() == 0; }))
        << ledger_.wrong() << " filters not finished exactly once";
    const bool fired = srv::fault::steps() > n;
    srv::fault::failStep(-1);

    // Every request was counted once, forwarded or replayed; hits only for replays.
    EXPECT_EQ(counters().requests.load() - requests0, int64_t(clients.size()));
    int hitsSeen = 0;
    for (const auto& r : replies) hitsSeen += r.ok && hitOf(r) == "hit";
    const int64_t hits = counters().cache_hits.load() - hits0;
    EXPECT_GE(hits, hitsSeen);
    EXPECT_LE(hits, sc.warm ? 1 : sc.followers);
    EXPECT_EQ(ledger_.wrappedOf(reply::FinishRank::meter),
              int(clients.size()) - int(hits));  // every forwarded chat reply is metered
    EXPECT_EQ(reply::responseCache().stats().flights, 0u);
    EXPECT_EQ(reply::responseCache().stats().waiting, 0u);
    if (sc.notice) {
      EXPECT_GE(ledger_.wrappedOf(reply::FinishRank::notice), 1);
    }

    // A complete reply leaves its connection ready for the next request; any
    // other ends with the connection closed.
    for (size_t i = 0; i < clients.size(); ++i) {
      if (replies[i].ok) {
        clients[i]->send(Request{.target = "/v1/models"}.raw());
        EXPECT_EQ(clients[i]->read().status, 200) << "connection " << i << " not reusable";
      } else {
        EXPECT_TRUE(clients[i]->closedWithin(5s)) << "connection " << i << " left open";
      }
    }
    // Whatever was stored is a complete reply, never a cut one.
    if (reply::responseCache().stats().entries > 0) {
      Reply r = call(port(), chat(body, leaderHeaders));
      EXPECT_EQ(r.status, 200);
      auto v = json::parse(r.body);
      EXPECT_TRUE(v && v->isObject() && v->find("choices")) << r.body;
    }
    if (!fired) break;
  }
  EXPECT_GE(n, 1);  // the sweep failed real steps before it ran clean
  RecordProperty("steps", std::to_string(n));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FailSweep,
    ::testing::Values(Scenario{"plain", false, false, 0, false, false},
                      Scenario{"sse", false, true, 0, false, false},
                      Scenario{"sse_cache_on", true, true, 0, false, false},
                      Scenario{"leader", true, false, 0, false, false},
                      Scenario{"hit", true, false, 0, true, false},
                      Scenario{"leader_and_followers", true, false, 2, false, false},
                      Scenario{"notice_plain", false, false, 0, false, true},
                      Scenario{"notice_sse", false, true, 0, false, true},
                      Scenario{"notice_leader_and_followers", true, false, 2, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kevo::itest
