// The properties of the one history walk, each written once and run over the three
// wire formats. A small generator renders one abstract conversation (user turns,
// assistant turns with reasoning and calls, tool outputs) into each format's JSON, and
// format-aware readers give back what the checks look at.

#include "kevoproxy/transform/walk.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/transform/memo.h"

namespace kevo::transform {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Two secrets the masking knows; the texts around them match no assignment pattern,
// so masking replaces exactly these bytes.
const std::string kAwsKey = "AKIAQWERTYUIOPASDFGH";
const std::string kOpenAiKey =
    "sk-" + std::string("aB3dE5gH7jK9mN1pQ2sT4vW6yZ8aB3dE5gH7jK9mN1pQ2sT");
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kPrunedPrefix = "[KEVO: tool output pruned, was ";

// ---- the abstract conversation ----------------------------------------------------------

struct Call {
  std::string id;
  std::string name;
  std::string args;  // a compact JSON object
};

struct Output {
  std::string id;
  std::string text;
  bool error = false;  // the client marked it as failed
};

struct Turn {
  enum Kind { System, User, Assistant, Results } kind;
  std::string text;                    // system, user and assistant text
  std::vector<std::string> reasoning;  // assistant: its parts, in order
  std::vector<Call> calls;             // assistant
  std::vector<Output> outputs;         // results
};
using Session = std::vector<Turn>;

Call call(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}
Turn systemTurn(std::string text) {
  return {Turn::System, std::move(text), {}, {}, {}};
}
Turn userTurn(std::string text) {
  return {Turn::User, std::move(text), {}, {}, {}};
}
Turn assistantTurn(std::string text, std::vector<std::string> reasoning = {},
                   std::vector<Call> calls = {}) {
  return {Turn::Assistant, std::move(text), std::move(reasoning), std::move(calls), {}};
}
Turn resultsTurn(std::vector<Output> outputs) {
  return {Turn::Results, {}, {}, {}, std::move(outputs)};
}

// One call and its output.
void addRound(Session& s, Call c, std::string output, bool error = false,
              std::vector<std::string> reasoning = {}) {
  std::string id = c.id;
  s.push_back(assistantTurn("", std::move(reasoning), {std::move(c)}));
  s.push_back(resultsTurn({{std::move(id), std::move(output), error}}));
}

// A user turn and two short answers, one entry each in every format: with keepRecent
// 2, everything before that user turn is stale.
void addStaleTail(Session& s) {
  s.push_back(userTurn("next"));
  s.push_back(assistantTurn("a"));
  s.push_back(assistantTurn("b"));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

Value obj(Object members) {
  return Value(std::move(members));
}

// ---- rendering into each format ---------------------------------------------------------

Array renderChat(const Session& session) {
  Array out;
  for (const Turn& t : session) {
    switch (t.kind) {
      case Turn::System:
      case Turn::User:
        out.push_back(obj({{"role", Value(t.kind == Turn::User ? "user" : "system")},
                           {"content", Value(t.text)}}));
        break;
      case Turn::Assistant: {
        Object m{{"role", Value("assistant")}, {"content", Value(t.text)}};
        if (!t.reasoning.empty()) m.emplace_back("reasoning_content", Value(joined(t.reasoning)));
        if (!t.calls.empty()) {
          Array calls;
          for (const Call& c : t.calls)
            calls.push_back(
                obj({{"id", Value(c.id)},
                     {"type", Value("function")},
                     {"function", obj({{"name", Value(c.name)}, {"arguments", Value(c.args)}})}}));
          m.emplace_back("tool_calls", Value(std::move(calls)));
        }
        out.push_back(obj(std::move(m)));
        break;
      }
      case Turn::Results:
        for (const Output& o : t.outputs)
          out.push_back(obj({{"role", Value("tool")},
                             {"tool_call_id", Value(o.id)},
                             {"content", Value(o.text)}}));
        break;
    }
  }
  return out;
}

Value textBlock(const std::string& text) {
  return obj({{"type", Value("text")}, {"text", Value(text)}});
}

Array renderAnthropic(const Session& session) {
  Array out;
  for (const Turn& t : session) {
    Array blocks;
    switch (t.kind) {
      case Turn::System:
        continue;  // a top-level member in this format, not a turn
      case Turn::User:
        blocks.push_back(textBlock(t.text));
        break;
      case Turn::Assistant:
        for (const std::string& part : t.reasoning)
          blocks.push_back(obj({{"type", Value("thinking")},
                                {"thinking", Value(part)},
                                {"signature", Value("sig-" + part)}}));
        if (!t.text.empty()) blocks.push_back(textBlock(t.text));
        for (const Call& c : t.calls) {
          std::optional<Value> input = json::parse(c.args);
          EXPECT_TRUE(input) << c.args;
          blocks.push_back(obj({{"type", Value("tool_use")},
                                {"id", Value(c.id)},
                                {"name", Value(c.name)},
                                {"input", input ? std::move(*input) : Value()}}));
        }
        break;
      case Turn::Results:
        for (const Output& o : t.outputs)
          blocks.push_back(obj({{"type", Value("tool_result")},
                                {"tool_use_id", Value(o.id)},
                                {"content", Value(o.text)},
                                {"is_error", Value(o.error)}}));
        break;
    }
    out.push_back(obj({{"role", Value(t.kind == Turn::Assistant ? "assistant" : "user")},
                       {"content", Value(std::move(blocks))}}));
  }
  return out;
}

Value message(std::string_view role, const std::string& text) {
  return obj({{"type", Value("message")}, {"role", Value(role)}, {"content", Value(text)}});
}

Array renderResponses(const Session& session) {
  Array out;
  for (const Turn& t : session) {
    switch (t.kind) {
      case Turn::System:
        out.push_back(message("system", t.text));
        break;
      case Turn::User:
        out.push_back(message("user", t.text));
        break;
      case Turn::Assistant:
        if (!t.reasoning.empty()) {
          Array summary;
          for (const std::string& part : t.reasoning)
            summary.push_back(obj({{"type", Value("summary_text")}, {"text", Value(part)}}));
          out.push_back(obj({{"type", Value("reasoning")},
                             {"summary", Value(std::move(summary))},
                             {"encrypted_content", Value("enc-" + joined(t.reasoning))}}));
        }
        if (!t.text.empty()) out.push_back(message("assistant", t.text));
        for (const Call& c : t.calls)
          out.push_back(obj({{"type", Value("function_call")},
                             {"call_id", Value(c.id)},
                             {"name", Value(c.name)},
                             {"arguments", Value(c.args)}}));
        break;
      case Turn::Results:
        for (const Output& o : t.outputs)
          out.push_back(obj({{"type", Value("function_call_output")},
                             {"call_id", Value(o.id)},
                             {"output", Value(o.text)}}));
        break;
    }
  }
  return out;
}

// ---- reading each format back -----------------------------------------------------------

std::string member(const Value& v, std::string_view key) {
  const Value* m = v.isObject() ? v.find(key) : nullptr;
  return m && m->isString() ? m->str() : std::string();
}

// A text, or the "text" parts of a list joined.
std::string textIn(const Value* v) {
  if (!v) return {};
  if (v->isString()) return v->str();
  std::string out;
  if (v->isArray())
    for (const Value& part : v->arr()) out += member(part, "text");
  return out;
}

const Array* blocksOf(const Value& entry) {
  const Value* c = entry.isObject() ? entry.find("content") : nullptr;
  return c && c->isArray() ? &c->arr() : nullptr;
}

// A call or an output, with the entry that holds it.
struct Use {
  std::string id;
  size_t entry = 0;
  std::string text;  // a call's arguments as the format carries them; an output's text
};

struct Traffic {
  std::vector<Use> calls;
  std::vector<Use> outputs;

  const Use* output(std::string_view id) const {
    for (const Use& u : outputs)
      if (u.id == id) return &u;
    return nullptr;
  }
  const Use* call(std::string_view id) const {
    for (const Use& u : calls)
      if (u.id == id) return &u;
    return nullptr;
  }
};

Traffic chatTraffic(const Array& list) {
  Traffic t;
  for (size_t j = 0; j < list.size(); ++j) {
    const Value& m = list[j];
    if (member(m, "role") == "tool") {
      t.outputs.push_back({member(m, "tool_call_id"), j, textIn(m.find("content"))});
    } else if (const Value* calls = m.find("tool_calls"); calls && calls->isArray()) {
      for (const Value& c : calls->arr()) {
        const Value* fn = c.isObject() ? c.find("function") : nullptr;
        t.calls.push_back({member(c, "id"), j, fn ? member(*fn, "arguments") : std::string()});
      }
    }
  }
  return t;
}

Traffic anthropicTraffic(const Array& list) {
  Traffic t;
  for (size_t j = 0; j < list.size(); ++j) {
    const Array* blocks = blocksOf(list[j]);
    if (!blocks) continue;
    for (const Value& b : *blocks) {
      const std::string type = member(b, "type");
      if (type == "tool_use") {
        const Value* input = b.find("input");
        t.calls.push_back({member(b, "id"), j, input ? json::writeCompact(*input) : std::string()});
      } else if (type == "tool_result") {
        t.outputs.push_back({member(b, "tool_use_id"), j, textIn(b.find("content"))});
      }
    }
  }
  return t;
}

Traffic responsesTraffic(const Array& list) {
  Traffic t;
  for (size_t j = 0; j < list.size(); ++j) {
    const std::string type = member(list[j], "type");
    if (type == "function_call") {
      t.calls.push_back({member(list[j], "call_id"), j, member(list[j], "arguments")});
    } else if (type == "function_call_output") {
      t.outputs.push_back({member(list[j], "call_id"), j, textIn(list[j].find("output"))});
    }
  }
  return t;
}

// The reasoning an entry still carries, its parts joined ("" for none).
std::string chatReasoning(const Value& entry) {
  return member(entry, "reasoning_content");
}
std::string anthropicReasoning(const Value& entry) {
  std::string out;
  if (const Array* blocks = blocksOf(entry))
    for (const Value& b : *blocks)
      if (member(b, "type") == "thinking") out += member(b, "thinking");
  return out;
}
std::string responsesReasoning(const Value& entry) {
  if (member(entry, "type") != "reasoning") return {};
  return textIn(entry.find("summary"));
}

// What a stale assistant turn made of reasoning alone keeps of it.
enum class LoneReasoning { Kept, LastPartKept, Removed };

struct Wire {
  const char* name;
  const HistoryFormat& (*format)();
  Array (*render)(const Session&);
  Traffic (*traffic)(const Array&);
  std::string (*reasoningOf)(const Value& entry);
  bool flagsErrors;          // an output carries the client's error flag
  bool resultsAreUserTurns;  // outputs come back in user turns: the current run is tiny
  LoneReasoning loneReasoning;
};

const Wire kWires[] = {
    {"chat", chatFormat, renderChat, chatTraffic, chatReasoning, false, false, LoneReasoning::Kept},
    {"anthropic", anthropicFormat, renderAnthropic, anthropicTraffic, anthropicReasoning, true,
     true, LoneReasoning::LastPartKept},
    {"responses", responsesFormat, renderResponses, responsesTraffic, responsesReasoning, false,
     false, LoneReasoning::Removed},
};

void PrintTo(const Wire& w, std::ostream* os) {
  *os << w.name;
}

// ---- running the walk -------------------------------------------------------------------

// Masking, reasoning and the archive on; digests off: the outputs here are plain text
// and digests are not what this file checks.
Settings base(int64_t keepRecent = 2) {
  Settings s;
  s.keepRecent = keepRecent;
  s.maxToolChars = 1000;
  s.headTail = 100;
  s.filterToolOutput = false;
  s.pruneRunKeepTokens = 0;
  s.clearKeepTokens = -1;  // clearing has its own tests
  return s;
}

struct Walked {
  Array list;
  tStats tally;
  std::vector<std::string> archived;  // what reached the archive sink, in order
};

// deferred: the walk of a conversation with nothing remembered whose governor
// defers every cut.
Walked walk(Array list, const HistoryFormat& f, const Settings& s, bool deferred = false) {
  Walked w;
  w.list = std::move(list);
  Remembered memory{.governor = [](const CutEstimate&) { return false; }};
  w.tally = walkHistory(
      w.list, f, s, [&w](std::string_view text) { w.archived.emplace_back(text); },
      deferred ? &memory : nullptr);
  return w;
}

std::string compact(const Value& v) {
  return json::writeCompact(v);
}

// The compact form an entry has once masked: the secrets, and nothing else, replaced.
std::string masked(std::string text) {
  for (const std::string& secret : {kAwsKey, kOpenAiKey}) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

bool holdsSecret(std::string_view text) {
  return text.find(kAwsKey) != std::string_view::npos ||
         text.find(kOpenAiKey) != std::string_view::npos;
}

std::optional<size_t> lastUserTurn(const Array& list, const HistoryFormat& f) {
  for (size_t j = list.size(); j-- > 0;)
    if (f.isUserTurn(list[j])) return j;
  return std::nullopt;
}

// The stale end without the run-keep: entries with more than keepRecent after them,
// none after the last user turn.
size_t plainStaleEnd(const Array& list, const HistoryFormat& f, int64_t keepRecent) {
  const int64_t byAge = static_cast<int64_t>(list.size()) - keepRecent - 1;
  if (byAge <= 0) return 0;
  size_t end = static_cast<size_t>(byAge);
  if (const std::optional<size_t> u = lastUserTurn(list, f)) end = std::min(end, *u + 1);
  return end;
}

// ---- sessions ---------------------------------------------------------------------------

// Something of every kind: a duplicate, secrets in calls and outputs, an errored, an
// oversized and a flagged output, parallel calls, reasoning alone, then a recent part.
Session richSession() {
  Session s{systemTurn("sys"), userTurn("task"), assistantTurn("plan", {"r-plan"})};
  addRound(s, call("c0", "read", R"({"path":"a.txt"})"), "v1", false, {"r0"});
  addRound(s, call("c1", "bash", R"({"command":"deploy --key )" + kAwsKey + R"("})"),
           "found " + kOpenAiKey + " in .env\n" + std::string(5000, 's'), false, {"r1"});
  addRound(s, call("c2", "bash", R"({"command":"make"})"),
           std::string(300, 'm') + "\nuser " + kAwsKey + "\nError: boom", false, {"r2"});
  s.push_back(assistantTurn(
      "", {"r3"},
      {call("c3", "read", R"({"path":"a.txt"})"), call("c4", "read", R"({"path":"b.txt"})")}));
  s.push_back(resultsTurn({{"c3", "v2"}, {"c4", std::string(3000, 'b')}}));
  addRound(s, call("c5", "test", "{}"), std::string(300, 'p'), true, {"r5"});
  s.push_back(assistantTurn("", {"r-lone-1", "r-lone-2"}));
  s.push_back(userTurn("next"));
  addRound(s, call("c6", "read", R"({"path":"c.txt","note":")" + kAwsKey + R"("})"),
           "key " + kOpenAiKey, false, {"r6"});
  s.push_back(assistantTurn("done", {"r7"}));
  return s;
}

// One task, then a long run of calls with 4,000-byte outputs (about 1,000 tokens
// each), once two parallel calls.
Session runSession() {
  Session s{systemTurn("sys"), userTurn("task")};
  for (int r = 0; r < 12; ++r) {
    const std::string id = fmt::format("c{}", r);
    if (r == 8) {
      s.push_back(assistantTurn(
          "", {"r-parallel"},
          {call("p1", "read", R"({"n":"p1"})"), call("p2", "read", R"({"n":"p2"})")}));
      s.push_back(resultsTurn({{"p1", std::string(4000, 'p')}, {"p2", std::string(4000, 'q')}}));
      continue;
    }
    addRound(s, call(id, "read", fmt::format(R"({{"n":{}}})", r)),
             std::string(4000, static_cast<char>('a' + r)), false, {"r" + id});
  }
  return s;
}

// Settings the whole-list properties hold under: ages, the run-keep, cuts deferred.
struct Variant {
  std::string name;
  Settings settings;
  bool deferred = false;
};

std::vector<Variant> variants(size_t entries) {
  const int64_t n = static_cast<int64_t>(entries);
  std::vector<Variant> out;
  for (int64_t keepRecent : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{4}, n - 2, n - 1, n + 3})
    for (int64_t runKeep : {0, 2000})
      for (bool deferred : {false, true}) {
        Settings s = base(keepRecent);
        s.pruneRunKeepTokens = runKeep;
        out.push_back({fmt::format("keepRecent {} runKeep {} {}", keepRecent, runKeep,
                                   deferred ? "deferred" : "cut"),
                       s, deferred});
      }
  return out;
}

class HistoryWalk : public ::testing::TestWithParam<Wire> {
 protected:
  const Wire& wire() const { return GetParam(); }
  const HistoryFormat& f() const { return GetParam().format(); }
  Array render(const Session& s) const { return GetParam().render(s); }
  Traffic traffic(const Array& list) const { return GetParam().traffic(list); }
};

// ---- keepRecent -------------------------------------------------------------------------

TEST_P(HistoryWalk, RecentEntriesChangeOnlyByMasking) {
  const Array raw = render(richSession());
  const size_t n = raw.size();
  for (const Variant& v : variants(n)) {
    const Walked w = walk(raw, f(), v.settings, v.deferred);
    ASSERT_EQ(w.list.size(), n) << v.name;
    const size_t recent = std::min<size_t>(n, static_cast<size_t>(v.settings.keepRecent) + 1);
    for (size_t j = n - recent; j < n; ++j)
      EXPECT_EQ(compact(w.list[j]), masked(compact(raw[j]))) << v.name << ", entry " << j;
    if (recent == n) {
      EXPECT_EQ(w.tally, tStats{.Redacted = w.tally.Redacted}) << v.name;
    } else if (v.settings.keepRecent <= 2 && !v.deferred) {
      // The stale part did change: the checks above are not met by a walk that does
      // nothing.
      EXPECT_GT(w.tally.Pruned + w.tally.Purged + w.tally.Deduped + w.tally.Reasoning, 0) << v.name;
    }
  }
}

// ---- the run boundary -------------------------------------------------------------------

TEST_P(HistoryWalk, NothingAfterTheLastUserTurnIsPruned) {
  const Settings s = base(2);  // pruneRunKeepTokens 0
  Session followed = runSession();
  addStaleTail(followed);
  for (const bool userFollows : {false, true}) {
    const Array raw = render(userFollows ? followed : runSession());
    const size_t n = raw.size();
    const std::optional<size_t> lastUser = lastUserTurn(raw, f());
    ASSERT_TRUE(lastUser);
    const size_t end = plainStaleEnd(raw, f(), s.keepRecent);
    if (!userFollows) {
      if (wire().resultsAreUserTurns) {
        // Each turn of results is a user turn: the run is what follows the last one.
        EXPECT_EQ(*lastUser, n - 1);
      } else {
        // The run is far longer than keepRecent: only the run boundary keeps it.
        EXPECT_EQ(end, *lastUser + 1);
        EXPECT_GT(n - end, 20u);
      }
    }
    EXPECT_EQ(staleEndOf(raw, f(), s), end) << "user follows: " << userFollows;

    const Walked w = walk(raw, f(), s);
    for (size_t j = end; j < n; ++j)
      EXPECT_EQ(compact(w.list[j]), masked(compact(raw[j])))
          << "user follows: " << userFollows << ", entry " << j;
    size_t cut = 0;
    for (const Use& o : traffic(w.list).outputs) {
      if (o.entry >= end) continue;
      EXPECT_TRUE(o.text.starts_with(kPrunedPrefix)) << o.id;
      ++cut;
    }
    // Once a user turn follows, the whole run before it is stale and cut.
    if (userFollows || wire().resultsAreUserTurns) {
      EXPECT_GE(cut, 11u);
    }
  }
}

// ---- the older part of a long run -------------------------------------------------------

TEST_P(HistoryWalk, RunKeepPrunesTheOlderRunInWholeGroups) {
  const Array raw = render(runSession());
  const size_t n = raw.size();
  Settings s = base(2);
  const size_t plain = plainStaleEnd(raw, f(), s.keepRecent);
  const size_t byAge = n - static_cast<size_t>(s.keepRecent) - 1;
  const Traffic pairs = traffic(raw);
  size_t previous = n;
  int decidedByTheRun = 0;
  for (int64_t keep = 500; keep <= 40000; keep += 500) {
    s.pruneRunKeepTokens = keep;
    const size_t end = staleEndOf(raw, f(), s);
    EXPECT_GE(end, plain) << keep;
    EXPECT_LE(end, std::max(plain, byAge)) << keep;
    EXPECT_LE(end, previous) << "keeping more never prunes more: " << keep;
    previous = end;
    if (end == plain || end == byAge) continue;
    ++decidedByTheRun;
    // Where the run-keep decides, a call is never pruned apart from its outputs (and
    // parallel calls, whose outputs follow them all, stay together).
    for (const Use& c : pairs.calls) {
      const Use* o = pairs.output(c.id);
      ASSERT_TRUE(o) << c.id;
      EXPECT_EQ(c.entry < end, o->entry < end) << c.id << " split at " << end << ", keep " << keep;
    }
  }
  s.pruneRunKeepTokens = 1'000'000;
  EXPECT_EQ(staleEndOf(raw, f(), s), plain) << "a run that fits the budget stays whole";
  if (wire().resultsAreUserTurns) {
    EXPECT_EQ(decidedByTheRun, 0) << "the run after the last user turn is shorter than keepRecent";
  } else {
    EXPECT_GE(decidedByTheRun, 5);
  }

  // The walk at one budget: outputs before the end are cut, everything after stays.
  s.pruneRunKeepTokens = 3100;
  const size_t end = staleEndOf(raw, f(), s);
  if (!wire().resultsAreUserTurns) {
    EXPECT_GT(end, plain + 10);
  }
  const Walked w = walk(raw, f(), s);
  for (size_t j = end; j < n; ++j)
    EXPECT_EQ(compact(w.list[j]), masked(compact(raw[j]))) << "entry " << j;
  for (const Use& o : traffic(w.list).outputs)
    if (o.entry < end) {
      EXPECT_TRUE(o.text.starts_with(kPrunedPrefix)) << o.id;
    }
}

// ---- a conversation's memory and its cuts ----------------------------------------------

// Each request of a session growing by one round (a call and a 5,000-byte output) a
// request, a user turn every second round, walked with the memory the request before
// left. Every sixth call repeats the one five rounds before: an output already sent
// becomes a duplicate later, a further cut.
struct Replayed {
  std::vector<std::vector<std::string>> sent;  // the forwarded entries of each request
  std::vector<bool> cuts;                      // the request made a cut
};

Replayed replay(const Wire& wire, const Settings& s, const CutGovernor& governor, int rounds) {
  Session session{userTurn("task")};
  Replayed out;
  ForwardMemory memory;
  for (int r = 0; r < rounds; ++r) {
    const std::string id = fmt::format("c{}", r);
    const int path = r % 6 == 5 ? r - 5 : r;
    // A repeated call prints what it printed before: the earlier output is a duplicate.
    std::string text(5000, static_cast<char>('a' + path % 26));
    if (path == 0) text = "found " + kOpenAiKey + "\n" + text;
    addRound(session, call(id, "read", fmt::format(R"({{"path":"f{}"}})", path)), std::move(text),
             false, {"think " + id});
    if (r % 2 == 1) session.push_back(userTurn("next"));
    Array list = wire.render(session);
    Remembered m{.previous = &memory, .governor = governor};
    walkHistory(
        list, wire.format(), s, [](std::string_view) {}, governor ? &m : nullptr);
    if (governor) memory = std::move(m.next);
    std::vector<std::string> entries;
    for (const Value& v : list) entries.push_back(compact(v));
    out.sent.push_back(std::move(entries));
    out.cuts.push_back(m.cutMade);
  }
  return out;
}

// The requests that forwarded other bytes for entries the request before had already
// sent, and the fewest bytes one such rewrite took off them.
struct Rewrites {
  std::vector<size_t> at;
  int64_t leastSaved = INT64_MAX;
};

Rewrites rewrites(const std::vector<std::vector<std::string>>& sent) {
  Rewrites r;
  for (size_t k = 1; k < sent.size(); ++k) {
    const std::vector<std::string>& before = sent[k - 1];
    const std::vector<std::string>& after = sent[k];
    if (after.size() < before.size()) {
      ADD_FAILURE() << "request " << k << " lost entries";
      continue;
    }
    int64_t sizeBefore = 0, sizeAfter = 0;
    bool changed = false;
    for (size_t j = 0; j < before.size(); ++j) {
      sizeBefore += static_cast<int64_t>(before[j].size());
      sizeAfter += static_cast<int64_t>(after[j].size());
      changed |= before[j] != after[j];
    }
    if (!changed) continue;
    r.at.push_back(k);
    r.leastSaved = std::min(r.leastSaved, sizeBefore - sizeAfter);
  }
  return r;
}

TEST_P(HistoryWalk, RememberedEntriesGoOutAsBeforeUntilTheGovernorCuts) {
  constexpr int kRounds = 24;
  const Settings s = base(2);
  // Cuts of about four outputs' worth and more.
  const CutGovernor governor = [](const CutEstimate& e) { return e.removed >= 4000; };

  setMemoEnabled(false);
  const Replayed withoutMemo = replay(wire(), s, governor, kRounds);
  setMemoEnabled(true);
  const Replayed governed = replay(wire(), s, governor, kRounds);
  EXPECT_EQ(governed.sent, withoutMemo.sent) << "the memo changes no byte";

  // Every request starts with the bytes of the one before, except where a cut was
  // made; a cut takes off about what the governor asked for.
  const Rewrites r = rewrites(governed.sent);
  std::vector<size_t> cuts;
  for (size_t k = 1; k < governed.cuts.size(); ++k)
    if (governed.cuts[k]) cuts.push_back(k);
  EXPECT_EQ(r.at, cuts);
  EXPECT_GE(r.at.size(), 2u) << "cuts are made";
  EXPECT_LE(r.at.size(), static_cast<size_t>(kRounds / 3));
  EXPECT_GE(r.leastSaved, 4 * 4000 * 9 / 10);

  // Without memory every output is pruned as it turns stale, which rewrites the
  // prefix on most requests: the bound above is not met by chance.
  const Replayed fresh = replay(wire(), s, {}, kRounds);
  EXPECT_GE(rewrites(fresh.sent).at.size(), static_cast<size_t>(kRounds / 2));
  // A governor that always cuts forwards what the walk without memory forwards.
  const Replayed always = replay(
      wire(), s, [](const CutEstimate&) { return true; }, kRounds);
  EXPECT_EQ(always.sent, fresh.sent);
}

TEST_P(HistoryWalk, AnOutputOnceCutNeverComesBack) {
  // The memory of a request whose entries were cut, then a request with other rules
  // (a larger keepRecent makes those entries recent again): with the same rules the
  // remembered bytes go out; the memory of other rules is not used.
  Settings s = base(2);
  s.pruneRunKeepTokens = 3100;  // the older part of the run is stale
  const Array raw = render(runSession());
  Array first = raw;
  Remembered m;
  walkHistory(
      first, f(), s, [](std::string_view) {}, &m);
  ASSERT_FALSE(m.next.entries.empty());

  // The governor defers every cut: what was cut before stays cut, byte for byte.
  Array again = raw;
  Remembered next{.previous = &m.next, .governor = [](const CutEstimate&) { return false; }};
  walkHistory(
      again, f(), s, [](std::string_view) {}, &next);
  ASSERT_EQ(again.size(), first.size());
  for (size_t j = 0; j < first.size(); ++j)
    EXPECT_EQ(compact(again[j]), compact(first[j])) << "entry " << j;
  EXPECT_FALSE(next.cutPending) << "nothing left to cut";
  EXPECT_EQ(next.next, m.next);

  Settings other = s;
  other.maxToolChars = 100000;  // nothing is oversized under these rules
  Array otherRules = raw;
  Remembered third{.previous = &m.next, .governor = [](const CutEstimate&) { return false; }};
  walkHistory(
      otherRules, f(), other, [](std::string_view) {}, &third);
  EXPECT_TRUE(third.next.entries.empty());
}

// ---- clearing old outputs --------------------------------------------------------------

TEST_P(HistoryWalk, OutputsBeyondTheKeepWindowBecomeStubsNamingTheArchive) {
  // Twelve stale rounds of 2,000-byte outputs (about 500 tokens each); one tool is
  // on the exclusion list.
  Session session{userTurn("task")};
  for (int r = 0; r < 12; ++r)
    addRound(session,
             call(fmt::format("c{}", r), r == 2 ? "todo" : "read",
                  fmt::format(R"({{"path":"src/f{}.cpp"}})", r)),
             std::string(2000, static_cast<char>('a' + r)));
  addStaleTail(session);
  const Array raw = render(session);
  Settings s = base(2);
  s.maxToolChars = 100000;  // nothing is oversized: only clearing cuts
  s.clearKeepTokens = 2000;
  s.clearKeepCalls = 3;
  s.clearExcludeTools = {"todo"};
  const Walked w = walk(raw, f(), s);
  const Traffic before = traffic(raw), after = traffic(w.list);

  // The newest 2,000 tokens of outputs are four rounds: c8 to c11 stay, c0 to c7 go,
  // except the excluded tool's.
  for (int r = 0; r < 12; ++r) {
    const std::string id = fmt::format("c{}", r);
    const std::string& original = before.output(id)->text;
    const std::string& text = after.output(id)->text;
    if (r >= 8 || r == 2) {
      EXPECT_EQ(text, original) << id;
      continue;
    }
    const std::string stub = fmt::format(
        "[KEVO: old tool output cleared, was 2000 chars id={} \u2014 from read "
        R"({{"path":"src/f{}.cpp"}}; run the call again if it is needed])",
        store::archiveId(original), r);
    EXPECT_EQ(text, stub) << id;
    EXPECT_NE(std::find(w.archived.begin(), w.archived.end(), original), w.archived.end()) << id;
  }
  EXPECT_EQ(w.tally.Pruned, 7);

  // Off with a negative window, or without the archive to hold the originals.
  Settings off = s;
  off.clearKeepTokens = -1;
  EXPECT_EQ(walk(raw, f(), off).tally.Pruned, 0);
  off = s;
  off.pruneArchive = false;
  EXPECT_EQ(walk(raw, f(), off).tally.Pruned, 0);
}

// ---- the rules for one stale output -----------------------------------------------------

struct Round {
  Call call;
  std::string output;
  bool error = false;
};

// The rounds, then a stale tail: every output here is stale.
Session staleRounds(std::vector<Round> rounds) {
  Session s{userTurn("task")};
  for (Round& r : rounds) addRound(s, std::move(r.call), std::move(r.output), r.error);
  addStaleTail(s);
  return s;
}

// The round is among the last keepRecent + 1 entries (keepRecent 2).
Session recentRound(Round r) {
  Session s{userTurn("task"), assistantTurn("a")};
  addRound(s, std::move(r.call), std::move(r.output), r.error);
  return s;
}

TEST_P(HistoryWalk, StaleOutputRules) {
  const std::string dup(kDuplicateMarker);
  const std::string errored = std::string(250, 'x') + "\nError: boom";
  const std::string traceback = std::string(300, 'y') + "\nTraceback (most recent call last):";
  const std::string at200 = std::string(188, 'z') + "\nError: boom";
  const std::string clean300(300, 'p');
  const std::string big = std::string(2500, 'h') + std::string(2500, 't');
  const std::string big2(4000, 'g');
  const std::string atLimit(1000, 'l');
  ASSERT_EQ(at200.size(), 200u);
  const Call readA = call("c1", "read", R"({"path":"a.txt"})");
  const Call make = call("c1", "bash", R"({"command":"make"})");
  auto again = [](Call c, std::string id) {
    c.id = std::move(id);
    return c;
  };

  struct Case {
    const char* name;
    Session session;
    // Each output's text afterwards; none: as it came.
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
    std::vector<std::string> archived;
    tStats tally;
    bool needsErrorFlag = false;  // holds where the format carries the client's flag
    bool archive = true;
  };
  Session parallel{userTurn("task"),
                   assistantTurn("", {}, {call("c1", "ls", "{}"), call("c2", "ls", "{}")}),
                   resultsTurn({{"c1", "a"}, {"c2", "a"}})};
  addRound(parallel, call("c3", "ls", "{}"), "a");
  addStaleTail(parallel);
  Session laterRecent{userTurn("task")};
  addRound(laterRecent, readA, "v1");
  laterRecent.push_back(userTurn("next"));
  laterRecent.push_back(assistantTurn("a"));
  addRound(laterRecent, again(readA, "c2"), "v1");

  const std::vector<Case> cases = {
      // duplicates
      {"a repeated call printing the same: the earlier output becomes the marker",
       staleRounds({{readA, "v1"}, {again(readA, "c2"), "v1"}}),
       {{"c1", dup}, {"c2", std::nullopt}},
       {},
       {.Deduped = 1}},
      {"a repeated call printing something else: the earlier output is a fact of its own",
       staleRounds({{readA, "v1"}, {again(readA, "c2"), "v2"}}),
       {{"c1", std::nullopt}, {"c2", std::nullopt}},
       {},
       {}},
      {"other arguments make another call",
       staleRounds({{readA, "v1"}, {call("c2", "read", R"({"path":"b.txt"})"), "v2"}}),
       {{"c1", std::nullopt}, {"c2", std::nullopt}},
       {},
       {}},
      {"another name makes another call",
       staleRounds({{readA, "v1"}, {call("c2", "cat", R"({"path":"a.txt"})"), "v2"}}),
       {{"c1", std::nullopt}, {"c2", std::nullopt}},
       {},
       {}},
      {"three identical calls, two in parallel: only the last output stays",
       parallel,
       {{"c1", dup}, {"c2", dup}, {"c3", std::nullopt}},
       {},
       {.Deduped = 2}},
      {"the later call is recent: the stale output still yields to it",
       laterRecent,
       {{"c1", dup}, {"c2", std::nullopt}},
       {},
       {.Deduped = 1}},
      // errored outputs
      {"ends in an error: the first 200 bytes and the marker, the original archived",
       staleRounds({{make, errored}}),
       {{"c1", errored.substr(0, 200) + std::string(kErroredMarker)}},
       {errored},
       {.Purged = 1}},
      {"ends in a traceback",
       staleRounds({{make, traceback}}),
       {{"c1", traceback.substr(0, 200) + std::string(kErroredMarker)}},
       {traceback},
       {.Purged = 1}},
      {"an error of exactly 200 bytes stays",
       staleRounds({{make, at200}}),
       {{"c1", std::nullopt}},
       {},
       {}},
      {"marked as failed by the client",
       staleRounds({{make, clean300, true}}),
       {{"c1", clean300.substr(0, 200) + std::string(kErroredMarker)}},
       {clean300},
       {.Purged = 1},
       true},
      {"a recent errored output stays",
       recentRound({make, errored}),
       {{"c1", std::nullopt}},
       {},
       {}},
      // oversized outputs
      {"oversized: the marker names the archived original",
       staleRounds({{readA, big}}),
       {{"c1", prunedMarker(big, 100, store::archiveId(big))}},
       {big},
       {.Pruned = 1}},
      {"exactly maxToolChars stays",
       staleRounds({{readA, atLimit}}),
       {{"c1", std::nullopt}},
       {},
       {}},
      {"two oversized outputs are archived in their order",
       staleRounds({{readA, big}, {call("c2", "read", R"({"path":"b.txt"})"), big2}}),
       {{"c1", prunedMarker(big, 100, store::archiveId(big))},
        {"c2", prunedMarker(big2, 100, store::archiveId(big2))}},
       {big, big2},
       {.Pruned = 2}},
      {"archive off: the marker names no id and nothing is archived",
       staleRounds({{readA, big}}),
       {{"c1", prunedMarker(big, 100, "")}},
       {},
       {.Pruned = 1},
       false,
       false},
      {"a recent oversized output stays",
       recentRound({readA, big}),
       {{"c1", std::nullopt}},
       {},
       {}},
  };

  for (const Case& c : cases) {
    Settings s = base(2);
    s.pruneArchive = c.archive;
    const Array raw = render(c.session);
    const Walked w = walk(raw, f(), s);
    const bool holds = !c.needsErrorFlag || wire().flagsErrors;
    EXPECT_EQ(w.tally, holds ? c.tally : tStats{}) << c.name;
    EXPECT_EQ(w.archived, holds ? c.archived : std::vector<std::string>{}) << c.name;
    const Traffic before = traffic(raw);
    const Traffic after = traffic(w.list);
    for (const auto& [id, want] : c.want) {
      const Use* was = before.output(id);
      const Use* got = after.output(id);
      ASSERT_TRUE(was && got) << c.name << ": " << id;
      EXPECT_EQ(got->text, holds && want ? *want : was->text) << c.name << ": " << id;
    }
    // A pruned marker names exactly the id of a text handed to the archive.
    std::set<std::string> archivedIds;
    for (const std::string& t : w.archived) archivedIds.insert(store::archiveId(t));
    for (const Use& o : after.outputs) {
      if (!o.text.starts_with(kPrunedPrefix)) continue;
      const size_t at = o.text.find(" id=");
      if (!c.archive) {
        EXPECT_EQ(at, std::string::npos) << c.name;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << c.name;
      EXPECT_TRUE(archivedIds.contains(o.text.substr(at + 4, 8))) << c.name << ": " << o.text;
    }
  }
}

// ---- reasoning --------------------------------------------------------------------------

TEST_P(HistoryWalk, StaleReasoningIsRemovedAndRecentKept) {
  Session session{userTurn("task"), assistantTurn("plan", {"r-text"})};
  addRound(session, call("c1", "read", R"({"path":"a.txt"})"), "ok", false, {"r-call"});
  session.push_back(assistantTurn("", {"r-lone-1", "r-lone-2"}));
  session.push_back(userTurn("next"));
  session.push_back(assistantTurn("recent", {"r-recent"}));
  session.push_back(assistantTurn("b"));
  const Array raw = render(session);
  auto entryOf = [&](std::string_view reasoning) {
    for (size_t j = 0; j < raw.size(); ++j)
      if (wire().reasoningOf(raw[j]) == reasoning) return j;
    ADD_FAILURE() << "no entry carries " << reasoning;
    return size_t{0};
  };
  const size_t withText = entryOf("r-text");
  const size_t withCall = entryOf("r-call");
  const size_t lone = entryOf("r-lone-1r-lone-2");
  const size_t recent = entryOf("r-recent");
  ASSERT_LT(lone, plainStaleEnd(raw, f(), 2));
  ASSERT_GE(recent, raw.size() - 3);

  const Walked w = walk(raw, f(), base(2));
  EXPECT_GT(w.tally.Reasoning, 0);
  EXPECT_EQ(wire().reasoningOf(w.list[withText]), "");
  EXPECT_EQ(wire().reasoningOf(w.list[withCall]), "");
  const std::string loneLeft = wire().loneReasoning == LoneReasoning::Kept ? "r-lone-1r-lone-2"
                               : wire().loneReasoning == LoneReasoning::LastPartKept ? "r-lone-2"
                                                                                     : "";
  EXPECT_EQ(wire().reasoningOf(w.list[lone]), loneLeft);
  EXPECT_EQ(compact(w.list[recent]), compact(raw[recent]));
  // The text and the call beside the reasoning stay.
  const std::string all = compact(Value(w.list));
  EXPECT_NE(all.find(R"("plan")"), std::string::npos);
  EXPECT_EQ(traffic(w.list).calls.size(), 1u);

  if (wire().loneReasoning == LoneReasoning::LastPartKept) {
    // A turn never ends up empty: its last thinking block stays, signature and all.
    ASSERT_EQ(blocksOf(w.list[lone])->size(), 1u);
    EXPECT_EQ(blocksOf(w.list[lone])->front(), blocksOf(raw[lone])->back());
  }
  if (wire().loneReasoning == LoneReasoning::Removed) {
    // A reasoning item keeps an empty summary and its encrypted content.
    for (size_t j : {withText, withCall, lone}) {
      ASSERT_TRUE(w.list[j].find("summary")) << j;
      EXPECT_EQ(compact(*w.list[j].find("summary")), "[]") << j;
      EXPECT_EQ(member(w.list[j], "encrypted_content"), member(raw[j], "encrypted_content")) << j;
    }
  }

  Settings off = base(2);
  off.stripReasoning = false;
  const Walked kept = walk(raw, f(), off);
  EXPECT_EQ(kept.tally.Reasoning, 0);
  for (size_t j : {withText, withCall, lone, recent})
    EXPECT_EQ(wire().reasoningOf(kept.list[j]), wire().reasoningOf(raw[j])) << j;
}

// ---- masking ----------------------------------------------------------------------------

TEST_P(HistoryWalk, SecretsAreMaskedInEveryEntryAndNeverArchived) {
  const Array raw = render(richSession());
  const Traffic before = traffic(raw);
  for (const Variant& v : variants(raw.size())) {
    const Walked w = walk(raw, f(), v.settings, v.deferred);
    // Five fields hold a secret: two calls' arguments and three outputs.
    EXPECT_EQ(w.tally.Redacted, 5) << v.name;
    for (size_t j = 0; j < w.list.size(); ++j)
      EXPECT_FALSE(holdsSecret(compact(w.list[j]))) << v.name << ", entry " << j;
    for (const std::string& t : w.archived) EXPECT_FALSE(holdsSecret(t)) << v.name;
    const Traffic after = traffic(w.list);
    for (const char* id : {"c1", "c6"}) {
      ASSERT_TRUE(after.call(id)) << v.name << ": " << id;
      EXPECT_NE(after.call(id)->text.find(kRedacted), std::string::npos) << v.name << ": " << id;
    }
    // The recent output is masked in place, the rest of it as it came.
    ASSERT_TRUE(after.output("c6")) << v.name;
    EXPECT_EQ(after.output("c6")->text, masked(before.output("c6")->text)) << v.name;
  }
  // The stale outputs reach the archive masked, the rest of them as they came.
  const Walked w = walk(raw, f(), base(2));
  const std::vector<std::string> want = {masked(before.output("c1")->text),
                                         masked(before.output("c2")->text)};
  for (const std::string& text : want)
    EXPECT_NE(std::find(w.archived.begin(), w.archived.end(), text), w.archived.end())
        << text.substr(0, 40);
}

// ---- pairing ----------------------------------------------------------------------------

TEST_P(HistoryWalk, EveryCallKeepsItsOutput) {
  for (const Session& session : {richSession(), runSession()}) {
    const Array raw = render(session);
    const Traffic before = traffic(raw);
    std::multiset<std::string> callIds;
    for (const Use& c : before.calls) callIds.insert(c.id);
    for (const Variant& v : variants(raw.size())) {
      const Walked w = walk(raw, f(), v.settings, v.deferred);
      ASSERT_EQ(w.list.size(), raw.size()) << v.name;
      const Traffic after = traffic(w.list);
      std::multiset<std::string> calls, outputs;
      for (const Use& c : after.calls) calls.insert(c.id);
      for (const Use& o : after.outputs) outputs.insert(o.id);
      EXPECT_EQ(calls, callIds) << v.name;
      EXPECT_EQ(outputs, callIds) << v.name;
      for (size_t j = 0; j < raw.size(); ++j) {
        EXPECT_EQ(member(w.list[j], "role"), member(raw[j], "role")) << v.name << ", entry " << j;
        EXPECT_EQ(member(w.list[j], "type"), member(raw[j], "type")) << v.name << ", entry " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Walk, HistoryWalk, ::testing::ValuesIn(kWires),
                         [](const ::testing::TestParamInfo<Wire>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kevo::transform
