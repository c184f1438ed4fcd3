#pragma once
// What a conversation's last request forwarded in place of each history entry the
// proxy rewrote. The same entry received again goes out as the same bytes, so the
// provider's cached prefix holds from one request to the next; only a cut changes
// it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kevoproxy/config/settings.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/prune.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::transform {

struct ForwardedEntry {
  // The entry as forwarded: a copy goes out again, which writes the same bytes (and
  // costs less than parsing them back).
  json::Value value;
  size_t size = 0;     // the length of its compact form
  tStats tally;        // what its rewrite did
  bool final = false;  // its outputs are all cleared or marked duplicate: nothing left to cut
  std::string bytes;   // its compact form, for a walk that writes entries one by one

  bool operator==(const ForwardedEntry&) const = default;
};

struct Hash128Key {
  size_t operator()(const util::Hash128& h) const noexcept { return static_cast<size_t>(h.lo); }
};

// A history entry as received, masked: the same bytes received again make the same
// tree, so a conversation's next request takes it from here instead of parsing and
// masking them again. Shared between requests, never changed.
struct ReceivedEntry {
  json::Value masked;         // the tree the walk reads
  std::string bytes;          // its compact form: what goes out when the walk keeps it
  util::Hash128 hash{};       // json::hashWithSize(masked)
  size_t hashedBytes = 0;     // and the length from the same pass
  size_t sizeAsReceived = 0;  // compact length before masking, for the saving's estimate
  int64_t redacted = 0;       // fields masking changed

  bool operator==(const ReceivedEntry&) const = default;
};

// The rewritten entries of one request, by the hash of the entry as received
// (after masking).
struct ForwardMemory {
  uint64_t rulesKey = 0;  // the rules they were made under: other rules start afresh
  // Shared: the next request's memory holds the same entries, not copies.
  std::unordered_map<util::Hash128, std::shared_ptr<const ForwardedEntry>, Hash128Key> entries;
  // The history as received (masked), entry by entry, with the estimated tokens up
  // to and including each: what the client's next body shares with this one.
  std::vector<util::Hash128> received;
  std::vector<int64_t> receivedTokens;
  // The entries as received and masked, by the hash of their bytes in the body, kept
  // under the rules and format of reuseKey only.
  uint64_t reuseKey = 0;
  std::unordered_map<util::Hash128, std::shared_ptr<const ReceivedEntry>, Hash128Key> receivedByRaw;
  // The hashes of the bytes of every entry received, kept or not, where keeping an
  // entry costs a copy of its tree (chat, whose later stages need the list whole):
  // there an entry is kept once it comes a second time, so a body seen once (a
  // conversation's first request, a one-off) costs no more than its hashes.
  std::vector<util::Hash128> rawReceived;  // sorted (rawOrder)

  // What the memory holds, for the ledger's bound.
  size_t bytes() const;
  bool operator==(const ForwardMemory&) const = default;
};

// Estimated tokens of the longest run of leading entries `now` shares with `before`.
int64_t sharedPrefixTokens(const ForwardMemory& before, const ForwardMemory& now);

// The settings that decide a rewrite's bytes, as one number.
uint64_t rulesKey(const Settings& s);

// What a remembered entry as received was made under: the rules and the wire format.
uint64_t reuseKeyOf(const Settings& s, std::string_view format);

// The hash an entry's bytes in a body are remembered by.
util::Hash128 rawEntryHash(std::string_view bytes);

// The order of ForwardMemory::rawReceived.
inline bool rawOrder(const util::Hash128& a, const util::Hash128& b) {
  return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
}

// What a cut would do, for the governor to weigh.
struct CutEstimate {
  int64_t removed = 0;    // estimated tokens the cut takes off the request
  int64_t rewritten = 0;  // estimated tokens from the first entry it changes to the end, after it
};

}  // namespace kevo::transform
