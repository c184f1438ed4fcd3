// The rewrite budget: what a rewrite of a large chat body really holds, beside
// what the guard estimates before parsing, and what the estimate costs.
//
// First a table: for each body shape, the peak RSS that transformRequest adds to
// a process holding the body (VmHWM, reset through /proc/self/clear_refs, in a
// fresh thread so that no parser state is warm), the body included (the chat
// stage's steps as the handler runs them), as bytes and
// as a multiple of the body; then the estimate and whether the guard lets the
// body be rewritten. Then Google Benchmark rows for the estimate's pass.
//   rewrite_budget_bench [--mb=N] [--only=NAME] [benchmark flags]
// N: body size in MB (default 100); NAME: the shapes whose name starts so.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/rewrite_budget.h"
#include "kevoproxy/util/log.h"

namespace {

namespace fs = std::filesystem;
using kevo::transform::rewriteBudget;

size_t gBytes = size_t{100} << 20;
std::string gOnly;  // a shape name prefix: that shape alone

// ---- body shapes ------------------------------------------------------------

std::string head() {
  return R"({"model":"m","messages":[{"role":"system","content":"You are a coding agent."})";
}

std::string finish(std::string b) {
  b += R"(,{"role":"user","content":"go on"}]})";
  return b;
}

// Many short turns, user and assistant in turn.
std::string shortMessages(size_t bytes) {
  std::string b = head();
  for (size_t i = 0; b.size() < bytes; ++i)
    b += fmt::format(R"(,{{"role":"{}","content":"step {} is done; the next one starts now"}})",
                     i % 2 ? "assistant" : "user", i);
  return finish(std::move(b));
}

// Short user turns whose content is a list of text parts.
std::string contentParts(size_t bytes) {
  std::string b = head();
  for (size_t i = 0; b.size() < bytes; ++i)
    b += fmt::format(
        R"(,{{"role":"user","content":[{{"type":"text","text":"part {}"}},{{"type":"text","text":"ok"}}]}})",
        i);
  return finish(std::move(b));
}

// Tool text with escapes, as JSON carries source code and logs.
std::string toolText(size_t bytes, size_t salt) {
  std::string t = fmt::format("{}\\n", salt);
  const std::string_view lines[] = {
      R"(src/a/b.c:12: warning: unused variable \"x\" [-Wunused-variable]\n)",
      R"(    printf(\"%d items, %s\\n\", n, name);\n)",
      R"(line of tool output with a path /src/a/b.c:12 and some words\n)",
      R"(drwxr-xr-x  2 user user  4096 Jan  3 10:00 build\n)"};
  for (size_t i = 0; t.size() < bytes; ++i) t += lines[i % 4];
  return t;
}

// An agent's conversation: a tool call, then its output of `outputBytes`.
std::string toolConversation(size_t bytes, size_t outputBytes) {
  std::string b = head();
  for (size_t i = 0; b.size() < bytes; ++i) {
    b += fmt::format(
        R"(,{{"role":"assistant","content":"","tool_calls":[{{"id":"call_{0}","type":"function","function":{{"name":"bash","arguments":"{{\"command\":\"cat f{0}.txt\"}}"}}}}]}})",
        i);
    b += fmt::format(R"(,{{"role":"tool","tool_call_id":"call_{}","content":"{}"}})", i,
                     toolText(outputBytes, i));
  }
  return finish(std::move(b));
}

// Long user turns: nothing to prune, so the output is as large as the body.
std::string longUserTurns(size_t bytes, size_t turnBytes) {
  std::string b = head();
  for (size_t i = 0; b.size() < bytes; ++i)
    b += fmt::format(R"(,{{"role":"user","content":"{}"}})", toolText(turnBytes, i));
  return finish(std::move(b));
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"short messages (~60 B)", shortMessages},
      {"content parts (2 per turn)", contentParts},
      {"tool calls, 300 B outputs", [](size_t n) { return toolConversation(n, 300); }},
      {"tool calls, 2 KB outputs", [](size_t n) { return toolConversation(n, 2000); }},
      {"tool calls, 50 KB outputs", [](size_t n) { return toolConversation(n, 50000); }},
      {"user turns of 1 KB", [](size_t n) { return longUserTurns(n, 1000); }},
      {"user turns of 50 KB", [](size_t n) { return longUserTurns(n, 50000); }},
  };
  return all;
}

// ---- peak RSS ----------------------------------------------------------------

size_t statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stoul(line.substr(std::string_view(field).size()));
  return 0;
}

// Bytes the rewrite adds above the process holding the body, plus the body.
size_t rewritePeak(std::string& body) {
  size_t peak = 0;
  std::thread([&] {
    ::malloc_trim(0);
    const size_t base = statusKB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    const size_t size = body.size();
    const kevo::transform::ChatRequest req{"POST", "/v1/chat/completions", "", "default",
                                           "http://127.0.0.1:1"};
    // The chat stage's steps as the handler runs them, the output going into a
    // buffer reserved at the body's size.
    const kevo::Settings settings;
    std::string spare;
    spare.reserve(size);
    std::optional<kevo::transform::ChatDoc> doc = kevo::transform::parseChat(body);
    kevo::transform::pruneChat(*doc, settings);
    kevo::transform::fillPromptKey(*doc, settings);
    kevo::transform::capContext(*doc, settings);
    kevo::transform::shapeChat(*doc, settings);
    kevo::transform::writeChat(*doc, req, body, spare);
    doc.reset();
    peak = (statusKB("VmHWM:") - base) * 1024 + size;
  }).join();
  return peak;
}

void printTable() {
  std::printf(
      "| body | MB | strings | peak held (MB) | x body | estimate (MB) | x body | rewritten |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Shape& s : shapes()) {
    if (!std::string_view(s.name).starts_with(gOnly)) continue;
    std::string body = s.make(gBytes);
    const auto b = rewriteBudget(body);
    const size_t size = body.size();
    const size_t peak = rewritePeak(body);
    std::printf("| %s | %zu | %zu | %zu | %.2f | %zu | %.2f | %s |\n", s.name, size >> 20,
                b.strings, peak >> 20, double(peak) / double(size), b.estimate >> 20,
                double(b.estimate) / double(size), b.fits() ? "yes" : "no (forwarded)");
    std::fflush(stdout);
  }
}

// ---- the estimate's cost -------------------------------------------------------

void BM_Estimate(benchmark::State& state) {
  const std::string body = shapes()[state.range(0)].make(gBytes);
  for (auto _ : state) benchmark::DoNotOptimize(rewriteBudget(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetLabel(shapes()[state.range(0)].name);
}
BENCHMARK(BM_Estimate)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--mb=")) {
      gBytes = std::stoul(std::string(a.substr(5))) << 20;
    } else if (a.starts_with("--only=")) {
      gOnly = a.substr(7);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // As the server sets it: large buffers come from mmap and go back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The archive goes beside the configuration file, here a scratch directory.
  const fs::path dir =
      fs::temp_directory_path() / ("kevo-budget-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  kevo::log::init((dir / "bench.log").string(), false);
  printTable();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);
  return 0;
}
