#include "kevoproxy/server/handler.h"

#include <chrono>
#include <string>

#include "kevoproxy/server/clean_path.h"
#include "kevoproxy/server/metrics_page.h"
#include "kevoproxy/server/relay.h"
#include "kevoproxy/server/stages.h"
#include "kevoproxy/util/request_metrics.h"

namespace kevo::srv {
namespace {

bool always(const RequestContext&) {
  return true;
}
bool chat(const RequestContext& r) {
  return r.bodyStages(BodyKind::chat);
}
bool cacheable(const RequestContext& r) {
  return r.bodyStages(BodyKind::chat) && r.view.settings.responseCache;
}
bool bridged(const RequestContext& r) {
  return r.bodyStages(BodyKind::anthropic) || r.bodyStages(BodyKind::responses);
}
bool bodyRewritten(const RequestContext& r) {
  return chat(r) || bridged(r);
}

struct Stage {
  bool (*applies)(const RequestContext&);
  asio::awaitable<StageResult> (*run)(RequestContext&);
  bool rewrites = false;  // timed as the request's rewrite
};

// The proxy pipeline, in order. A new stage is one entry here and one function in
// stages.cpp.
constexpr Stage kStages[] = {
    {always, accessStage},              // 401 without the token
    {always, routeStage},               // upstream, rewritten request (400 when unknown)
    {always, bodyStage},                // read whole, or streamed as it arrives
    {bodyRewritten, promptCacheStage},  // the upstream's prompt-cache figures
    {chat, chatStage, true},            // prune, key, summary, cap, shape, write
    {cacheable, cacheStage},            // hit, follower, or leader
    {bridged, bridgeStage, true},       // Anthropic and Responses pruning
    {always, meterStage},               // counted, metered
};

using SteadyClock = std::chrono::steady_clock;

// Records a routed request in its upstream's metrics as it ends, on every way
// out: its format, a bypass, its reply's status class and its duration.
struct RequestRecord {
  const RequestContext& r;
  SteadyClock::time_point received;
  UpstreamMetrics* metrics = nullptr;

  ~RequestRecord() {
    if (!metrics) return;
    const auto format = usageFormat(r.kind);
    metrics->requests[format ? static_cast<size_t>(*format) : kRequestFormats - 1].fetch_add(
        1, std::memory_order_relaxed);
    if (!r.rewrite) metrics->bypassed.fetch_add(1, std::memory_order_relaxed);
    if (r.chain.status() != 0) metrics->countReply(r.chain.status());
    metrics->duration.observe(SteadyClock::now() - received);
  }
};

// The proxy pipeline for one request, stage by stage; then the relay. A stage that
// cannot do its work lets the request go on as it is.
asio::awaitable<bool> proxy(std::shared_ptr<Conn> c, RequestParser& p, std::string_view clientPath,
                            std::string_view query, const Rewriters& workers) {
  RequestContext r(std::move(c), p, clientPath, query, workers);
  RequestRecord record{r, SteadyClock::now()};
  SteadyClock::time_point bodyRead = record.received;
  for (const Stage& stage : kStages) {
    if (!stage.applies(r)) continue;
    const auto began = stage.rewrites ? SteadyClock::now() : SteadyClock::time_point{};
    const StageResult done = co_await stage.run(r);
    if (!record.metrics && r.upstream)
      record.metrics = &requestMetrics().upstreams.forName(r.upstream->name);
    if (stage.run == bodyStage) bodyRead = SteadyClock::now();
    if (auto format = usageFormat(r.kind); stage.rewrites && format)
      requestMetrics().rewrite[static_cast<size_t>(*format)].observe(SteadyClock::now() - began);
    if (done.answered) co_return done.keep;
    // Rewritten: the body no longer waits for the workers, the next one may be read.
    if (stage.run == chatStage || stage.run == bridgeStage) r.admitted.release();
  }
  r.fwd.metrics = record.metrics;
  r.fwd.ready = bodyRead;
  co_return co_await relay(std::move(r.conn), p, std::move(r.fwd), r.chain);
}

}  // namespace

asio::awaitable<bool> Handler::serve(std::shared_ptr<Conn> c, RequestParser& p) const {
  auto t = splitTarget(p.get().target());
  if (!t) {
    co_await writeBadRequest(*c, 400);
    co_return false;
  }
  std::string clean = cleanPath(t->path);
  if (clean != t->path) co_return co_await redirectClean(*c, p, clean, t->query);
  if (t->path == "/health") co_return co_await serveHealth(*c, p);
  if (t->path == "/metrics") co_return co_await serveMetrics(*c, p);
  co_return co_await proxy(std::move(c), p, t->path, t->query, rewriters_);
}

std::shared_ptr<const Handler> MakeHandler(asio::thread_pool::executor_type rewriters) {
  return std::make_shared<const Handler>(rewriters);
}

}  // namespace kevo::srv
