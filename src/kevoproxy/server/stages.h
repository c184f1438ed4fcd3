#pragma once
// The stages of the proxy pipeline. Each takes the request's context, does its one
// job, and lets the request go on or answers it; the handler keeps their order.
// Internal to the server layer (includes Beast).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kevoproxy/config/live.h"
#include "kevoproxy/net/url.h"
#include "kevoproxy/reply/chain.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/server/http_conn.h"
#include "kevoproxy/server/relay.h"
#include "kevoproxy/server/rewrite_admission.h"
#include "kevoproxy/transform/prompt_cache.h"

namespace kevo::srv {

using Rewriters = asio::thread_pool::executor_type;

// What a stage did: the request goes on to the next stage, or the stage answered
// it (keep then tells whether the connection may serve another request).
struct StageResult {
  bool answered = false;
  bool keep = false;

  static StageResult goOn() { return {}; }
  static StageResult answeredWith(bool keep) { return {true, keep}; }
};

// What kind of body a request carries, which decides the stages it passes.
enum class BodyKind { other, chat, anthropic, responses };
BodyKind bodyKind(std::string_view method, std::string_view clientPath);
// The usage format of a body kind's replies; none for other requests.
inline std::optional<reply::UsageFormat> usageFormat(BodyKind k) {
  switch (k) {
    case BodyKind::chat:
      return reply::UsageFormat::chat;
    case BodyKind::anthropic:
      return reply::UsageFormat::anthropic;
    case BodyKind::responses:
      return reply::UsageFormat::responses;
    case BodyKind::other:
      break;
  }
  return std::nullopt;
}

// The upstream a request goes to, as the routing stage chose it. The views point
// into the request's settings snapshot, which outlives the request.
struct Upstream {
  std::string name;
  std::string_view configuredURL;  // as in the configuration, for the stages that need it
  net::Url url;                    // parsed for the outbound client
  std::string_view host;           // host[:port] as written in the URL
  std::string_view basePath;       // the URL's own path
};

// One request on its way through the stages: what the earlier stages found, for
// the later ones.
struct RequestContext {
  RequestContext(std::shared_ptr<Conn> c, RequestParser& p, std::string_view clientPath,
                 std::string_view query, const Rewriters& workers);

  std::shared_ptr<Conn> conn;
  RequestParser& parser;
  std::string_view clientPath;  // before any rewrite: logging and the body kind
  std::string_view query;       // without "?"
  const Rewriters& workers;
  const LiveView view;  // one snapshot of the settings for every stage
  BodyKind kind;

  std::optional<Upstream> upstream;  // the routing stage's choice
  bool rewrite = false;              // no bypass: the body stages run
  Forward fwd;                       // the request as it goes upstream
  std::optional<ClientBody> upload;  // a body that goes up as it arrives
  // Room for a large body the rewrite stages read, held until they are done.
  RewriteAdmission::Ticket admitted;
  // The upstream's last reply's figures; once the history is parsed, those this
  // conversation's pruning assumes (see ledger::cacheSignal).
  transform::PromptCacheFigures promptCache;
  std::string conversation;  // the conversation's ledger key, once known
  // For the cost meter: estimated tokens the stages took off the body, and of the
  // client's body those its previous body in the conversation shared.
  int64_t prunedTokens = 0;
  int64_t clientSharedTokens = 0;
  // The reply filters; they finish on every way out (the destructor covers
  // aborted replies).
  reply::ReplyChain chain;

  // The body stages of the request's kind run (chat, Anthropic, Responses).
  bool bodyStages(BodyKind k) const { return rewrite && kind == k; }
};

// Access: with a token configured, a request must present it (else 401).
asio::awaitable<StageResult> accessStage(RequestContext& r);
// Routing: the named or path-chosen upstream, else "default"; the request as it
// goes upstream (400 for an unknown or disabled upstream).
asio::awaitable<StageResult> routeStage(RequestContext& r);
// The body: read whole for the body stages, else streamed upstream as it arrives.
asio::awaitable<StageResult> bodyStage(RequestContext& r);
// The upstream's prompt-cache figures, read once for the stages that follow.
asio::awaitable<StageResult> promptCacheStage(RequestContext& r);
// Chat: parse, prune, prompt key, history summary (awaited), context cap, shaping,
// write back; the notice writer when a fresh summary was made.
asio::awaitable<StageResult> chatStage(RequestContext& r);
// Response cache: a non-streaming chat request is answered from the cache, or waits
// for the identical request in flight and takes its reply, or leads.
asio::awaitable<StageResult> cacheStage(RequestContext& r);
// Anthropic and Responses pruning.
asio::awaitable<StageResult> bridgeStage(RequestContext& r);
// Counts the request and puts the meter outside the reply filters.
asio::awaitable<StageResult> meterStage(RequestContext& r);

// Outside the pipeline: "/health", and the redirect of an unclean path.
asio::awaitable<bool> serveHealth(Conn& c, RequestParser& p);
asio::awaitable<bool> redirectClean(Conn& c, RequestParser& p, std::string_view clean,
                                    std::string_view query);

struct Target {
  std::string_view path;
  std::string_view query;  // without "?"; empty when none
};
// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target.
std::optional<Target> splitTarget(std::string_view t);

}  // namespace kevo::srv
