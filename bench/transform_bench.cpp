// End-to-end cost of the chat transformation on realistic agent conversations:
// parse, mask, prune, digest, archive, fingerprint, serialize.
//
// The bodies are built from real command outputs (tests/data/digest), generated
// source files and JSON replies, with a tools array, reasoning traces, repeated
// reads and a few secrets, at about 100 KB, 1 MB and 5 MB. Settings are the
// defaults; the archive is written to a scratch directory.

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/spans.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/bridge.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/context_limit.h"
#include "kevoproxy/transform/entry_reuse.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/redact.h"
#include "kevoproxy/transform/shape.h"
#include "kevoproxy/util/log.h"

// ---- heap accounting: the peak number of live bytes during one call ----------

namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void noteAlloc(void* p) {
  if (!p) return;
  const int64_t now = gLive.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
// The replaced operators pair malloc with free themselves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p) gLive.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

namespace fs = std::filesystem;
using kevo::json::quoteString;

std::string fixture(const char* name) {
  std::ifstream in(fs::path(KEVO_TESTDATA) / "digest" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A deterministic pseudo-random stream.
struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

std::string sourceFile(Rng& r, int id) {
  static const char* kLines[] = {
      "  for (size_t i = 0; i < items.size(); ++i) {",
      "    if (items[i].weight > limit) return std::nullopt;",
      "  auto it = index_.find(key);",
      "  // Keep the cache warm: the next request reads the same rows.",
      "  std::lock_guard<std::mutex> lock(mu_);",
      "  total += static_cast<int64_t>(row.count) * scale;",
      "  return {begin, end};",
      "}",
      "",
      "template <class T> T clampTo(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }",
  };
  std::string out = "#include \"module" + std::to_string(id) + ".h\"\n\nnamespace app {\n\n";
  const size_t lines = 80 + r.below(400);
  for (size_t i = 0; i < lines; ++i) {
    if (i % 25 == 0)
      out += "int Module" + std::to_string(id) + "::step" + std::to_string(i) + "() {\n";
    out += kLines[r.below(std::size(kLines))];
    out += '\n';
  }
  return out + "\n}  // namespace app\n";
}

std::string jsonReply(Rng& r) {
  std::string out = "[\n";
  const size_t n = 30 + r.below(200);
  for (size_t i = 0; i < n; ++i) {
    out += "  {\"id\": " + std::to_string(r.below(1000000)) + ", \"name\": \"item-" +
           std::to_string(i) + "\", \"price\": " + std::to_string(r.below(10000)) +
           ".25, \"tags\": [\"a\", \"b\"], \"active\": " + (i % 3 ? "true" : "false") + "}";
    out += i + 1 < n ? ",\n" : "\n";
  }
  return out + "]\n";
}

const char* kTools = R"([
{"type":"function","function":{"name":"read_file","description":"Read a file from the workspace and return its full contents with line numbers.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path relative to the workspace root."},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]}}},
{"type":"function","function":{"name":"bash","description":"Run a shell command in the workspace and return its standard output and error.","parameters":{"type":"object","properties":{"command":{"type":"string"},"timeout":{"type":"integer","description":"Seconds."}},"required":["command"]}}},
{"type":"function","function":{"name":"edit","description":"Replace an exact text in a file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"}},"required":["path","old","new"]}}},
{"type":"function","function":{"name":"write","description":"Write a whole file.","parameters":{"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]}}},
{"type":"function","function":{"name":"grep","description":"Search files for a regular expression.","parameters":{"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string"}},"required":["pattern"]}}},
{"type":"function","function":{"name":"list_dir","description":"List a directory.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}}
])";

struct Step {
  std::string name, args, output;
};

// An agent at work: each chunk() is its next round (a call with reasoning on every
// other one, the tool's output, and a short user turn every sixth round), as the JSON
// text of the messages with a leading comma. Deterministic: the same rounds each run.
class Agent {
 public:
  Agent()
      : gitLog_(fixture("git_log.txt")),
        grep_(fixture("grep_rn.txt")),
        make_(fixture("make_gxx_error.txt")),
        pytest_(fixture("pytest_fail.txt")),
        lsStatusDiff_(fixture("ls_la.txt") + fixture("git_status.txt") + fixture("git_diff.txt")) {
    for (int i = 0; i < 24; ++i) files_.push_back(sourceFile(r_, i));
  }

  // The system prompt and the first user turn.
  static std::string opening() {
    return "{\"role\":\"system\",\"content\":" +
           quoteString(std::string(3000, 's').replace(0, 30, "You are a coding agent. ")) +
           "},{\"role\":\"user\",\"content\":\"Fix the failing build and the tests.\"}";
  }

  std::string chunk() {
    std::string out = call(step(i_), i_ % 2 == 0);
    if (i_ % 6 == 0) out += ",{\"role\":\"user\",\"content\":\"Good, keep going.\"}";
    return out;
  }

  // The agent's current run after a last user turn: three test runs.
  std::string currentRun() {
    std::string out = ",{\"role\":\"user\",\"content\":\"Now run the tests again.\"}";
    for (int k = 0; k < 3; ++k) out += call(step(6), true);
    return out;
  }

 private:
  static std::string cmd(const std::string& c) { return "{\"command\":" + quoteString(c) + "}"; }

  Step step(size_t i) {
    switch (i % 9) {
      case 0:
      case 4: {
        const size_t f = r_.below(files_.size());  // re-reads make duplicates
        files_[f] += "// edited in step " + std::to_string(i) + "\n";
        return {"read_file", "{\"path\":\"src/module" + std::to_string(f) + ".cpp\"}", files_[f]};
      }
      case 1:
        return {"bash", cmd("git log -n 40"), gitLog_};
      case 2:
        return {"bash", cmd("grep -rn encode json/"), grep_};
      case 3:
        return {"bash", cmd("cmake --build build"), make_};
      case 5:
        return {"bash", cmd("curl -s localhost:8080/api/items"), jsonReply(r_)};
      case 6:
        return {"bash", cmd("python -m pytest -q"), pytest_};
      case 7:
        return {"bash", cmd("env | grep KEY"),
                "HOME=/home/dev\nOPENAI_API_KEY=sk-" + std::string(48, 'a' + r_.below(26)) +
                    "\nDATABASE_URL=postgres://app:hunter2hunter2@db:5432/app\n"};
      default:
        return {"bash", cmd("ls -la && git status && git diff"), lsStatusDiff_};
    }
  }

  std::string call(const Step& s, bool reasoning) {
    const std::string id = "call_" + std::to_string(i_);
    std::string msgs = ",{\"role\":\"assistant\",\"content\":\"\",";
    if (reasoning)
      msgs += "\"reasoning_content\":\"I should look at the next file before editing.\",";
    msgs += "\"tool_calls\":[{\"id\":\"" + id +
            "\",\"type\":\"function\",\"function\":{\"name\":\"" + s.name +
            "\",\"arguments\":" + quoteString(s.args) + "}}]}";
    msgs += ",{\"role\":\"tool\",\"tool_call_id\":\"" + id +
            "\",\"content\":" + quoteString(s.output) + "}";
    ++i_;
    return msgs;
  }

  Rng r_;
  std::string gitLog_, grep_, make_, pytest_, lsStatusDiff_;
  std::vector<std::string> files_;
  size_t i_ = 0;
};

std::string requestBody(std::string_view messages) {
  return "{\"model\":\"qwen3-coder\",\"stream\":true,\"temperature\":0.7,\"tools\":" +
         std::string(kTools) + ",\"messages\":[" + std::string(messages) + "]}";
}

// An agent conversation of about `target` bytes.
std::string conversation(size_t target) {
  Agent a;
  std::string msgs = Agent::opening();
  while (msgs.size() < target) msgs += a.chunk();
  return requestBody(msgs + a.currentRun());
}

// The settings a process has before any configuration is applied.
const kevo::Settings kDefaults{};
// An upstream that reports prompt caching.
// A conversation's memory kept from request to request, as the ledger keeps it,
// with a governor that cuts only 8,192 tokens or more at once (as under caching).
class KeptConversation : public kevo::transform::Conversation {
 public:
  void begin(const kevo::json::Array&, std::string_view, kevo::transform::Remembered& m) override {
    m.previous = &memory_;
    m.governor = [](const kevo::transform::CutEstimate& e) { return e.removed >= 8192; };
  }
  void end(kevo::transform::Remembered& m) override { memory_ = std::move(m.next); }

 private:
  kevo::transform::ForwardMemory memory_;
};

// A conversation asked every time but never known: its key changes from one request
// to the next (a session that drops its oldest rounds changes the messages its key
// is made of), so nothing it remembered comes back.
class UnknownConversation : public kevo::transform::Conversation {
 public:
  void begin(const kevo::json::Array&, std::string_view, kevo::transform::Remembered&) override {}
  void end(kevo::transform::Remembered&) override {}
};

const kevo::transform::ChatRequest kReq{"POST", "/v1/chat/completions", "", "default",
                                        "http://127.0.0.1:8888"};

void BM_TransformRequest(benchmark::State& state) {
  const std::string input = conversation(static_cast<size_t>(state.range(0)));
  std::string body;
  body.reserve(input.size());
  int64_t peak = 0;
  size_t outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body.assign(input);
    kevo::transform::clearMemo();  // a body never seen: the memo only adds its upkeep
    const int64_t base = gLive.load();
    gPeak.store(base);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::transformRequest(kReq, body, kDefaults));
    state.PauseTiming();
    peak = std::max(peak, gPeak.load() - base);
    outSize = body.size();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["body_KB"] = static_cast<double>(input.size()) / 1024;
  state.counters["out_KB"] = static_cast<double>(outSize) / 1024;
  // Heap held on top of the received body at the worst moment, in bodies.
  state.counters["extra_copies"] = static_cast<double>(peak) / static_cast<double>(input.size());
}
BENCHMARK(BM_TransformRequest)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- steady state: the same conversation one round further on each request ------

