// The Redis client and the shared ledger against a real redis-server of the test's
// own (skipped when the program is missing).

#include "kevoproxy/share/shared_ledger.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kevoproxy/share/redis_client.h"
#include "support/redis_server.h"
#include "support/wait_for.h"

namespace kevo::share {
namespace {

using testsupport::RedisServer;
using testsupport::waitFor;
using namespace std::chrono_literals;

// The password stays empty except where a test starts the server with --requirepass.
RedisUrl urlOf(const RedisServer& server, std::string password = {}, int64_t db = 0) {
  return {.host = "127.0.0.1", .port = server.port(), .db = db, .password = std::move(password)};
}

// Gives each test its own server object, not yet running until the test calls start, and a way to
// run the ledger's coroutines from plain test code.
class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed";
  }

  // Runs a coroutine of the shared ledger on a loop of the test's and waits.
  template <class T>
  T run(asio::awaitable<T> op) {
    // co_spawn keeps work on the loop until the coroutine ends, so io.run returns only after that
    // and get finds its result ready. An exception thrown in the coroutine is rethrown by get.
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return f.get();
  }

  // As a fixture member it outlives the clients and ledgers declared inside a test body.
  RedisServer server_;
};

TEST_F(SharedStoreTest, CallsGoThroughOnceConnectedAndFailAtOnceWhileDown) {
  ASSERT_TRUE(server_.start());
  RedisClient redis(urlOf(server_), 200ms);
  // The client connects by itself after construction, so the tests wait for ready before relying
  // on a call.
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  // One batch holds three commands, and the replies come back in the same order. The value has a
  // NUL in its middle and an explicit length of 3, so treating it as a C string anywhere on the
  // way would cut it to "v".
  auto r = redis.callWaiting({{"SET", "k", std::string("v\0w", 3)}, {"GET", "k"}, {"GET", "none"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].text, "OK");
  EXPECT_EQ((*r)[1].text, std::string("v\0w", 3));
  EXPECT_TRUE((*r)[2].isNil());

  server_.stop();
  // The client may notice the loss a little after stop returns, hence the wait before the call
  // that must fail.
  ASSERT_TRUE(waitFor([&] { return !redis.ready(); }));
  EXPECT_FALSE(redis.callWaiting({{"PING"}}));

  // Back: the client connects again by itself.
  ASSERT_TRUE(server_.start());
  // The client still has the address it was built with, so this works only if the server comes
  // back on the same port.
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  EXPECT_TRUE(redis.callWaiting({{"PING"}}));
}

// SIGSTOP freezes the server process while the kernel keeps its sockets open. Unlike after stop,
// the client sees no closed connection and has only the lack of replies to go by.
TEST_F(SharedStoreTest, AHungServerCostsACallItsLimitAndASilentOneIsConnectedAgain) {
  ASSERT_TRUE(server_.start());
  RedisClient redis(urlOf(server_), 50ms);
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  ::kill(server_.pid(), SIGSTOP);
  // Each call ends at its limit; after a second of silence the connection goes.
  EXPECT_FALSE(redis.callWaiting({{"PING"}}));
  // Each poll sends another PING, so there keeps being a call without an answer while the silence
  // grows. Its result is ignored; only the drop of ready counts.
  ASSERT_TRUE(waitFor([&] {
    redis.callWaiting({{"PING"}});
    return !redis.ready();
  }));
  ::kill(server_.pid(), SIGCONT);
  // Calls can still fail while the client reconnects, so the PING is repeated until one is
  // answered.
  ASSERT_TRUE(waitFor([&] { return redis.callWaiting({{"PING"}}).has_value(); }));
}

TEST_F(SharedStoreTest, PasswordAndDatabaseAreUsedOnConnect) {
  ASSERT_TRUE(server_.start({"--requirepass", "pw"}));
  RedisClient wrong(urlOf(server_, "nope"), 200ms);
  RedisClient db3(urlOf(server_, "pw", 3), 200ms);
  RedisClient db0(urlOf(server_, "pw", 0), 200ms);
  ASSERT_TRUE(waitFor([&] { return db3.ready() && db0.ready(); }));
  // A socket that connects is not enough for ready: with the wrong password the client must not
  // report it.
  EXPECT_FALSE(wrong.ready());
  // Redis databases have separate keys. Had both clients stayed in database 0, the GET below would
  // find "3" instead of nil.
  ASSERT_TRUE(db3.callWaiting({{"SET", "where", "3"}}));
  auto in0 = db0.callWaiting({{"GET", "where"}});
  ASSERT_TRUE(in0);
  EXPECT_TRUE((*in0)[0].isNil());
}

TEST_F(SharedStoreTest, UpdatesReadTheRecordBeforeAndKeepTheMemory) {
  ASSERT_TRUE(server_.start());
  RedisClient redis(urlOf(server_), 200ms);
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  SharedLedger ledger(redis);
  const std::string key = ledger::conversationKey("fp", "model", "host:1", "/v1");

  // The outer optional says whether the update went through, the inner one whether there was a
  // record before it. Here the first is set and the second empty.
  auto first = run(ledger.update(
      key, [](ledger::ConversationRecord& c) { ++c.requests; }, true));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->before);
  auto memory = std::make_shared<transform::ForwardMemory>();
  memory->received = {{1, 2}};
  memory->receivedTokens = {7};
  auto second = run(ledger.update(
      key,
      [&](ledger::ConversationRecord& c) {
        ++c.requests;
        c.forwarded = memory;
      },
      true));
  ASSERT_TRUE(second && second->before);
  // before is the state ahead of the callback: 1 from the first update, although this one raises
  // the count to 2.
  EXPECT_EQ(second->before->requests, 1);

  auto got = run(ledger.get(key, true));
  // Two levels again: the store answered, and it had a record under this key.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->requests, 2);
  ASSERT_TRUE((*got)->forwarded);
  EXPECT_EQ(*(*got)->forwarded, *memory);
  // The store's keys carry a hash of the conversation, not its parts.
  auto keys = redis.callWaiting({{"KEYS", "*"}});
  ASSERT_TRUE(keys);
  // KEYS answers with one array, so the names are the elements of the first reply. The server is
  // this test's own, so the keys are those the ledger wrote, and "model" is the model part given
  // to conversationKey above.
  for (const RedisReply& k : (*keys)[0].elements) {
    EXPECT_TRUE(k.text.starts_with("kevo:v1:")) << k.text;
    EXPECT_EQ(k.text.find("model"), std::string::npos) << k.text;
  }
}

