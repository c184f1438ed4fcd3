/*
 * Converts a conversation's ledger record and its forward memory to compact JSON and back. Each
 * encoder writes a format version that its decoder checks before reading the other members; the
 * memory also carries a tag of the hash seed, because it is made of hashes. The read helpers throw
 * BadRecord at the first member that doesn't fit, and the two decoders catch it, so callers get a
 * complete result or none. Writers and readers have to name the same keys, since one missing
 * member rejects the whole text.
 */
#include "kevoproxy/share/record_codec.h"

#include <charconv>

#include <fmt/format.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::share {
namespace {

// Tells records made under this process's hash seed from others.
std::string seedTag() {
  // Hashing a fixed text gives the same tag wherever the seed is the same. Changing the text
  // changes the tag, and memories stored before are then no longer accepted.
  const util::Hash128 h = util::hash128({"kevo shared ledger seed tag"});
  return fmt::format("{:016x}", h.lo);
}

// High half first, each padded to 16 digits, so the text is 32 characters long and unhex can split
// it in the middle. A high half of 1 becomes 0000000000000001.
std::string hex(const util::Hash128& h) {
  return fmt::format("{:016x}{:016x}", h.hi, h.lo);
}

// Reverses hex, and gives none unless the text is exactly 32 hex digits.
std::optional<util::Hash128> unhex(std::string_view s) {
  util::Hash128 h;
  if (s.size() != 32) return std::nullopt;
  const auto hi = std::from_chars(s.data(), s.data() + 16, h.hi, 16);
  const auto lo = std::from_chars(s.data() + 16, s.data() + 32, h.lo, 16);
  // from_chars stops at the first character that is no hex digit without reporting an error. For a
  // half such as 000000000000000g it would return 0, so the end pointer must also have reached the
  // end of the half.
  if (hi.ec != std::errc() || hi.ptr != s.data() + 16 || lo.ec != std::errc() ||
      lo.ptr != s.data() + 32)
    return std::nullopt;
  return h;
}

json::Value integer(int64_t n) {
  return json::Value::integer(n);
}

json::Value figures(const transform::PromptCacheFigures& f) {
  return json::Value(json::Object{{"cached", integer(f.cached)}, {"prompt", integer(f.prompt)}});
}

// readTally looks up these same six names and requires each of them, so a counter added or renamed
// here must change there too.
json::Value tally(const transform::tStats& t) {
  return json::Value(json::Object{{"deduped", integer(t.Deduped)},
                                  {"filtered", integer(t.Filtered)},
                                  {"pruned", integer(t.Pruned)},
                                  {"purged", integer(t.Purged)},
                                  {"reasoning", integer(t.Reasoning)},
                                  {"redacted", integer(t.Redacted)}});
}

// Builds the part of the memory that readMemory restores. Hashes and the rules key go out as hex
// text, the token figures as integers. The version and the seed tag are added by encodeMemory.
json::Value memory(const transform::ForwardMemory& m) {
  json::Array entries;
  for (const auto& [hash, e] : m.entries)
    entries.push_back(json::Value(json::Object{{"final", json::Value(e->final)},
                                               {"hash", json::Value(hex(hash))},
                                               {"size", integer(static_cast<int64_t>(e->size))},
                                               {"tally", tally(e->tally)},
                                               {"value", e->value}}));
  json::Array received, tokens;
  for (const util::Hash128& h : m.received) received.push_back(json::Value(hex(h)));
  for (int64_t t : m.receivedTokens) tokens.push_back(integer(t));
  return json::Value(json::Object{{"entries", json::Value(std::move(entries))},
                                  {"received", json::Value(std::move(received))},
                                  {"receivedTokens", json::Value(std::move(tokens))},
                                  {"rulesKey", json::Value(fmt::format("{:016x}", m.rulesKey))}});
}

// The readers below throw on a missing member or a wrong kind; decodeRecord
// turns that into none.
struct BadRecord {};

// Finds a member or throws, also when v is not an object, so nested values need no check of their
// own first. The reference points into v and is valid only while v lives.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.isObject() ? v.find(key) : nullptr;
  if (!m) throw BadRecord{};
  return *m;
}

int64_t readInt(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.isNumber()) throw BadRecord{};
  // Being a number is not enough: one that asInt can't return as an integer rejects the record as
  // well.
  auto n = m.asInt();
  if (!n) throw BadRecord{};
  return *n;
}

bool readBool(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.isBool()) throw BadRecord{};
  return m.asBool();
}

const json::Array& readArray(const json::Value& v, std::string_view key) {
  const json::Value& m = member(v, key);
  if (!m.isArray()) throw BadRecord{};
  return m.arr();
}

util::Hash128 readHash(const json::Value& v) {
  auto h = v.isString() ? unhex(v.str()) : std::nullopt;
  if (!h) throw BadRecord{};
  return *h;
}

