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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/redact.h"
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

// An agent conversation of about `target` bytes.
std::string conversation(size_t target) {
  Rng r;
  const std::string gitLog = fixture("git_log.txt"), grep = fixture("grep_rn.txt"),
                    make = fixture("make_gxx_error.txt"), pytest = fixture("pytest_fail.txt"),
                    ls = fixture("ls_la.txt"), status = fixture("git_status.txt"),
                    diff = fixture("git_diff.txt");
  std::vector<std::string> files;
  for (int i = 0; i < 24; ++i) files.push_back(sourceFile(r, i));

  auto cmd = [](const std::string& c) { return "{\"command\":" + quoteString(c) + "}"; };
  auto nextStep = [&](size_t i) -> Step {
    switch (i % 9) {
      case 0:
      case 4: {
        const size_t f = r.below(files.size());  // re-reads make duplicates
        files[f] += "// edited in step " + std::to_string(i) + "\n";
        return {"read_file", "{\"path\":\"src/module" + std::to_string(f) + ".cpp\"}", files[f]};
      }
      case 1:
        return {"bash", cmd("git log -n 40"), gitLog};
      case 2:
        return {"bash", cmd("grep -rn encode json/"), grep};
      case 3:
        return {"bash", cmd("cmake --build build"), make};
      case 5:
        return {"bash", cmd("curl -s localhost:8080/api/items"), jsonReply(r)};
      case 6:
        return {"bash", cmd("python -m pytest -q"), pytest};
      case 7:
        return {"bash", cmd("env | grep KEY"),
                "HOME=/home/dev\nOPENAI_API_KEY=sk-" + std::string(48, 'a' + r.below(26)) +
                    "\nDATABASE_URL=postgres://app:hunter2hunter2@db:5432/app\n"};
      default:
        return {"bash", cmd("ls -la && git status && git diff"), ls + status + diff};
    }
  };

  std::string msgs =
      "{\"role\":\"system\",\"content\":" +
      quoteString(std::string(3000, 's').replace(0, 30, "You are a coding agent. ")) +
      "},{\"role\":\"user\",\"content\":\"Fix the failing build and the tests.\"}";
  size_t i = 0;
  auto add = [&](const Step& s, bool reasoning) {
    const std::string id = "call_" + std::to_string(i);
    msgs += ",{\"role\":\"assistant\",\"content\":\"\",";
    if (reasoning)
      msgs += "\"reasoning_content\":\"I should look at the next file before editing.\",";
    msgs += "\"tool_calls\":[{\"id\":\"" + id +
            "\",\"type\":\"function\",\"function\":{\"name\":\"" + s.name +
            "\",\"arguments\":" + quoteString(s.args) + "}}]}";
    msgs += ",{\"role\":\"tool\",\"tool_call_id\":\"" + id +
            "\",\"content\":" + quoteString(s.output) + "}";
    ++i;
  };
  while (msgs.size() < target) {
    add(nextStep(i), i % 2 == 0);
    if (i % 6 == 0) msgs += ",{\"role\":\"user\",\"content\":\"Good, keep going.\"}";
  }
  // The agent's current run after the last user turn.
  msgs += ",{\"role\":\"user\",\"content\":\"Now run the tests again.\"}";
  for (int k = 0; k < 3; ++k) add(nextStep(6), true);
  return "{\"model\":\"qwen3-coder\",\"stream\":true,\"temperature\":0.7,\"tools\":" +
         std::string(kTools) + ",\"messages\":[" + msgs + "]}";
}

// The settings a process has before any configuration is applied.
const kevo::Settings kDefaults{};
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
  // The archive goes beside the configuration file, here a scratch directory.
  const fs::path dir =
      fs::temp_directory_path() / ("kevo-transform-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  kevo::log::init((dir / "bench.log").string(), false);
  kevo::transform::warmRedaction();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
