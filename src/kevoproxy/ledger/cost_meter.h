#pragma once
// The honest meter: what a request cost as the provider billed it, beside what the
// same request would have cost sent straight to the provider.

#include <cstdint>

#include "kevoproxy/ledger/ledger.h"

namespace kevo::ledger {

// A reply's prompt usage, from the format's usage fields.
struct ReplyUsage {
  int64_t prompt = 0;   // every prompt token, cached or not
  int64_t cached = 0;   // read from the provider's cache
  int64_t written = 0;  // written to the cache, where the format reports it (0 otherwise)
};

struct RequestCost {
  double billed = 0;  // the request as the proxy sent it
  double direct = 0;  // the same request as the client sent it
  double saved() const { return direct - billed; }
};

// pruned: estimated tokens the proxy took off the request; clientShared: estimated
// tokens of the client's body shared with its previous body in the conversation
// (what going direct would have read from the cache); caching: the provider caches
// prompts. Where the format reports no cache writes, a caching provider writes every
// token it did not read.
RequestCost costOf(const ReplyUsage& u, int64_t pruned, int64_t clientShared, bool caching,
                   const Prices& p);

}  // namespace kevo::ledger