TEST_F(SharedStoreTest, AHeldLockMakesTheUpdateFailUntilItsLeaseEnds) {
  ASSERT_TRUE(server_.start());
  // Redis drops the lock set below after 300 ms without anyone releasing it. The client's 20 ms
  // limit is far shorter, which lets the first update fail while the lock still stands.
  RedisClient redis(urlOf(server_), 20ms);
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  SharedLedger ledger(redis);
  const std::string key = ledger::conversationKey("fp", "m", "h", "");
  // Another instance took the lock and died: its lease ends the lock.
  ASSERT_TRUE(redis.callWaiting({{"SET", RecordKeys(key).lock, "dead", "PX", "300"}}));
  const auto count = [](ledger::ConversationRecord& c) { ++c.requests; };
  EXPECT_FALSE(run(ledger.update(key, count, false)));
  // Tried again and again, since an update can succeed only once Redis has expired the dead
  // holder's key.
  ASSERT_TRUE(waitFor([&] { return run(ledger.update(key, count, false)).has_value(); }));
  // The lock is given back after each update: the next one goes through at once.
  EXPECT_TRUE(run(ledger.update(key, count, false)));
  auto lock = redis.callWaiting({{"EXISTS", RecordKeys(key).lock}});
  ASSERT_TRUE(lock);
  // EXISTS answers with the number of keys found, so 0 means the lock was removed and is not
  // merely waiting for its lease to end.
  EXPECT_EQ((*lock)[0].integer, 0);
}

