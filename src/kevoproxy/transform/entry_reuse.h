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

// The walk's view of a cut body: its entries in the body's order, known or parsed,
// our notices taken out of each parsed one. view.keepMasked marks the parsed entries
// no notice came out of; an entry that was nothing but a notice is left out.
struct CutView {
  HistoryView view;
  std::vector<util::Hash128> raw;      // per entry of the view: the hash of its bytes
  std::vector<size_t> sizeAsReceived;  // and its compact length as received
  size_t bytesBefore = 0;              // the compact lengths of every entry received
  size_t notices = 0;                  // texts our notices came out of
};
// parsed: the list of cut.root; drop: the format's dropOwnNotices.
void viewOf(CutBody& cut, json::Array& parsed, size_t (*drop)(json::Array&), CutView& out);

// Which parsed entries of a cut body are kept for the next request: of those
// viewOf marked, the ones `previous` received too (an entry is kept once it comes a
// second time, so a body seen once costs no copy of its trees). Leaves them marked
// in view.keepMasked; the hashes of every entry go into next.rawReceived.
void markKept(const CutBody& cut, const ForwardMemory* previous, uint64_t reuseKey, CutView& cv,
              ForwardMemory& next);

// A kept entry as received for parsed entry j of a walked view (whose tree the view
// no longer needs, or a copy of it was kept): its masked tree, its bytes (at, when
// the view was written and the entry went out as received), its figures.
std::shared_ptr<const ReceivedEntry> keptEntry(HistoryView& view, size_t j, bool moveTree,
                                               std::string_view written, size_t sizeAsReceived);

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
