#pragma once
// Reuse by raw bytes: a conversation's next request resends, byte for byte, the
// history entries its last one held. Those are found by the hash of their bytes in
// the body, without parsing them, and taken from the conversation's memory already
// parsed and masked; what the walk keeps of them goes out as the bytes written last
// time. Only the rest of the body (the new entries and the other members) is parsed.
// The forwarded body is the one the whole tree would give.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kevoproxy/json/spans.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/forward_memory.h"
#include "kevoproxy/transform/walk.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::transform {

// Whether a conversation's request is cut by its entries' bytes (on by default); off,
// its whole body is parsed and walked as a tree. For tests and benchmarks that
// compare the two.
void setEntryReuseEnabled(bool on);
bool entryReuseEnabled();

// A body cut for a walk over its history: the entries the memory knows by their
// bytes, and the rest of the body parsed into a tree.
struct CutBody {
  json::ListSpans spans;
  std::vector<util::Hash128> raw;                           // per entry: rawEntryHash
  std::vector<std::shared_ptr<const ReceivedEntry>> known;  // per entry; null for parsed ones
  json::Value root;  // the body without the known entries: its list holds the others, in order
};

// Hashes every entry's bytes and takes those `previous` knows under `reuseKey` (none
// when previous is null), then parses the rest. None when the rest is no JSON object
// with the list as `spans` found it.
std::optional<CutBody> cutBody(std::string_view body, json::ListSpans spans,
                               std::string_view listKey, const ForwardMemory* previous,
                               uint64_t reuseKey);

// The walk's view of a cut body: its entries in the body's order, known or parsed
// (`parsed`, the list of cut.root, after `drop` took our notices out of it).
// sizeAsReceived gets each entry's compact length before that; notices, what drop
// returned. False when dropping took an entry out: the body then takes the whole
// tree's way.
bool viewOf(CutBody& cut, json::Array& parsed, size_t (*drop)(json::Array&), HistoryView& view,
            std::vector<size_t>& sizeAsReceived, size_t& notices);

// The leading entries a conversation's key is made of (the system ones and two more),
// parsed alone; none when one does not parse.
std::optional<json::Array> leadingEntries(std::string_view body, const json::ListSpans& spans);

// What goes out for each entry of a walked view: the bytes kept for it (sent as
// received from memory, or remembered), or null where its tree is to be written.
// The bytes live as long as the view's entries and memory do.
std::vector<const std::string*> keptBytes(const HistoryView& view);

// Writes root compactly, its member `listKey` as the entries given: each as its kept
// bytes when it has them, else its tree. Appends to out; entryAt receives where each
// entry's bytes begin and end.
void writeWithEntries(const json::Value& root, std::string_view listKey,
                      const std::vector<const json::Value*>& entries,
                      const std::vector<const std::string*>& bytes, std::string& out,
                      std::vector<json::Span>& entryAt);

}  // namespace kevo::transform
