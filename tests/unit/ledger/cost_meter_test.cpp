#include "kevoproxy/ledger/cost_meter.h"

#include <gtest/gtest.h>

namespace kevo::ledger {
namespace {

TEST(CostOf, BilledFromTheUsageAndDirectFromWhatTheClientSent) {
  const Prices p;  // read 0.1, write 1.25, uncached 1.0
  struct Case {
    const char* what;
    ReplyUsage u;
    int64_t pruned, shared;
    bool caching;
    double billed, direct;
  };
  const Case cases[] = {
      // 10,000 read at 0.1 and 2,000 written at 1.25; going direct the client's
      // 14,000 tokens would have read its 13,000 shared ones.
      {"caching, a saving", {12000, 10000, 0}, 2000, 13000, true, 3500, 1300 + 1250},
      // The proxy's cut rewrote the prefix: little read, much written.
      {"caching, the cut's request costs more",
       {12000, 1000, 0},
       2000,
       13000,
       true,
       100 + 11000 * 1.25,
       1300 + 1250},
      {"no caching: every token at the plain price", {12000, 0, 0}, 3000, 0, false, 12000, 15000},
      // The format reports its writes: the rest is billed plain.
      {"reported writes", {12000, 8000, 3000}, 0, 11000, true, 800 + 3750 + 1000, 1100 + 1250},
      {"figures out of range are clamped", {100, 500, 900}, -5, 1000, true, 10, 10},
  };
  for (const Case& c : cases) {
    const RequestCost r = costOf(c.u, c.pruned, c.shared, c.caching, p);
    EXPECT_DOUBLE_EQ(r.billed, c.billed) << c.what;
    EXPECT_DOUBLE_EQ(r.direct, c.direct) << c.what;
  }
  EXPECT_LT(costOf({12000, 1000, 0}, 2000, 13000, true, p).saved(), 0)
      << "a cut's request shows as a loss";
}

}  // namespace
}  // namespace kevo::ledger
