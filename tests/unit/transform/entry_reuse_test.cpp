#include "kevoproxy/transform/entry_reuse.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/bridge.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/own_notice.h"
#include "temp_dir_test.h"

namespace kevo::transform {
namespace {

using json::Array;
using json::Object;
using json::Value;

// A JSON text of v as a client might send it: blanks everywhere and members in
// the reverse of the compact order, so that no entry's bytes are its compact form.
void loose(const Value& v, std::string& out) {
  if (v.isObject()) {
    out += "{ ";
    const Object& o = v.obj();
    for (size_t i = o.size(); i-- > 0;) {
      json::writeString(o[i].first, out);
      out += " : ";
      loose(o[i].second, out);
      if (i > 0) out += " ,\n ";
    }
    out += " }";
  } else if (v.isArray()) {
    out += "[ ";
    for (size_t i = 0; i < v.arr().size(); ++i) {
      if (i > 0) out += " , ";
      loose(v.arr()[i], out);
    }
    out += " ]";
  } else {
    json::writeCompact(v, out);
  }
}

std::string looseText(const Value& v) {
  std::string out;
  loose(v, out);
  return out;
}

// A conversation's memory kept between requests, as the ledger keeps it.
class Kept : public Conversation {
 public:
  explicit Kept(CutGovernor governor) : governor_(std::move(governor)) {}
  void begin(const Array&, std::string_view, Remembered& m) override {
    m.previous = &memory_;
    m.governor = governor_;
  }
  void end(Remembered& m) override { memory_ = std::move(m.next); }
  // Entries as received that the next request may take by their bytes.
  size_t kept() const { return memory_.receivedByRaw.size(); }

