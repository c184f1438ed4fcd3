/*
 * Prices one reply twice, as billed and as if sent direct, after clamping the reported counts so
 * that the cached, written and plain parts add up to the prompt.
 */
#include "kevoproxy/ledger/cost_meter.h"

#include <algorithm>

namespace kevo::ledger {

RequestCost costOf(const ReplyUsage& u, int64_t pruned, int64_t clientShared, bool caching,
                   const Prices& p) {
  const double rest = caching ? p.write : p.uncached;
  const int64_t prompt = std::max<int64_t>(u.prompt, 0);
  const int64_t cached = std::clamp<int64_t>(u.cached, 0, prompt);
  const int64_t written = std::clamp<int64_t>(u.written, 0, prompt - cached);
  const int64_t plain = prompt - cached - written;
  RequestCost c;
  // With caching, prompt 100, cached 60 and written 0, the 40 plain tokens cost p.write; had any
  // write been reported, they would cost p.uncached.
  c.billed = static_cast<double>(cached) * p.read + static_cast<double>(written) * p.write +
             static_cast<double>(plain) * (written > 0 ? p.uncached : rest);

  const int64_t direct = prompt + std::max<int64_t>(pruned, 0);
  const int64_t directCached = caching ? std::clamp<int64_t>(clientShared, 0, direct) : 0;
  c.direct = static_cast<double>(directCached) * p.read +
             static_cast<double>(direct - directCached) * rest;
  return c;
}

}  // namespace kevo::ledger
