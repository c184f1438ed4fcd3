/*
 * Checks that conversation records and forward memories survive being written as text and read
 * back, and that unusable text reads as no value. Two helpers build a memory full of awkward JSON,
 * which the round trip compares field by field and again as written bytes. The last test changes
 * the hash seed, which encodeMemory and decodeMemory pick up without being passed it.
 */
#include "kevoproxy/share/record_codec.h"

#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/hash128.h"

namespace kevo::share {
namespace {

std::shared_ptr<const transform::ForwardedEntry> entry(std::string_view json, bool final,
                                                       transform::tStats tally) {
  // The bytes and size come from the rewritten value, not from the literal passed in, so the three
  // agree. The literal must be valid JSON, since the parse result is dereferenced at once.
  auto e = std::make_shared<transform::ForwardedEntry>();
  e->value = *json::parse(json);
  e->bytes = json::writeCompact(e->value);  // as the walk keeps it
  e->size = e->bytes.size();
  e->final = final;
  e->tally = tally;
  return e;
}

transform::ForwardMemory memory() {
  transform::ForwardMemory m;
  // The key has more than 53 significant bits, so a trip through a double would change it.
  m.rulesKey = 0xfedcba9876543210ull;
  // Texts that must come back byte for byte: escapes, non-ASCII, number literals
  // as written, nesting.
  m.entries.emplace(util::Hash128{1, 2},
                    entry(R"({"content":"line\n\"quoted\" \u00e9 <b> \u2028","role":"tool",)"
                          R"("tool_call_id":"c1"})",
                          true, {.Deduped = 1, .Redacted = 2}));
  m.entries.emplace(util::Hash128{~0ull, 0},
                    entry(R"({"args":[1.50e3,-0,1e-7,null,true],"deep":{"a":{"b":[]}}})", false,
                          {.Pruned = 3, .Filtered = 4}));
  // The middle hash has no entry in the map above: a received hash must survive without one.
  m.received = {{1, 2}, {5, 6}, {~0ull, 0}};
  m.receivedTokens = {10, 2000, 123456789};
  return m;
}

TEST(RecordCodec, RecordsComeBackEqual) {
  ledger::ConversationRecord full;
  full.requests = 42;
  full.lastSeen = 1'800'000'000;
  full.replied = true;
  full.lastReply = {.prompt = 9000, .cached = 0};
  full.cachedEver = true;
  full.lastCaching = {.prompt = 8000, .cached = 7000};
  full.uncachedReplies = 1;
  // The default record covers empty fields, the full one covers each field set above.
  const ledger::ConversationRecord cases[] = {{}, full};
  for (const auto& record : cases) {
    auto back = decodeRecord(encodeRecord(record));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);
  }
}

TEST(RecordCodec, MemoriesComeBackEqualAndWriteTheSameBytes) {
  const transform::ForwardMemory cases[] = {{}, memory()};
  for (const auto& m : cases) {
    auto back = decodeMemory(encodeMemory(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rulesKey, m.rulesKey);
    EXPECT_EQ(back->received, m.received);
    EXPECT_EQ(back->receivedTokens, m.receivedTokens);
    ASSERT_EQ(back->entries.size(), m.entries.size());
    for (const auto& [hash, e] : m.entries) {
      // Finding entries by hash means their order need not survive the round trip.
      auto it = back->entries.find(hash);
      ASSERT_NE(it, back->entries.end());
      EXPECT_EQ(*it->second, *e);
      EXPECT_EQ(json::writeCompact(it->second->value), json::writeCompact(e->value));
    }
  }
}

TEST(RecordCodec, TextsOfAnotherVersionOrShapeReadAsNone) {
  const std::string good = encodeRecord({});
  // Each text goes to both decoders. The last one is a good record with its closing character cut
  // off.
  for (const std::string& text :
       {std::string(""), std::string("null"), std::string("{}"), std::string("[1]"),
        std::string(R"({"v":2})"), good.substr(0, good.size() - 1)}) {
    EXPECT_FALSE(decodeRecord(text)) << text;
    EXPECT_FALSE(decodeMemory(text)) << text;
  }
  // Only the kind of one value changes, from the number 0 to the string "0"; 12 is the length of
  // the text replaced, so the JSON itself stays valid.
  std::string wrongKind = good;
  wrongKind.replace(wrongKind.find("\"requests\":0"), 12, "\"requests\":\"0\"");
  EXPECT_FALSE(decodeRecord(wrongKind));
}

TEST(RecordCodec, AMemoryMadeUnderAnotherHashSeedIsDropped) {
  // Its hashes would never match this process's: reading it would only waste the
  // walk's time, never change bytes, but a cold start says what happened.
  const std::string text = encodeMemory(memory());
  // The new seed stays in force after this test, for whatever hashes next in the process.
  util::setHashSeed(12345);
  EXPECT_FALSE(decodeMemory(text));
  // A memory written under the new seed does read back, so the refusal above comes from the
  // mismatch and not from the seed's value.
  const std::string under12345 = encodeMemory(memory());
  EXPECT_TRUE(decodeMemory(under12345));
}

}  // namespace
}  // namespace kevo::share