// A conversation of about `target` bytes that moves on one round per request: a new
// round comes in at the end and the oldest leaves, so each request but the first
// brings exactly one round never seen before, as an agent's next request does.
class MovingConversation {
 public:
  explicit MovingConversation(size_t target) {
    while (size_ < target) push();
  }
  // The next request of a window that keeps its size: the oldest round goes.
  void advance() {
    size_ -= rounds_.front().size();
    rounds_.pop_front();
    push();
  }
  // The next request as an agent sends it: everything before, one round more.
  void grow() { push(); }
  std::string body() const {
    std::string m = Agent::opening();
    m.reserve(size_ + m.size());
    for (const std::string& r : rounds_) m += r;
    return requestBody(m);
  }

 private:
  void push() {
    rounds_.push_back(agent_.chunk());
    size_ += rounds_.back().size();
  }
  Agent agent_;
  std::deque<std::string> rounds_;
  size_t size_ = 0;
};

// Arg 0: body size. Arg 1: 0 steady state (the memo has seen all but the newest
// round), 1 first sight (the memo is emptied before each request), 2 memo off.
// Arg 2: 1 archive on (the default), 0 off.
void BM_TransformSteady(benchmark::State& state) {
  MovingConversation conv(static_cast<size_t>(state.range(0)));
  const int64_t mode = state.range(1);
  kevo::Settings s;
  s.pruneArchive = state.range(2) != 0;
  // Arg 3: 1 the conversation's memory kept between requests, as the ledger does; 2 a
  // conversation never known; 0 none.
  kevo::transform::ChatRequest req = kReq;
  KeptConversation kept;
  UnknownConversation unknown;
  if (state.range(3) == 1) req.conversation = &kept;
  if (state.range(3) == 2) req.conversation = &unknown;
  // Arg 4: 0 the whole tree, as before entries were taken by their bytes.
  kevo::transform::setEntryReuseEnabled(state.range(4) != 0);
  kevo::transform::clearMemo();
  kevo::transform::setMemoEnabled(mode != 2);
  std::string body = conv.body();
  kevo::transform::transformRequest(req, body, s);  // the session's first request
  int64_t bytes = 0;
  size_t inSize = 0, outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    conv.advance();
    body = conv.body();
    inSize = body.size();
    bytes += static_cast<int64_t>(inSize);
    if (mode == 1) kevo::transform::clearMemo();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::transformRequest(req, body, s));
    state.PauseTiming();
    outSize = body.size();
    state.ResumeTiming();
  }
  kevo::transform::setMemoEnabled(true);
  kevo::transform::setEntryReuseEnabled(true);
  state.SetBytesProcessed(bytes);
  state.counters["body_KB"] = static_cast<double>(inSize) / 1024;
  state.counters["out_KB"] = static_cast<double>(outSize) / 1024;
  state.counters["memo_MB"] = static_cast<double>(kevo::transform::memoBytes()) / (1 << 20);
}
BENCHMARK(BM_TransformSteady)
    ->ArgsProduct({{1 << 20, 5 << 20}, {0, 1, 2}, {1, 0}, {0}, {1}})
    ->ArgsProduct({{1 << 20, 5 << 20}, {0}, {1, 0}, {1}, {1, 0}})
    ->ArgsProduct({{1 << 20}, {0, 1}, {1}, {2}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the time goes: each stage alone on the same 1 MB body.
const std::string& body1MB() {
  static const std::string b = conversation(1 << 20);
  return b;
}

void BM_Stage_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kevo::json::parse(body1MB()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_Parse)->Unit(benchmark::kMillisecond);

// The raw scan of a body into its history's entries, and their hashes.
void BM_Stage_EntrySpans(benchmark::State& state) {
  const std::string& body = body1MB();
  for (auto _ : state) {
    std::optional<kevo::json::ListSpans> spans = kevo::json::findListSpans(body, "messages");
    benchmark::DoNotOptimize(spans);
    if (state.range(0) != 0)
      for (const kevo::json::Span& e : spans->elements)
        benchmark::DoNotOptimize(kevo::transform::rawEntryHash(e.of(body)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Stage_EntrySpans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Stage_EstTokens(benchmark::State& state) {
  const auto tree = kevo::json::parse(body1MB());
  for (auto _ : state)
    benchmark::DoNotOptimize(kevo::transform::estTokens(*tree->find("messages")));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_EstTokens)->Unit(benchmark::kMillisecond);

void BM_Stage_RedactSecretsIn(benchmark::State& state) {
  const auto tree = kevo::json::parse(body1MB());
  for (auto _ : state) {
    state.PauseTiming();
    kevo::json::Array messages = tree->find("messages")->arr();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::redactSecretsIn(messages));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_RedactSecretsIn)->Unit(benchmark::kMillisecond);

// Arg 0: defaults; 1: without masking; 2: without masking and archive; 3: also
// without digests.
void BM_Stage_TransformMessages(benchmark::State& state) {
  const auto tree = kevo::json::parse(body1MB());
  kevo::Settings s;
  s.redactSecrets = state.range(0) < 1;
  s.pruneArchive = state.range(0) < 2;
  s.filterToolOutput = state.range(0) < 3;
  for (auto _ : state) {
    state.PauseTiming();
    kevo::json::Array messages = tree->find("messages")->arr();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::transformMessages(messages, s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_TransformMessages)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Stage_Serialize(benchmark::State& state) {
  const auto tree = kevo::json::parse(body1MB());
  std::string out;
  for (auto _ : state) {
    out.clear();
    kevo::json::writeCompact(*tree, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_Serialize)->Unit(benchmark::kMillisecond);

// ---- the same conversations in the Anthropic and Responses formats ----------------

using kevo::json::Array;
using kevo::json::Object;
using kevo::json::Value;

std::string_view textOr(const Value* v) {
  return v ? v->strOr() : std::string_view();
}

// The chat conversation as an agent on /v1/messages sends it: tool calls as
// tool_use blocks (reasoning as signed thinking), each result in a user turn.
std::string anthropicConversation(size_t target) {
  auto chat = kevo::json::parse(conversation(target));
  Array messages;
  std::string system;
  for (const Value& m : chat->find("messages")->arr()) {
    const std::string_view role = textOr(m.find("role"));
    if (role == "system") {
      system = std::string(textOr(m.find("content")));
    } else if (role == "user") {
      messages.push_back(Value(Object{
          {"role", Value("user")},
          {"content", Value(Array{Value(Object{{"type", Value("text")},
                                               {"text", Value(textOr(m.find("content")))}})})}}));
    } else if (role == "assistant") {
      Array blocks;
      if (const Value* r = m.find("reasoning_content"))
        blocks.push_back(Value(Object{{"type", Value("thinking")},
                                      {"thinking", *r},
                                      {"signature", Value(std::string(300, 'S'))}}));
      for (const Value& c : m.find("tool_calls")->arr()) {
        const Value* fn = c.find("function");
        blocks.push_back(
            Value(Object{{"type", Value("tool_use")},
                         {"id", *c.find("id")},
                         {"name", *fn->find("name")},
                         {"input", *kevo::json::parse(fn->find("arguments")->str())}}));
      }
      messages.push_back(
          Value(Object{{"role", Value("assistant")}, {"content", Value(std::move(blocks))}}));
    } else if (role == "tool") {
      messages.push_back(Value(
          Object{{"role", Value("user")},
                 {"content", Value(Array{Value(Object{{"type", Value("tool_result")},
                                                      {"tool_use_id", *m.find("tool_call_id")},
                                                      {"content", *m.find("content")}})})}}));
    }
  }
  Value body(Object{{"model", Value("claude-sonnet-4-5")},
                    {"max_tokens", Value::integer(32000)},
                    {"stream", Value(true)},
                    {"system", Value(system)},
                    {"messages", Value(std::move(messages))}});
  return kevo::json::writeCompact(body);
}

// The chat conversation as a Responses client sends it: encrypted reasoning
// items replayed each turn, function calls and outputs as items.
std::string responsesConversation(size_t target) {
  auto chat = kevo::json::parse(conversation(target));
  Array input;
  for (const Value& m : chat->find("messages")->arr()) {
    const std::string_view role = textOr(m.find("role"));
    if (role == "system" || role == "user") {
      input.push_back(Value(Object{
          {"type", Value("message")},
          {"role", Value(role == "system" ? "developer" : "user")},
          {"content", Value(Array{Value(Object{{"type", Value("input_text")},
                                               {"text", Value(textOr(m.find("content")))}})})}}));
    } else if (role == "assistant") {
      if (const Value* r = m.find("reasoning_content"))
        input.push_back(Value(Object{
            {"type", Value("reasoning")},
            {"summary", Value(Array{Value(Object{{"type", Value("summary_text")}, {"text", *r}})})},
            {"encrypted_content", Value("gAAAAAB" + std::string(600, 'e'))}}));
      for (const Value& c : m.find("tool_calls")->arr()) {
        const Value* fn = c.find("function");
        input.push_back(Value(Object{{"type", Value("function_call")},
                                     {"call_id", *c.find("id")},
                                     {"name", *fn->find("name")},
                                     {"arguments", *fn->find("arguments")}}));
      }
    } else if (role == "tool") {
      input.push_back(Value(Object{{"type", Value("function_call_output")},
                                   {"call_id", *m.find("tool_call_id")},
                                   {"output", *m.find("content")}}));
    }
  }
  Value body(Object{{"model", Value("gpt-5-codex")},
                    {"store", Value(false)},
                    {"stream", Value(true)},
                    {"include", Value(Array{Value("reasoning.encrypted_content")})},
                    {"input", Value(std::move(input))}});
  return kevo::json::writeCompact(body);
}

// Arg 0: Anthropic, 1: Responses; arg 1: body size.
void BM_TransformBridge(benchmark::State& state) {
  const bool anthropic = state.range(0) == 0;
  const size_t size = static_cast<size_t>(state.range(1));
  const std::string input = anthropic ? anthropicConversation(size) : responsesConversation(size);
  const std::string_view kind =
      anthropic ? kevo::transform::kAnthropic : kevo::transform::kResponses;
  std::string body;
  body.reserve(input.size());
  size_t outSize = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body.assign(input);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        kevo::transform::transformBridge("POST", "/v1/x", kind, body, kDefaults));
    outSize = body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["body_KB"] = static_cast<double>(input.size()) / 1024;
  state.counters["out_KB"] = static_cast<double>(outSize) / 1024;
}
BENCHMARK(BM_TransformBridge)
    ->ArgsProduct({{0, 1}, {289 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two new chat stages alone on the pruned 1 MB tree. The cap runs with a window
// the history fits in (every message is estimated, nothing dropped) and with one
// it does not (groups dropped); shaping with the defaults plus filter and caps.
void BM_Stage_ContextLimit(benchmark::State& state) {
  auto tree = kevo::json::parse(body1MB());
  kevo::Settings s;
  s.pruneArchive = false;
  kevo::transform::transformMessages(tree->find("messages")->arr(), s);
  s.contextWindow = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Array messages = tree->find("messages")->arr();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::enforceContextLimit(messages, s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_ContextLimit)->Arg(1 << 20)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_Stage_Shape(benchmark::State& state) {
  auto tree = kevo::json::parse(body1MB());
  kevo::Settings s;
  s.pruneArchive = false;
  kevo::transform::transformMessages(tree->find("messages")->arr(), s);
  tree->set("prompt_cache_key", Value("k"));  // the chat path fills it before shaping
  s.terse = s.effortRouting = s.toolFilter = true;
  s.maxOutputTokens = 4096;
  for (auto _ : state) {
    state.PauseTiming();
    Value body = *tree;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kevo::transform::shapeRequest(body, s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body1MB().size()));
}
BENCHMARK(BM_Stage_Shape)->Unit(benchmark::kMillisecond);

// The moving conversation's requests give the same bodies with the memo on and
// off (defaults, and settings that cut nearly everything). Returns the exit status.
int checkMemo() {
  kevo::Settings eager;
  eager.keepRecent = 0;
  eager.maxToolChars = 40;
  eager.headTail = 7;
  int requests = 0;
  for (const kevo::Settings& s : {kevo::Settings{}, eager}) {
    MovingConversation conv(1 << 20);
    kevo::transform::clearMemo();
    for (int i = 0; i < 40; ++i, conv.advance()) {
      const std::string body = conv.body();
      std::string on = body, off = body;
      kevo::transform::setMemoEnabled(true);
      kevo::transform::transformRequest(kReq, on, s);
      kevo::transform::setMemoEnabled(false);
      kevo::transform::transformRequest(kReq, off, s);
      kevo::transform::setMemoEnabled(true);
      if (on != off) {
        std::fprintf(stderr, "memo check: request %d differs with the memo\n", i);
        return 1;
      }
      ++requests;
    }
  }
  std::printf("memo check: %d requests of about 1 MB, the same bytes with the memo on and off\n",
              requests);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --write-conversation=BYTES:PATH writes one generated body and exits (bench/proxy uses it).
  if (argc == 2 && std::string_view(argv[1]).starts_with("--write-conversation=")) {
    std::string_view arg = std::string_view(argv[1]).substr(21);
    const size_t colon = arg.find(':');
    if (colon == std::string_view::npos) return 2;
    std::ofstream(std::string(arg.substr(colon + 1)), std::ios::binary)
        << conversation(std::stoul(std::string(arg.substr(0, colon))));
    return 0;
  }
  // --write-session=BYTES:COUNT:DIR[:slide] writes COUNT successive request bodies
  // of one session of about BYTES as DIR/NNNN.json: each the last one and a round
  // more, as an agent sends them; with ":slide", a window of constant size whose
  // oldest round goes as each new one comes (its opening changes with every body).
  if (argc == 2 && std::string_view(argv[1]).starts_with("--write-session=")) {
    std::string arg(std::string_view(argv[1]).substr(16));
    bool slide = false;
    if (arg.ends_with(":slide")) {
      slide = true;
      arg.resize(arg.size() - 6);
    }
    const size_t a = arg.find(':'), b = arg.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) return 2;
    MovingConversation conv(std::stoul(arg.substr(0, a)));
    const size_t count = std::stoul(arg.substr(a + 1, b - a - 1));
    for (size_t i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%04zu.json", i);
      std::ofstream(fs::path(arg.substr(b + 1)) / name, std::ios::binary) << conv.body();
      if (slide)
        conv.advance();
      else
        conv.grow();
    }
    return 0;
  }
  // The archive goes beside the configuration file, here a scratch directory.
  const fs::path dir =
      fs::temp_directory_path() / ("kevo-transform-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  kevo::log::init((dir / "bench.log").string(), false);
  kevo::transform::warmRedaction();
  if (argc == 2 && std::string_view(argv[1]) == "--check-memo") {
    const int status = checkMemo();
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    return status;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
