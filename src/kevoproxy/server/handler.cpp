#include "kevoproxy/server/handler.h"

#include <string>

#include "kevoproxy/server/clean_path.h"
#include "kevoproxy/server/relay.h"
#include "kevoproxy/server/stages.h"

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
};

// The proxy pipeline, in order. A new stage is one entry here and one function in
// stages.cpp.
constexpr Stage kStages[] = {
    {always, accessStage},              // 401 without the token
    {always, routeStage},               // upstream, rewritten request (400 when unknown)
    {always, bodyStage},                // read whole, or streamed as it arrives
    {bodyRewritten, promptCacheStage},  // the upstream's prompt-cache figures
    {chat, chatStage},                  // prune, key, summary, cap, shape, write
    {cacheable, cacheStage},            // hit, follower, or leader
    {bridged, bridgeStage},             // Anthropic and Responses pruning
    {always, meterStage},               // counted, metered
};

// The proxy pipeline for one request, stage by stage; then the relay. A stage that
// cannot do its work lets the request go on as it is.
asio::awaitable<bool> proxy(std::shared_ptr<Conn> c, RequestParser& p, std::string_view clientPath,
                            std::string_view query, const Rewriters& workers) {
  RequestContext r(std::move(c), p, clientPath, query, workers);
  for (const Stage& stage : kStages) {
    if (!stage.applies(r)) continue;
    const StageResult done = co_await stage.run(r);
    if (done.answered) co_return done.keep;
    // Rewritten: the body no longer waits for the workers, the next one may be read.
    if (stage.run == chatStage || stage.run == bridgeStage) r.admitted.release();
  }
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
  co_return co_await proxy(std::move(c), p, t->path, t->query, rewriters_);
}

std::shared_ptr<const Handler> MakeHandler(asio::thread_pool::executor_type rewriters) {
  return std::make_shared<const Handler>(rewriters);
}

}  // namespace kevo::srv