transform::PromptCacheFigures readFigures(const json::Value& v) {
  // Filled by position: the struct takes prompt first and then cached, while the JSON lists them
  // the other way round. Swapping these two would compile and exchange the figures unnoticed.
  return {readInt(v, "prompt"), readInt(v, "cached")};
}

transform::tStats readTally(const json::Value& v) {
  transform::tStats t;
  t.Deduped = readInt(v, "deduped");
  t.Filtered = readInt(v, "filtered");
  t.Pruned = readInt(v, "pruned");
  t.Purged = readInt(v, "purged");
  t.Reasoning = readInt(v, "reasoning");
  t.Redacted = readInt(v, "redacted");
  return t;
}

// Rebuilds a memory from its JSON. If a helper throws midway, the shared pointer frees the
// half-built memory, so a partial one is never returned.
std::shared_ptr<const transform::ForwardMemory> readMemory(const json::Value& v) {
  auto m = std::make_shared<transform::ForwardMemory>();
  const json::Value& rules = member(v, "rulesKey");
  const std::string_view r = rules.strOr();
  const auto [end, ec] = std::from_chars(r.data(), r.data() + r.size(), m->rulesKey, 16);
  // The whole text must be hex digits: 00000000000000ff gives 255, while an empty text, trailing
  // characters or a value too large for the key reject the memory.
  if (r.empty() || ec != std::errc() || end != r.data() + r.size()) throw BadRecord{};
  for (const json::Value& e : readArray(v, "entries")) {
    auto entry = std::make_shared<transform::ForwardedEntry>();
    entry->value = member(e, "value");
    // The bytes an entry went out as are its value written compactly: not stored twice.
    entry->bytes = json::writeCompact(entry->value);
    entry->size = static_cast<size_t>(readInt(e, "size"));
    entry->tally = readTally(member(e, "tally"));
    entry->final = readBool(e, "final");
    m->entries.emplace(readHash(member(e, "hash")), std::move(entry));
  }
  for (const json::Value& h : readArray(v, "received")) m->received.push_back(readHash(h));
  for (const json::Value& t : readArray(v, "receivedTokens")) {
    auto n = t.isNumber() ? t.asInt() : std::nullopt;
    if (!n) throw BadRecord{};
    m->receivedTokens.push_back(*n);
  }
  return m;
}

}  // namespace

// Carries no hashes and therefore no seed tag, so a process with another hash seed can read it
// too.
std::string encodeRecord(const ledger::ConversationRecord& r) {
  return json::writeCompact(
      json::Value(json::Object{{"cachedEver", json::Value(r.cachedEver)},
                               {"lastCaching", figures(r.lastCaching)},
                               {"lastReply", figures(r.lastReply)},
                               {"lastSeen", integer(r.lastSeen)},
                               {"replied", json::Value(r.replied)},
                               {"requests", integer(r.requests)},
                               {"uncachedReplies", integer(r.uncachedReplies)},
                               {"v", integer(1)}}));
}

// Gives none for text that doesn't parse, is not an object, has another version, or lacks a member
// of the right kind. Extra members are ignored, because members are looked up by name.
std::optional<ledger::ConversationRecord> decodeRecord(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v || !v->isObject()) return std::nullopt;
  try {
    // Read first, so that a record of another version is turned down before its members are
    // interpreted. A change of format needs a new number both here and in encodeRecord.
    if (readInt(*v, "v") != 1) return std::nullopt;
    ledger::ConversationRecord r;
    r.requests = readInt(*v, "requests");
    r.lastSeen = readInt(*v, "lastSeen");
    r.replied = readBool(*v, "replied");
    r.lastReply = readFigures(member(*v, "lastReply"));
    r.cachedEver = readBool(*v, "cachedEver");
    r.lastCaching = readFigures(member(*v, "lastCaching"));
    r.uncachedReplies = readInt(*v, "uncachedReplies");
    return r;
  } catch (const BadRecord&) {
    return std::nullopt;
  }
}

std::string encodeMemory(const transform::ForwardMemory& m) {
  json::Value v = memory(m);
  // Added on top of what memory builds, so that decodeMemory can tell whether the stored hashes
  // were made under its own seed.
  v.set("seed", json::Value(seedTag()));
  v.set("v", integer(1));
  return json::writeCompact(v);
}

std::shared_ptr<const transform::ForwardMemory> decodeMemory(std::string_view text) {
  std::optional<json::Value> v = json::parse(text);
  if (!v || !v->isObject()) return nullptr;
  try {
    // Hashes made under another seed would not match the ones this process computes, so such a
    // memory is treated like an unreadable one and gives null. The check comes before readMemory,
    // which saves rebuilding the entries for nothing.
    if (readInt(*v, "v") != 1 || member(*v, "seed").strOr() != seedTag()) return nullptr;
    return readMemory(*v);
  } catch (const BadRecord&) {
    return nullptr;
  }
}

}  // namespace kevo::share
