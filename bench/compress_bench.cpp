// The history summary stage on long conversations: what a request of a
// conversation that already has a summary pays (fingerprint, prefix check,
// cut-back, splice), and what the request that makes one pays besides the model
// (transcript rendering, prefix hash). The summarizer answers at once with a
// text of a hundredth of the transcript (at least 4 KB), so only the proxy's own work is timed.
// "est_before" and "est_after" are the token estimates of the messages as received and as sent.

#include <algorithm>
#include <exception>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kevoproxy/compress/driver.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/util/log.h"

namespace {

using namespace kevo;
namespace asio = boost::asio;

json::Value msg(std::string role, std::string content) {
  return json::Value(json::Object{{"role", json::Value(std::move(role))},
                                  {"content", json::Value(std::move(content))}});
}

// An agent session: a prompt, then tool calls and results of about 2 KB each, with
// a short user turn every 20 calls (a run after a single prompt is never summarized:
// the last user turn and everything after it stay verbatim).
json::Array agentRun(size_t bytes) {
  json::Array a{msg("system", std::string(2000, 's')), msg("user", "fix the failing tests")};
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    if (i > 0 && i % 20 == 0) a.push_back(msg("user", "next step " + std::to_string(i / 20)));
    const std::string id = "call_" + std::to_string(i);
    a.push_back(json::Value(json::Object{
        {"role", "assistant"},
        {"content", ""},
        {"tool_calls", json::Value(json::Array{json::Value(json::Object{
                           {"id", json::Value(id)},
                           {"type", "function"},
                           {"function", json::Value(json::Object{
                                            {"name", "read"},
                                            {"arguments", "{\"path\":\"src/f" + std::to_string(i) +
                                                              ".cpp\"}"}})}})})}}));
    a.push_back(json::Value(json::Object{
        {"role", "tool"}, {"tool_call_id", json::Value(id)}, {"content", std::string(2000, 'x')}}));
    size += json::compactSize(a[a.size() - 2]) + json::compactSize(a.back()) + 2;
  }
  return a;
}

asio::awaitable<compress::SummaryResult> instant(compress::SummaryCall call) {
  // A hundredth of the transcript, at least 4 KB: long enough to pass the
  // degenerate-summary guard.
  co_return compress::SummaryResult::made(
      std::string(std::max<size_t>(4096, call.text.size() / 100), 'S'));
}

struct Stage {
  compress::SessionTable table;
  compress::DriverDeps deps;
  Settings s;
  net::Url url = *net::parseUrl("http://127.0.0.1:8888");
  compress::CompressRequest req;

  Stage() {
    deps.now = [] { return compress::SysClock::now(); };
    deps.summarize = instant;
    deps.sessions = &table;
    s.compressThreshold = 1000;
    req.model = "m";
    req.upstream = &url;
    req.upstreamHost = "127.0.0.1:8888";
    req.path = "/v1/chat/completions";
  }

  transform::ChatDoc run(const json::Array& messages) {
    transform::ChatDoc doc;
    doc.root = json::Value(json::Object{{"messages", json::Value(messages)}});
    asio::io_context io;
    asio::co_spawn(io, compress::maybeCompress(doc, req, s, deps), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return doc;
  }
};

void report(benchmark::State& st, const json::Array& in, transform::ChatDoc& out) {
  st.counters["est_before"] = static_cast<double>(transform::estTokens(in));
  st.counters["est_after"] = static_cast<double>(transform::estTokens(out.messages()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                       static_cast<int64_t>(json::compactSize(json::Value(in))));
}

// Every later request of a summarized conversation.
void BM_ReuseSummary(benchmark::State& st) {
  Stage stage;
  const json::Array conv = agentRun(static_cast<size_t>(st.range(0)));
  stage.run(conv);  // makes the summary
  transform::ChatDoc doc;
  for (auto _ : st) {
    doc = stage.run(conv);
    benchmark::DoNotOptimize(doc);
  }
  report(st, conv, doc);
}

// The request that makes the summary: a fresh table each time.
void BM_FirstSummary(benchmark::State& st) {
  const json::Array conv = agentRun(static_cast<size_t>(st.range(0)));
  transform::ChatDoc doc;
  for (auto _ : st) {
    Stage stage;
    doc = stage.run(conv);
    benchmark::DoNotOptimize(doc);
  }
  report(st, conv, doc);
}

BENCHMARK(BM_ReuseSummary)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstSummary)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kevo::log::init("/dev/null", false);  // the stage's log lines would drown the figures
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