 private:
  CutGovernor governor_;
  ForwardMemory memory_;
};

std::string secret(int r) {
  return fmt::format("AKIA{:016X}", 0x1234500000ULL + static_cast<unsigned>(r));
}

// The output of round r: long, short, secret-bearing, failed, or the same as an
// earlier round's (a repeated call printing the same).
std::string output(int r) {
  switch (r % 6) {
    case 0:
      return fmt::format("listing {}\n", r) + std::string(3000 + 10 * r, 'x');
    case 1:
      return fmt::format("short {}", r);
    case 2:
      return fmt::format("key={} and more text {}\n", secret(r), r) + std::string(900, 'k');
    case 3:
      return std::string(700, 'e') + "\nerror: build failed\n";
    case 4:
      return "the same listing\n" + std::string(2000, 's');
    default:
      return fmt::format("line <{}> & \"quoted\" \u2028 \\ {}", r, std::string(650, 'z'));
  }
}
// Round 4, 10, 16, ... repeat one call, so later ones make earlier outputs duplicates.
std::string arguments(int r) {
  return r % 6 == 4 ? R"({"path":"same"})" : fmt::format(R"({{"path":"f{}","n":{}}})", r, r);
}

// The history entries of one round of each format.
using Round = std::function<Array(int r)>;

Array anthropicRound(int r) {
  const std::string id = fmt::format("t{}", r);
  Array blocks;
  if (r % 3 == 0)
    blocks.push_back(Value(Object{{"type", Value("thinking")},
                                  {"thinking", Value(fmt::format("thinking {}", r))},
                                  {"signature", Value("sig")}}));
  if (r == 20)
    blocks.push_back(
        Value(Object{{"type", Value("text")},
                     {"text", Value(std::string(kOwnNoticeStart) + " \u2014 3 older]\n\nok")}}));
  blocks.push_back(Value(Object{{"type", Value("tool_use")},
                                {"id", Value(id)},
                                {"name", Value("read")},
                                {"input", *json::parse(arguments(r))}}));
  Object result{
      {"type", Value("tool_result")}, {"tool_use_id", Value(id)}, {"content", Value(output(r))}};
  if (r % 6 == 3) result.emplace_back("is_error", Value(true));
  Array out{
      Value(Object{{"role", Value("assistant")}, {"content", Value(std::move(blocks))}}),
      Value(Object{{"role", Value("user")}, {"content", Value(Array{Value(std::move(result))})}})};
  if (r % 7 == 6)
    out.push_back(Value(Object{{"role", Value("user")}, {"content", Value("go on")}}));
  return out;
}

Array responsesRound(int r) {
  const std::string id = fmt::format("c{}", r);
  Array out;
  if (r % 3 == 0)
    out.push_back(Value(Object{
        {"type", Value("reasoning")},
        {"summary", Value(Array{Value(Object{{"type", Value("summary_text")},
                                             {"text", Value(fmt::format("why {}", r))}})})}}));
  if (r == 20)
    out.push_back(Value(Object{
        {"type", Value("message")},
        {"role", Value("assistant")},
        {"content", Value(Array{Value(Object{
                        {"type", Value("output_text")},
                        {"text", Value(std::string(kOwnNoticeStart) + " \u2014 3 older]")}})})}}));
  out.push_back(Value(Object{{"type", Value("function_call")},
                             {"call_id", Value(id)},
                             {"name", Value("read")},
                             {"arguments", Value(arguments(r))}}));
  out.push_back(Value(Object{{"type", Value("function_call_output")},
                             {"call_id", Value(id)},
                             {"output", Value(output(r))}}));
  if (r % 7 == 6)
    out.push_back(Value(
        Object{{"type", Value("message")}, {"role", Value("user")}, {"content", Value("go on")}}));
  return out;
}

Array chatRound(int r) {
  const std::string id = fmt::format("call_{}", r);
  Object call{
      {"role", Value("assistant")},
      {"content", Value()},
      {"tool_calls", Value(Array{Value(Object{
                         {"id", Value(id)},
                         {"type", Value("function")},
                         {"function", Value(Object{{"name", Value("read")},
                                                   {"arguments", Value(arguments(r))}})}})})}};
  if (r % 3 == 0) call.emplace_back("reasoning_content", Value(fmt::format("because {}", r)));
  if (r == 20)
    call.emplace_back("reasoning", Value(std::string(kOwnNoticeStart) + " \u2014 3 older]"));
  Array out{Value(std::move(call)), Value(Object{{"role", Value("tool")},
                                                 {"tool_call_id", Value(id)},
                                                 {"content", Value(output(r))}})};
  if (r % 7 == 6)
    out.push_back(Value(Object{{"role", Value("user")}, {"content", Value("go on")}}));
  return out;
}

struct Format {
  std::string_view kind;
  std::string_view list;
  Round round;
  Value first;  // the task
};

Format chat() {
  return {"chat", "messages", chatRound,
          Value(Object{{"role", Value("user")}, {"content", Value("the task")}})};
}
Format anthropic() {
  return {kAnthropic, "messages", anthropicRound,
          Value(Object{{"role", Value("user")}, {"content", Value("the task")}})};
}
Format responses() {
  return {
      kResponses, "input", responsesRound,
      Value(Object{
          {"type", Value("message")}, {"role", Value("user")}, {"content", Value("the task")}})};
}

// The body of request i: the history up to round i, and the events a session meets
// on the way (a client that rewinds its last round, one that drops its oldest
// rounds, one that edits an old round, a thinking rule of its own).
std::string bodyOf(const Format& f, int i) {
  Array history{f.first};
  if (f.kind == "chat")
    history.insert(history.begin(),
                   Value(Object{{"role", Value("system")}, {"content", Value("be brief")}}));
  int from = i >= 34 ? 8 : 0;  // the client drops its oldest rounds
  for (int r = from; r <= i; ++r) {
    // Request 27 is a rewound retry; from request 36 on, round 12 is edited, so
    // entries sent before come after one that is new.
    const int as = r == i && i == 27 ? 1000 + r : i >= 36 && r == 12 ? 2000 + r : r;
    Array round = f.round(as);
    for (Value& e : round) history.push_back(std::move(e));
  }
  Object root{{"model", Value("m")},
              {"max_tokens", Value::integer(100)},
              {std::string(f.list), Value(std::move(history))}};
  if (i >= 30 && i < 33 && f.kind == kAnthropic)
    root.emplace_back(
        "context_management",
        *json::parse(R"({"edits":[{"type":"clear_thinking_20251015","keep":"all"}]})"));
  return looseText(Value(std::move(root)));
}

// The settings of request i: defaults, tight enough to cut, with masking off for a
// while and other rules for another.
Settings settingsOf(int i) {
  Settings s;
  s.keepRecent = 4;
  s.maxToolChars = 1500;
  s.headTail = 300;
  s.clearKeepTokens = 3000;
  s.clearKeepCalls = 3;
  s.pruneRunKeepTokens = 2000;
  if (i >= 12 && i < 15) s.redactSecrets = false;
  if (i >= 38 && i < 40) s.maxToolChars = 1200;
  if (i >= 16 && i < 18) s.terse = true;
  if (i >= 22 && i < 24) s.contextWindow = 3000;
  return s;
}

// Rewrites body as the handler does; the estimated tokens saved.
int64_t forward(const Format& f, std::string& body, const Settings& s, Conversation& c) {
  if (f.kind != "chat") return transformBridge("POST", "/v1/x", f.kind, body, s, &c);
  const ChatRequest req{"POST", "/v1/chat/completions", "", "default", "http://127.0.0.1:1", &c};
  return transformRequest(req, body, s).saved;
}

// Where two texts part, with a little of each from there.
std::string firstDifference(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return fmt::format("at byte {}: \"{}\" against \"{}\"", i, a.substr(i, 80), b.substr(i, 80));
}

class EntryReuse : public TempDirTest {};

// The forwarded bytes with reuse on and off (the whole tree), request by request, for
// each format and governor: the same, masking included.
TEST_F(EntryReuse, ForwardsTheBytesOfTheWholeTree) {
  const std::pair<const char*, CutGovernor> governors[] = {
      {"every cut", {}},
      {"cuts of 2,000 tokens", [](const CutEstimate& e) { return e.removed >= 2000; }},
      {"no cut", [](const CutEstimate&) { return false; }},
  };
  for (const Format& f : {chat(), anthropic(), responses()}) {
    for (const auto& [name, governor] : governors) {
      Kept on(governor), off(governor);
      int rewritten = 0;
      for (int i = 0; i < 42; ++i) {
        const std::string body = bodyOf(f, i);
        const Settings s = settingsOf(i);
        std::string withReuse = body, whole = body;
        setEntryReuseEnabled(true);
        const int64_t savedOn = forward(f, withReuse, s, on);
        setEntryReuseEnabled(false);
        const int64_t savedOff = forward(f, whole, s, off);
        setEntryReuseEnabled(true);
        ASSERT_TRUE(withReuse == whole) << f.kind << ", " << name << ", request " << i << ": "
                                        << firstDifference(withReuse, whole);
        EXPECT_EQ(savedOn, savedOff) << f.kind << ", " << name << ", request " << i;
        EXPECT_EQ(withReuse.find("AKIA"),
                  s.redactSecrets ? std::string::npos : withReuse.find("AKIA"));
        rewritten += withReuse != body;
      }
      EXPECT_GT(rewritten, 30) << f.kind << ", " << name;
      EXPECT_GT(on.kept(), 40u) << f.kind << ", " << name;
    }
  }
}

}  // namespace
}  // namespace kevo::transform
