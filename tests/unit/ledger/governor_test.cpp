#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/ledger/ledger.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/formats.h"
#include "kevoproxy/transform/walk.h"
#include "support/rng.h"

namespace kevo::ledger {
namespace {

using json::Array;
using json::Value;
using testsupport::Rng;
using transform::CutEstimate;

// ---- the rule ---------------------------------------------------------------------------

TEST(ShouldCut, WeighsTheSavingOverTheExpectedRequestsAgainstTheRewrite) {
  Settings s;  // at least 10 requests, floor 1,024 tokens
  s.cutMarginPercent = 150;
  const Prices p;  // read 0.1, write 1.25
  struct Case {
    const char* what;
    GovernorView v;
    CutEstimate e;
    bool want;
  };
  // 20 requests: a saving of S pays 0.1 * 20 * S = 2 S against 1.15 R * 1.5 = 1.725 R.
  const Case cases[] = {
      {"no caching: every cut", {false, false, 1}, {1, 1000000}, true},
      {"a cold cache: every cut", {true, true, 2}, {1, 1000000}, true},
      {"before the tenth request: none", {true, false, 9}, {100000, 1}, false},
      {"below the floor: none", {true, false, 50}, {1023, 1}, false},
      {"pays", {true, false, 20}, {10000, 11500}, true},
      {"does not pay", {true, false, 20}, {10000, 11600}, false},
      // n is at least cutMinRequests: at request 10, 0.1 * 10 * S = S against 1.725 R.
      {"few requests so far", {true, false, 10}, {10000, 5700}, true},
      {"few requests so far, too much rewritten", {true, false, 10}, {10000, 5900}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldCut(c.v, c.e, s, p), c.want) << c.what;

  // Dearer cache writes make the same cut wait.
  EXPECT_FALSE(shouldCut({true, false, 20}, {10000, 11500}, s, Prices{0.1, 2.0, 1.0}));
  Settings patient = s;
  patient.cutMarginPercent = 100;
  EXPECT_TRUE(shouldCut({true, false, 20}, {10000, 17000}, patient, p));
}

TEST(Prices, ParseAndLookUp) {
  struct Case {
    const char* text;
    std::optional<Prices> want;
  };
  const Case cases[] = {
      {"", Prices{}},
      {"read=0.3 write=3.75 uncached=3", Prices{0.3, 3.75, 3}},
      {"  write=2 ", Prices{0.1, 2, 1}},
      {"read=-1", std::nullopt},
      {"read=abc", std::nullopt},
      {"read=1x", std::nullopt},
      {"cheap=1", std::nullopt},
      {"read", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePrices(c.text), c.want) << c.text;
  const std::map<std::string, std::string> table = {{"paid", "read=0.3"}, {"bad", "read=x"}};
  EXPECT_EQ(pricesOf(table, "paid").read, 0.3);
  EXPECT_EQ(pricesOf(table, "bad"), Prices{});
  EXPECT_EQ(pricesOf(table, "other"), Prices{});
}

// The memory a conversation keeps counts toward the bound: 10,000 conversations
// with eight remembered entries (about 16 KB) each stay within 64 MiB.
TEST(Ledger, ConversationMemoryCountsTowardTheBound) {
  InProcessLedger l;
  auto memory = std::make_shared<transform::ForwardMemory>();
  for (uint64_t i = 0; i < 8; ++i)
    memory->entries[{i, i}] = std::make_shared<const transform::ForwardedEntry>(
        transform::ForwardedEntry{json::Value(std::string(1000, 'm')), 1002, {}, false, {}});
  std::shared_ptr<const transform::ForwardMemory> shared = memory;
  for (int i = 0; i < 10000; ++i) {
    l.update(fmt::format("conversation {}", i), [&](ConversationRecord& c) {
      ++c.requests;
      c.forwarded = shared;
    });
    ASSERT_LE(l.bytes(), kDefaultLedgerBytes);
  }
  EXPECT_LT(l.size(), 10000u);
  EXPECT_GT(l.size(), 3000u);
  // Dropping the memory gives its bytes back.
  const size_t before = l.bytes();
  l.update("conversation 9999", [](ConversationRecord& c) { c.forwarded.reset(); });
  EXPECT_LT(l.bytes(), before - 8000);
}

// ---- the invariant over whole sessions --------------------------------------------------

// Builds the entries of each wire format for a call, its output and a user turn.
struct Wire {
  const char* name;
  const transform::HistoryFormat& (*format)();
  std::vector<Value> (*round)(const std::string& id, const std::string& path,
                              const std::string& output);
  Value (*user)(const std::string& text);
};

Value parsed(const std::string& text) {
  return *json::parse(text);
}

std::string quoted(const std::string& s) {
  std::string out;
  json::writeString(s, out);
  return out;
}

const Wire kWires[] = {
    {"chat", transform::chatFormat,
     [](const std::string& id, const std::string& path, const std::string& output) {
       return std::vector<Value>{
           parsed(
               fmt::format(R"({{"role":"assistant","content":null,"tool_calls":[{{"id":"{}",)"
                           R"("type":"function","function":{{"name":"read","arguments":{}}}}}]}})",
                           id, quoted(fmt::format(R"({{"path":"{}"}})", path)))),
           parsed(fmt::format(R"({{"role":"tool","tool_call_id":"{}","content":{}}})", id,
                              quoted(output)))};
     },
     [](const std::string& text) {
       return parsed(fmt::format(R"({{"role":"user","content":{}}})", quoted(text)));
     }},
    {"anthropic", transform::anthropicFormat,
     [](const std::string& id, const std::string& path, const std::string& output) {
       return std::vector<Value>{
           parsed(fmt::format(R"({{"role":"assistant","content":[{{"type":"tool_use","id":"{}",)"
                              R"("name":"read","input":{{"path":"{}"}}}}]}})",
                              id, path)),
           parsed(fmt::format(R"({{"role":"user","content":[{{"type":"tool_result",)"
                              R"("tool_use_id":"{}","content":{}}}]}})",
                              id, quoted(output)))};
     },
     [](const std::string& text) {
       return parsed(fmt::format(R"({{"role":"user","content":{}}})", quoted(text)));
     }},
    {"responses", transform::responsesFormat,
     [](const std::string& id, const std::string& path, const std::string& output) {
       return std::vector<Value>{
           parsed(fmt::format(R"({{"type":"function_call","call_id":"{}","name":"read",)"
                              R"("arguments":{}}})",
                              id, quoted(fmt::format(R"({{"path":"{}"}})", path)))),
           parsed(fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":{}}})", id,
                              quoted(output)))};
     },
     [](const std::string& text) {
       return parsed(fmt::format(R"({{"role":"user","content":{}}})", quoted(text)));
     }},
};

// One simulated conversation: its history as the client sends it, and what the
// proxy forwarded for it the last time.
struct Simulated {
  Array history;
  std::vector<std::string> lastForwarded;
  std::map<std::string, std::string> lastOutputs;  // call id -> output text forwarded
  std::map<std::string, std::string> received;     // call id -> output text as received
  std::vector<std::string> outputsByPath;          // what each path printed last
  int requests = 0;
};

std::string outputText(const transform::HistoryFormat& f, Value entry, std::string* id) {
  std::vector<transform::OutputSlot> slots;
  f.outputs(entry, slots);
  if (slots.empty()) return {};
  std::string scratch;
  *id = std::string(slots[0].id);
  return std::string(transform::slotText(slots[0], scratch));
}

class GovernedSessions : public ::testing::TestWithParam<Wire> {};

// Several conversations on one caching upstream, interleaved with side requests and
// idle gaps: every request of a conversation starts with the bytes its previous
// request forwarded, except where the governor made a cut; an output once cut never
// comes back; every output cut other than as a duplicate is in the archive.
TEST_P(GovernedSessions, ForwardedBodiesExtendEachOtherExceptAtCuts) {
  const Wire& w = GetParam();
  const transform::HistoryFormat& f = w.format();
  Settings s;
  s.filterToolOutput = false;  // digests are not what this checks
  s.cutMarginPercent = 150;    // cuts both made and deferred in sessions this short
  s.maxToolChars = 3000;
  s.clearKeepTokens = 4000;
  s.clearKeepCalls = 3;
  s.redactSecrets = false;
  InProcessLedger ledger;
  std::set<std::string> archived;
  const transform::ArchiveSink sink = [&](std::string_view t) { archived.emplace(t); };

  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng{seed * 0x9e3779b97f4a7c15ull};
    std::vector<Simulated> convos(3);
    for (size_t c = 0; c < convos.size(); ++c)
      convos[c].history.push_back(w.user(fmt::format("task {} of seed {}", c, seed)));
    int64_t now = 1000;
    int cuts = 0, deferred = 0;
    for (int step = 0; step < 120; ++step) {
      now += rng.next() % 20 == 0 ? 400 : 5 + static_cast<int64_t>(rng.next() % 30);
      const size_t c = rng.next() % convos.size();
      Simulated& sim = convos[c];
      const std::string key = fmt::format("{} {}", seed, c);
      // The agent's next round: a new path, or one read before (printing the same or
      // something else); now and then a user turn.
      const int round = sim.requests;
      std::string path;
      std::string output;
      if (round > 2 && rng.next() % 5 == 0) {
        const size_t again = rng.next() % sim.outputsByPath.size();
        path = fmt::format("f{}", again);
        output = rng.next() % 2 ? sim.outputsByPath[again]
                                : fmt::format("changed {} ", round) + sim.outputsByPath[again];
      } else {
        path = fmt::format("f{}", sim.outputsByPath.size());
        const size_t len = 200 + rng.next() % 6000;
        output = fmt::format("{} of {}: ", path, key);
        while (output.size() < len) output += fmt::format("line {} of {}\n", output.size(), path);
      }
      const size_t pathIndex = std::stoul(path.substr(1));
      if (pathIndex >= sim.outputsByPath.size()) sim.outputsByPath.resize(pathIndex + 1);
      sim.outputsByPath[pathIndex] = output;
      const std::string id = fmt::format("call_{}_{}", c, round);
      for (Value& e : w.round(id, path, output)) sim.history.push_back(std::move(e));
      sim.received[id] = output;
      if (rng.next() % 4 == 0) sim.history.push_back(w.user(fmt::format("go on {}", round)));
      ++sim.requests;

      // The request, as the ledger's stage runs it.
      const std::optional<ConversationRecord> before =
          ledger.update(key, [&](ConversationRecord& r) {
            ++r.requests;
            r.lastSeen = now;
          });
      const GovernorView view{.caching = true,
                              .cold = !before || now - before->lastSeen > s.promptCacheTtlSeconds,
                              .requests = before ? before->requests + 1 : 1};
      transform::Remembered memory{
          .previous = before ? before->forwarded.get() : nullptr,
          .governor = [&](const CutEstimate& e) { return shouldCut(view, e, s, Prices{}); }};
      Array list = sim.history;
      transform::walkHistory(list, f, s, sink, &memory);
      ledger.update(key, [&](ConversationRecord& r) {
        r.forwarded = std::make_shared<const transform::ForwardMemory>(std::move(memory.next));
      });
      cuts += memory.cutMade;
      deferred += memory.cutPending && !memory.cutMade;

      std::vector<std::string> forwarded;
      for (const Value& e : list) forwarded.push_back(json::writeCompact(e));
      const std::string where =
          fmt::format("{} seed {} step {} conversation {}", w.name, seed, step, c);
      if (!memory.cutMade) {
        ASSERT_GE(forwarded.size(), sim.lastForwarded.size()) << where;
        for (size_t j = 0; j < sim.lastForwarded.size(); ++j)
          ASSERT_TRUE(forwarded[j] == sim.lastForwarded[j]) << where << ", entry " << j;
      }
      for (const Value& e : list) {
        std::string callId;
        const std::string text = outputText(f, e, &callId);
        if (callId.empty()) continue;
        const std::string& original = sim.received[callId];
        auto last = sim.lastOutputs.find(callId);
        if (last != sim.lastOutputs.end() && last->second != original) {
          EXPECT_TRUE(text != original) << where << ": " << callId << " came back";
        }
        if (text != original && text.find("duplicate") == std::string::npos) {
          EXPECT_TRUE(archived.count(original)) << where << ": " << callId << " not archived";
        }
        sim.lastOutputs[callId] = text;
      }
      sim.lastForwarded = std::move(forwarded);

      // A side request of the same conversation (a token count) reads its memory and
      // changes nothing; every few steps.
      if (step % 7 == 3) {
        const std::optional<ConversationRecord> now2 = ledger.get(key);
        transform::Remembered side{.previous = now2->forwarded.get(),
                                   .governor = [](const CutEstimate&) { return false; }};
        Array sideList = sim.history;
        transform::walkHistory(sideList, f, s, sink, &side);
        for (size_t j = 0; j < sideList.size(); ++j)
          ASSERT_TRUE(json::writeCompact(sideList[j]) == sim.lastForwarded[j]) << where << " side";
      }
    }
    EXPECT_GT(cuts, 0) << w.name << " seed " << seed;
    EXPECT_GT(deferred, 0) << w.name << " seed " << seed << ": the governor never waited";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GovernedSessions, ::testing::ValuesIn(kWires),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevo::ledger
