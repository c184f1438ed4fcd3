// Shared replies and flights against a redis-server of the test's own.

#include "kevoproxy/share/shared_replies.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/redis_server.h"
#include "support/wait_for.h"

namespace kevo::share {
namespace {

using testsupport::RedisServer;
using testsupport::waitFor;
using namespace std::chrono_literals;

// Gives each test a server, client and SharedReplies of its own, so keys and locks left by one
// test cannot reach the next. Where redis-server is missing the tests are skipped, not failed.
class SharedRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(server_.start());
    redis_ =
        std::make_unique<RedisClient>(RedisUrl{.host = "127.0.0.1", .port = server_.port()}, 200ms);
    ASSERT_TRUE(waitFor([&] { return redis_->ready(); }));
    replies_ = std::make_unique<SharedReplies>(*redis_);
  }

  // Drives one coroutine to its end on the calling thread, with an io_context of its own. io.run()
  // returns once the work is done, so f.get() does not block; it hands over the result or rethrows
  // the coroutine's exception.
  template <class T>
  T run(asio::awaitable<T> op) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
  }

  // Members are destroyed in reverse order: replies_ before the client it was built on, and the
  // client before the server.
  RedisServer server_;
  std::unique_ptr<RedisClient> redis_;
  std::unique_ptr<SharedReplies> replies_;
};

using Kind = SharedReplies::Lookup::Kind;

TEST_F(SharedRepliesTest, OneLeadsTheOthersFollowAndTakeItsReply) {
  const auto lead = run(replies_->begin("key"));
  ASSERT_EQ(lead.kind, Kind::lead);
  EXPECT_EQ(run(replies_->begin("key")).kind, Kind::follow);

  // A follower waiting while the leader ends gets the stored reply.
  asio::io_context io;
  auto waiting = asio::co_spawn(io, replies_->follow("key"), asio::use_future);
  // follow() needs its loop running while end() is called here, hence the second thread. Either
  // may get there first, and the follower must receive the reply in both orders.
  std::thread followerLoop([&] { io.run(); });
  replies_->end("key", lead.token, std::make_shared<const std::string>("reply"), [](bool) {});
  const SharedReplies::Wait got = waiting.get();
  followerLoop.join();

  ASSERT_TRUE(got.body);
  EXPECT_EQ(*got.body, "reply");
  EXPECT_FALSE(got.failed);

  // Later identical requests are hits, the lock taken with the read given back.
  const auto hit = run(replies_->begin("key"));
  ASSERT_EQ(hit.kind, Kind::hit);
  EXPECT_EQ(*hit.body, "reply");
  // The lock may be given back after begin() has returned, so its key is polled for, not checked
  // once.
  ASSERT_TRUE(waitFor([&] {
    auto r = redis_->callWaiting({{"KEYS", "kevo:v1:flight:*"}});
    return r && (*r)[0].elements.empty();
  }));
}

TEST_F(SharedRepliesTest, FollowersGoOnTheirOwnWhenTheLeaderHasNothingOrDied) {
  // Nothing to share: the leader gives the lock back without a reply.
  const auto lead = run(replies_->begin("error"));
  ASSERT_EQ(lead.kind, Kind::lead);
  replies_->end("error", lead.token, nullptr, [](bool) {});
  EXPECT_FALSE(run(replies_->follow("error")).body);

  // A leader that died: its lock's lease ends the wait.
  const auto dead = run(replies_->begin("dead"));
  ASSERT_EQ(dead.kind, Kind::lead);
  auto keys = redis_->callWaiting({{"KEYS", "kevo:v1:flight:*"}});
  // Exactly one flight key shows that "error" gave its lock back, and makes elements[0] the lock
  // of "dead".
  ASSERT_TRUE(keys && (*keys)[0].elements.size() == 1);
  ASSERT_TRUE(redis_->callWaiting({{"PEXPIRE", (*keys)[0].elements[0].text, "200"}}));
  const SharedReplies::Wait wait = run(replies_->follow("dead"));
  EXPECT_FALSE(wait.body);
  EXPECT_FALSE(wait.failed);

  // The store gone: the follower is told, and goes upstream.
  const auto lead2 = run(replies_->begin("gone"));
  ASSERT_EQ(lead2.kind, Kind::lead);
  server_.stop();
  EXPECT_TRUE(run(replies_->follow("gone")).failed);
}

TEST_F(SharedRepliesTest, KeysHoldOnlyAHashOfTheCacheKey) {
  // The length is given because the literal holds two NUL bytes (7 + 1 + 7 + 1 = 16); without it
  // the string would end after "default".
  const std::string cacheKey = std::string("default\0host/v1\0", 16) + "Bearer sk-secret";
  const auto lead = run(replies_->begin(cacheKey));
  ASSERT_EQ(lead.kind, Kind::lead);
  replies_->end(cacheKey, lead.token, std::make_shared<const std::string>("r"), [](bool) {});
  ASSERT_TRUE(waitFor([&] { return run(replies_->begin(cacheKey)).kind == Kind::hit; }));
  auto keys = redis_->callWaiting({{"KEYS", "*"}});
  ASSERT_TRUE(keys);
  for (const RedisReply& k : (*keys)[0].elements) {
    // The pattern lists the whole server, so a lock key left behind would fail here too.
    EXPECT_TRUE(k.text.starts_with("kevo:v1:reply:")) << k.text;
    EXPECT_EQ(k.text.find("secret"), std::string::npos) << k.text;
  }
}

}  // namespace
}  // namespace kevo::share
