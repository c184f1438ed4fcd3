#include "kevoproxy/reply/chain.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kevo::reply {
namespace {

// A filter that records what happens to it and tags what it passes on.
struct Probe : Filter {
  Probe(std::string n, std::vector<std::string>& log, std::string tail = {})
      : name(std::move(n)), log(log), tail(std::move(tail)) {}
  void writeHeader(ReplyHead& head) override {
    log.push_back(name + ":header");
    head.set("X-" + name, "1");
  }
  void write(std::string_view chunk, std::string& out) override {
    out.append(chunk);
    out += name[0];
  }
  void finish(std::string& out) override {
    log.push_back(name + ":finish");
    out += tail;
  }
  std::string name;
  std::vector<std::string>& log;
  std::string tail;
};

TEST(ReplyChain, WithoutFiltersChunksPassAsTheyAre) {
  ReplyChain chain;
  std::string chunk = "data";
  EXPECT_EQ(chain.write(chunk).data(), chunk.data());  // no copy
  EXPECT_EQ(chain.finish(), "");
}

TEST(ReplyChain, OutermostFirstAndFinishedByRankOnce) {
  std::vector<std::string> log;
  ReplyChain chain;
  // Built in pipeline order: notice, then capture around it, the meter outermost.
  chain.wrap(std::make_unique<Probe>("notice", log, "[note]"), FinishRank::notice);
  chain.wrap(std::make_unique<Probe>("capture", log), FinishRank::capture);
  chain.wrap(std::make_unique<Probe>("meter", log, "[meter]"), FinishRank::meter);

  ReplyHead head;
  chain.writeHeader(head);
  EXPECT_EQ(log, (std::vector<std::string>{"meter:header", "capture:header", "notice:header"}));
  EXPECT_EQ(head.get("X-notice"), "1");

  EXPECT_EQ(chain.write("x"), "xmcn");
  log.clear();
  // The meter's final bytes come last and reach the client directly, since
  // the filters inside it have finished; the notice's come out as they are.
  EXPECT_EQ(chain.finish(), "[note][meter]");
  EXPECT_EQ(log, (std::vector<std::string>{"capture:finish", "notice:finish", "meter:finish"}));
  log.clear();
  EXPECT_EQ(chain.finish(), "");
  EXPECT_TRUE(log.empty());
}

TEST(ReplyChain, FinalBytesOfAnOuterFilterPassTheInnerOnesStillOpen) {
  std::vector<std::string> log;
  ReplyChain chain;
  chain.wrap(std::make_unique<Probe>("notice", log), FinishRank::notice);
  chain.wrap(std::make_unique<Probe>("capture", log, "[cap]"), FinishRank::capture);
  EXPECT_EQ(chain.finish(), "[cap]n");  // capture finishes first, notice still sees its bytes
}

TEST(ReplyChain, AnAbandonedReplyStillFinishesEveryFilter) {
  std::vector<std::string> log;
  {
    ReplyChain chain;
    chain.wrap(std::make_unique<Probe>("notice", log), FinishRank::notice);
    chain.wrap(std::make_unique<Probe>("meter", log), FinishRank::meter);
    chain.write("partial");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"notice:finish", "meter:finish"}));
}

}  // namespace
}  // namespace kevo::reply