TEST_F(SharedStoreTest, AMemoryThisInstanceWroteLastIsTakenFromItsOwnLedger) {
  ASSERT_TRUE(server_.start());
  RedisClient redis(urlOf(server_), 200ms);
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  // Both objects live in one process and share ledger::ledger(). What sets the second apart is
  // that remember is called only on the first, so it has no stamp of its own to recognise.
  SharedLedger here(redis), there(redis);  // two instances' views of one store
  const std::string key = ledger::conversationKey("fp-own", "m", "h", "");
  const auto count = [](ledger::ConversationRecord& c) { ++c.requests; };
  ASSERT_TRUE(run(here.update(key, count, true)));
  auto memory = std::make_shared<transform::ForwardMemory>();
  memory->received = {{3, 4}};
  memory->receivedTokens = {9};
  // remember receives only the contents, so the very object expected below can come only from the
  // in-process ledger, which has to hold it before the next update.
  ledger::ledger().update(key, [&](ledger::ConversationRecord& c) { c.forwarded = memory; });
  here.remember(key, *memory);

  // The writer finds the stamp it wrote: its own object, not decoded again.
  auto mine = run(here.update(key, count, true));
  ASSERT_TRUE(mine && mine->before && mine->before->forwarded);
  EXPECT_EQ(mine->before->forwarded.get(), memory.get());
  // Another instance reads the text.
  auto theirs = run(there.update(key, count, true));
  ASSERT_TRUE(theirs && theirs->before && theirs->before->forwarded);
  // A different object with equal contents shows that the memory was decoded from the store's
  // text.
  EXPECT_NE(theirs->before->forwarded.get(), memory.get());
  EXPECT_EQ(*theirs->before->forwarded, *memory);
  // Evicted from the writer's own ledger: read from the store after all.
  ledger::ledger().clear();
  auto evicted = run(here.update(key, count, true));
  ASSERT_TRUE(evicted && evicted->before && evicted->before->forwarded);
  EXPECT_EQ(*evicted->before->forwarded, *memory);
}

TEST_F(SharedStoreTest, RepliesFiguresReadAsTheInProcessLedgerKeepsThem) {
  ASSERT_TRUE(server_.start());
  RedisClient redis(urlOf(server_), 200ms);
  ASSERT_TRUE(waitFor([&] { return redis.ready(); }));
  SharedLedger shared(redis);
  const std::string conv = ledger::conversationKey("fp-figs", "m", "h", "");
  const std::string upstream = ledger::upstreamKey("h", "");
  const auto count = [](ledger::ConversationRecord& c) { ++c.requests; };
  ASSERT_TRUE(run(shared.update(conv, count, false)));

  // The same replies into the store and into a record kept as in process.
  const transform::PromptCacheFigures replies[] = {{.prompt = 9000, .cached = 0},
                                                   {.prompt = 9000, .cached = 8000},
                                                   {.prompt = 5000, .cached = 0},
                                                   {.prompt = 100, .cached = 0},
                                                   {.prompt = 6000, .cached = 0}};
  // The conversation starts at one request because the store has already counted one; the
  // upstream's record gets replies but no requests, so it starts empty.
  ledger::ConversationRecord want;
  want.requests = 1;
  ledger::ConversationRecord wantUpstream;
  // Each reply goes through both implementations in the same order, so a rule they treat
  // differently, such as the small prompt of 100 or an uncached reply after a cached one, leaves
  // the records unequal.
  for (const auto& f : replies) {
    shared.noteReply(conv, f);
    shared.noteReply(upstream, f);
    ledger::noteReply(want, f);
    ledger::noteReply(wantUpstream, f);
  }
  // This adds a second request, but before shows the state ahead of it, so the wanted count stays
  // at 1. Passing the upstream's key returns its record as also in the same call. The replies
  // noted above must be applied by the time this update reads.
  auto got = run(shared.update(conv, count, false, upstream));
  ASSERT_TRUE(got && got->before && got->also);
  EXPECT_EQ(*got->before, want);
  EXPECT_EQ(*got->also, wantUpstream);
  // The upstream's record read alone must equal the one that came along with the update.
  auto alone = run(shared.get(upstream, false));
  ASSERT_TRUE(alone && *alone);
  EXPECT_EQ(**alone, wantUpstream);
}

}  // namespace
}  // namespace kevo::share
