#include "kevoproxy/server/stages.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "kevoproxy/compress/driver.h"
#include "kevoproxy/config/bypass.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/ledger/cost_meter.h"
#include "kevoproxy/ledger/ledger.h"
#include "kevoproxy/net/basic_auth.h"
#include "kevoproxy/reply/notice.h"
#include "kevoproxy/reply/response_cache.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/server/access.h"
#include "kevoproxy/server/error_reply.h"
#include "kevoproxy/server/fault.h"
#include "kevoproxy/server/flight_wait.h"
#include "kevoproxy/server/routing.h"
#include "kevoproxy/share/shared_store.h"
#include "kevoproxy/transform/bridge.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/fingerprint.h"
#include "kevoproxy/transform/formats.h"
#include "kevoproxy/transform/own_notice.h"
#include "kevoproxy/transform/rewrite_budget.h"
#include "kevoproxy/util/ascii.h"
#include "kevoproxy/util/buffer_pool.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"
#include "kevoproxy/util/refusal_log.h"

namespace kevo::srv {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view headerValue(const http::request_header<>& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view(it->value());
}

asio::awaitable<StageResult> answerError(RequestContext& r, const ErrorReply& e) {
  bool keep = co_await writeSimple(*r.conn, r.parser, e.status, "application/json", e.body);
  co_return StageResult::answeredWith(keep && co_await discardBody(*r.conn, r.parser));
}

// A configured upstream URL taken apart: the outbound client's form, and where
// host[:port] and the path lie in the text.
struct ParsedUpstreamURL {
  net::Url url;
  size_t hostAt = 0, hostLen = 0;
  size_t pathAt = 0, pathLen = 0;
};

std::optional<ParsedUpstreamURL> parseUpstreamURL(std::string_view configured) {
  auto parsed = boost::urls::parse_uri(configured);
  auto url = parsed ? net::parseUrl(configured) : std::nullopt;
  if (!url) return std::nullopt;
  // Both views point into `configured`.
  const std::string_view host = parsed->encoded_host_and_port();
  const std::string_view path = parsed->encoded_path();
  return ParsedUpstreamURL{std::move(*url), size_t(host.data() - configured.data()), host.size(),
                           size_t(path.data() - configured.data()), path.size()};
}

// Every request parses its upstream's URL: the few configured ones are kept
// taken apart, per thread so that no lock is taken. A new configuration's URLs
// simply join; the cache starts over past a bound no real table reaches.
const ParsedUpstreamURL* parsedUpstreamURL(std::string_view configured) {
  constexpr size_t kKept = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  thread_local std::unordered_map<std::string, std::optional<ParsedUpstreamURL>, Hash,
                                  std::equal_to<>>
      kept;
  auto it = kept.find(configured);
  if (it == kept.end()) {
    if (kept.size() >= kKept) kept.clear();
    it = kept.emplace(std::string(configured), parseUpstreamURL(configured)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// An upstream's configured URL with `rest` (the client path left after routing)
// mapped onto its own path; none when the URL does not parse.
std::optional<Upstream> resolveUpstream(std::string name, std::string_view configured,
                                        std::string_view rest) {
  const ParsedUpstreamURL* parsed = parsedUpstreamURL(configured);
  if (!parsed) return std::nullopt;
  Upstream u{.name = std::move(name),
             .configuredURL = configured,
             .url = parsed->url,
             .host = configured.substr(parsed->hostAt, parsed->hostLen),
             .basePath = configured.substr(parsed->pathAt, parsed->pathLen)};
  u.url.target = upstreamPath(u.basePath, rest);
  if (u.url.target.empty()) u.url.target = "/";
  return u;
}

// Routing stage: the named or path-chosen upstream, else "default".
std::variant<Upstream, ErrorReply> chooseUpstream(const http::request_header<>& req,
                                                  std::string_view clientPath,
                                                  const UpstreamTable& table) {
  // An explicitly named upstream must exist and be enabled.
  const std::string_view named = headerValue(req, "X-KEVO-Upstream");
  if (!named.empty()) {
    auto it = table.find(std::string(named));
    if (it == table.end() || it->second.empty()) return unknownUpstreamReply(named);
  }
  Route r = route(named, clientPath, table);
  auto up = table.find(r.name);
  if (up != table.end() && up->second.empty()) return disabledUpstreamReply(r.name);
  if (up == table.end()) {
    r.name = "default";
    up = table.find(r.name);
    if (up == table.end() || up->second.empty()) return disabledUpstreamReply(r.name);
  }
  std::optional<Upstream> u = resolveUpstream(std::move(r.name), up->second, r.rest);
  if (!u) {
    // Validation on start and save keeps such URLs out; answer as unreachable.
    log::printf("upstream {}: {}", up->first, "URL does not parse");
    return unreachableReply(up->first, "URL does not parse");
  }
  return std::move(*u);
}

// Rewrite stage: the request as it goes upstream (the client's query is kept; our
// own routing header and Accept-Encoding removed so replies reach the filters and
// the client uncompressed; URL credentials become Basic auth unless the client
// brought its own).
net::Request rewriteRequest(const http::request_header<>& req, std::string_view peerIP,
                            std::string_view token, const Upstream& up, std::string_view query) {
  net::Request out;
  out.method = std::string(req.method_string());
  out.url = up.url;
  if (!query.empty()) {
    out.url.target += '?';
    out.url.target.append(query);
  }
  out.headers = forwardedFields(req, peerIP);
  out.headers.erase("X-KEVO-Upstream");
  out.headers.erase("Accept-Encoding");
  dropProxyToken(out.headers, token);  // the proxy's token never reaches a provider
  out.headers.set(http::field::host, up.host);
  if (out.url.hasUser && out.headers.find(http::field::authorization) == out.headers.end())
    out.headers.set(http::field::authorization, net::basicAuth(out.url.user, out.url.password));
  return out;
}

// Where summaries go when the configuration names a summarizer upstream: that
// upstream's chat-completions path. None when the name has no usable URL.
std::optional<compress::SummaryTarget> summarizerTarget(const Config& cfg) {
  if (cfg.summarizeUpstream.empty()) return std::nullopt;
  auto it = cfg.upstreams.find(cfg.summarizeUpstream);
  if (it == cfg.upstreams.end() || it->second.empty()) return std::nullopt;
  std::optional<Upstream> u = resolveUpstream(it->first, it->second, "/chat/completions");
  if (!u || u->url.host.empty()) return std::nullopt;
  return compress::SummaryTarget{std::move(u->url), std::string(u->host)};
}

// Bodies from this size are rewritten on the rewrite workers: a 5 MB
// conversation takes tens of milliseconds, which would hold up every other
// stream of the I/O thread. Below it the hop between threads costs more than it
// saves.
constexpr size_t kOffThreadBody = 128 * 1024;

// Runs work, a synchronous stage over a request body of bodySize bytes, on the
// rewrite workers when the body is large and inline otherwise; either way the
// caller resumes on its own thread, with the work done.
template <class F>
asio::awaitable<void> rewriteOn(const Rewriters& workers, size_t bodySize, F work) {
  if (bodySize < kOffThreadBody) {
    work();
    co_return;
  }
  co_await asio::co_spawn(
      workers,
      [&work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

// A reply from the cache or from the identical request this one waited for:
// counted like a forwarded one and as a hit, sent whole through the filters
// the request has so far (its notice, if any), then finished.
asio::awaitable<bool> replayCached(Conn& c, RequestParser& p, reply::ReplyChain& chain,
                                   reply::ReplyHead head, const std::string& body) {
  counters().requests.fetch_add(1, std::memory_order_relaxed);
  counters().cache_hits.fetch_add(1, std::memory_order_relaxed);
  head.status = 200;
  head.set("Content-Type", "application/json");
  head.set("X-KEVO-Cache", "hit");
  chain.writeHeader(head);
  std::string out(chain.write(body));
  out.append(chain.finish());
  if (fault::fails()) co_return false;
  co_return co_await writeSimple(c, p, head.status, {}, out, std::move(head));
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the shared store held for a request's conversation and its upstream, read
// (and the request counted) before the walk, which cannot wait on the store.
struct SharedTurn {
  std::string key{};
  std::optional<ledger::ConversationRecord> before{};
  std::optional<ledger::ConversationRecord> upstream{};
  bool failed = false;  // the store failed: the walk uses the instance's own ledger
};

// The ledger key the walk will find for a body: the same parse and notice removal
// as the rewrite's, before it. None for a body without a history.
std::optional<std::string> historyKey(std::string_view body, BodyKind kind, const Upstream& up) {
  std::optional<json::Value> root;
  std::optional<transform::ChatDoc> doc;
  json::Array* list = nullptr;
  if (kind == BodyKind::chat) {
    doc = transform::parseChat(body);
    if (!doc) return std::nullopt;
    list = &doc->messages();
    transform::dropOwnNoticesChat(*list);
  } else {
    const transform::HistoryFormat& f =
        kind == BodyKind::anthropic ? transform::anthropicFormat() : transform::responsesFormat();
    root = json::parse(body);
    json::Value* v = root && root->isObject() ? root->find(f.list) : nullptr;
    if (!v || !v->isArray() || v->arr().empty()) return std::nullopt;
    list = &v->arr();
    if (kind == BodyKind::anthropic)
      transform::dropOwnNoticesAnthropic(*list);
    else
      transform::dropOwnNoticesResponses(*list);
  }
  const json::Value* model = doc ? doc->root.find("model") : root->find("model");
  return ledger::conversationKey(transform::fingerprint(*list),
                                 model ? model->strOr() : std::string_view(), up.host, up.basePath);
}

asio::awaitable<std::optional<SharedTurn>> readSharedHere(RequestContext& r, bool side) {
  share::SharedLedger& shared = *share::sharedLedger();
  std::optional<std::string> key;
  transform::guardedStage("shared ledger",
                          [&] { key = historyKey(r.fwd.req.body, r.kind, *r.upstream); });
  if (!key) co_return std::nullopt;
  SharedTurn turn{.key = std::move(*key)};
  if (side) {
    auto got = co_await shared.get(turn.key, true);
    if (!got) co_return SharedTurn{.failed = true};
    turn.before = std::move(*got);
  } else {
    const int64_t now = unixNow();
    auto change = co_await shared.update(
        turn.key,
        [now](ledger::ConversationRecord& c) {
          ++c.requests;
          c.lastSeen = now;
        },
        true, ledger::upstreamKey(r.upstream->host, r.upstream->basePath));
    if (!change) co_return SharedTurn{.failed = true};
    turn.before = std::move(change->before);
    turn.upstream = std::move(change->also);
    // The instance's own ledger follows the store, for the requests that find the
    // store down.
    ledger::ledger().update(turn.key,
                            [&](ledger::ConversationRecord& c) { c = std::move(change->after); });
    co_return turn;
  }
  auto upstream =
      co_await shared.get(ledger::upstreamKey(r.upstream->host, r.upstream->basePath), false);
  if (!upstream) co_return SharedTurn{.failed = true};
  turn.upstream = std::move(*upstream);
  co_return turn;
}

// The request's conversation as the shared store holds it (called only with one);
// none for a body without a history, or when the store failed (then counted, and
// the walk uses the instance's own ledger). A large body's record is read on the
// rewrite workers: its memory is about as large.
asio::awaitable<std::optional<SharedTurn>> readShared(RequestContext& r, bool side) {
  std::optional<SharedTurn> turn;
  if (r.fwd.req.body.size() < kOffThreadBody)
    turn = co_await readSharedHere(r, side);
  else
    turn = co_await asio::co_spawn(r.workers, readSharedHere(r, side), asio::use_awaitable);
  if (!turn || !turn->failed) co_return turn;
  share::noteFallback("a conversation's ledger record");
  co_return std::nullopt;
}

// Keeps what a request forwarded in the shared store (the instance's own ledger
// has it already): encoded on the rewrite workers, after the request went on.
void rememberShared(RequestContext& r, std::shared_ptr<const transform::ForwardMemory> memory) {
  asio::post(r.workers, [key = r.conversation, memory = std::move(memory)] {
    share::sharedLedger()->remember(key, *memory);
  });
}

// With a shared store (only then), the instance's leader of a flight asks the other
// instances first: a reply one of them stored, or the one in flight there
// (waited for). None to go upstream; onEnd then shares the reply when it ends.
asio::awaitable<reply::Body> sharedReply(const std::string& key,
                                         reply::captureWriter::EndFn& onEnd) {
  share::SharedReplies* shared = share::sharedReplies();
  const auto ended = [](bool failed) {
    if (failed) share::noteFallback("a reply for the other instances");
  };
  share::SharedReplies::Lookup look = co_await shared->begin(key);
  using Kind = share::SharedReplies::Lookup::Kind;
  switch (look.kind) {
    case Kind::failed:
      share::noteFallback("a response cache lookup");
      co_return nullptr;
    case Kind::hit:
      co_return look.body;
    case Kind::lead:
      onEnd = [shared, key, token = look.token, ended](const reply::Body& body) {
        shared->end(key, token, body, ended);
      };
      co_return nullptr;
    case Kind::follow:
      break;
  }
  share::SharedReplies::Wait wait = co_await shared->follow(key);
  if (wait.failed) share::noteFallback("a wait for another instance's reply");
  if (wait.body) {
    counters().cache_coalesced.fetch_add(1, std::memory_order_relaxed);
    co_return wait.body;
  }
  // Going upstream after all: the reply is still stored for the others.
  onEnd = [shared, key, ended](const reply::Body& body) { shared->end(key, {}, body, ended); };
  co_return nullptr;
}

// The request's conversation in the ledger, asked once its history is parsed (on
// whichever thread rewrites it, while the request waits): counts the request, hands
// the walk what the conversation forwarded last time and the governor that decides
// its cuts, and keeps what this request forwards. A side request (a token count, a
// compaction) reads the conversation without counting or changing it. With the
// shared store's turn (read before), the walk works on the store's record.
class LedgerConversation : public transform::Conversation {
 public:
  LedgerConversation(RequestContext& r, bool side, const std::optional<SharedTurn>& shared)
      : r_(r), side_(side), shared_(shared) {}

  void begin(const json::Array& history, std::string_view model,
             transform::Remembered& memory) override {
    const Upstream& up = *r_.upstream;
    r_.conversation =
        ledger::conversationKey(transform::fingerprint(history), model, up.host, up.basePath);
    const int64_t now = unixNow();
    const Settings& s = r_.view.settings;
    // The configured bound, as the configuration stands for this request.
    const size_t cap = static_cast<size_t>(s.ledgerMaxMB) << 20;
    if (ledger::ledger().capBytes() != cap) ledger::ledger().setCapBytes(cap);
    fromStore_ = shared_ && shared_->key == r_.conversation;
    if (fromStore_) {
      before_ = shared_->before;
      r_.promptCache = ledger::cacheSignal(before_, shared_->upstream, r_.promptCache);
    } else {
      before_ =
          side_ ? ledger::ledger().get(r_.conversation)
                : ledger::ledger().update(r_.conversation, [now](ledger::ConversationRecord& c) {
                    ++c.requests;
                    c.lastSeen = now;
                  });
      r_.promptCache = ledger::cacheSignal(
          before_, ledger::ledger().get(ledger::upstreamKey(up.host, up.basePath)), r_.promptCache);
    }
    const int64_t ttl = s.promptCacheTtlSeconds;
    const ledger::GovernorView view{.caching = r_.promptCache.caching(),
                                    .cold = !before_ || (ttl > 0 && now - before_->lastSeen > ttl),
                                    .requests = before_ ? before_->requests + (side_ ? 0 : 1) : 1};
    if (before_) memory.previous = before_->forwarded.get();
    governor_ = [view, &s, prices = ledger::pricesOf(r_.view.config->upstreamPrices, up.name)](
                    const transform::CutEstimate& e) {
      return ledger::shouldCut(view, e, s, prices);
    };
    memory.governor = governor_;
  }

  // The governor of this request's cuts once begun; none before.
  const transform::CutGovernor& governor() const { return governor_; }
  // What the shared store is to keep once the walk is done; none when the request
  // did not work on the store's record.
  std::shared_ptr<const transform::ForwardMemory> toStore() const { return toStore_; }

  void end(transform::Remembered& memory) override {
    if (memory.cutPending)
      log::printf("[ledger] {} cut: ~{} tokens off, ~{} written again{}",
                  memory.cutMade ? "made" : "deferred", memory.estimate.removed,
                  memory.estimate.rewritten, side_ ? " (side request)" : "");
    if (before_ && before_->forwarded)
      r_.clientSharedTokens = transform::sharedPrefixTokens(*before_->forwarded, memory.next);
    if (side_) return;
    auto next = std::make_shared<const transform::ForwardMemory>(std::move(memory.next));
    if (fromStore_) toStore_ = next;
    ledger::ledger().update(r_.conversation,
                            [&](ledger::ConversationRecord& c) { c.forwarded = std::move(next); });
  }

 private:
  RequestContext& r_;
  bool side_;
  std::optional<ledger::ConversationRecord> before_;  // holds the memory the walk reads
  transform::CutGovernor governor_;
  const std::optional<SharedTurn>& shared_;
  bool fromStore_ = false;
  std::shared_ptr<const transform::ForwardMemory> toStore_;
};

// What the meter knows of a request before its reply: the tokens the stages took
// off, what the client's body shared with its previous one, whether the provider
// caches, and its prices.
struct MeterBasis {
  int64_t pruned = 0;
  int64_t clientShared = 0;
  bool caching = false;
  ledger::Prices prices;
};

// Keeps the reply's prompt-cache figures in its conversation's record and its
// upstream's, and adds what the request saved (or lost) against going direct.
reply::CacheFiguresFn recordFigures(const std::string& conversation, std::string upstream,
                                    MeterBasis basis) {
  return [conversation, upstream = std::move(upstream), basis](int64_t prompt, int64_t cached,
                                                               int64_t written) {
    const transform::PromptCacheFigures figures{prompt, cached};
    ledger::ledger().update(conversation,
                            [&](ledger::ConversationRecord& c) { ledger::noteReply(c, figures); });
    ledger::ledger().update(upstream,
                            [&](ledger::ConversationRecord& c) { ledger::noteReply(c, figures); });
    if (share::SharedLedger* shared = share::sharedLedger()) {
      shared->noteReply(conversation, figures);
      shared->noteReply(upstream, figures);
    }
    const ledger::RequestCost cost =
        ledger::costOf({prompt, cached, written}, basis.pruned, basis.clientShared,
                       basis.caching || cached > 0, basis.prices);
    addEstimatedCostSaved(cost.saved());
  };
}

}  // namespace

std::optional<Target> splitTarget(std::string_view t) {
  if (ascii::startsWithNoCase(t, "http://") || ascii::startsWithNoCase(t, "https://")) {
    size_t start = t.find("://") + 3;
    size_t slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t.front() == '?') return Target{"/", t.substr(1)};
  }
  if (t.empty() || t.front() != '/') return std::nullopt;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return Target{t, {}};
  return Target{t.substr(0, q), t.substr(q + 1)};
}

// "/health": liveness, redacted upstreams and counters, without access check.
asio::awaitable<bool> serveHealth(Conn& c, RequestParser& p) {
  bool keep = co_await writeSimple(c, p, 200, "application/json", healthBody());
  co_return keep&& co_await discardBody(c, p);
}

// Paths with doubled slashes or dot segments are answered with a permanent
// redirect to their clean form before any handler runs.
asio::awaitable<bool> redirectClean(Conn& c, RequestParser& p, std::string_view clean,
                                    std::string_view query) {
  std::string location(clean);
  if (!query.empty()) {
    location += '?';
    location.append(query);
  }
  reply::ReplyHead extra;
  extra.set("Location", location);
  const auto method = p.get().method();
  std::string body;
  std::string_view type;
  if (method == http::verb::get || method == http::verb::head) type = "text/html; charset=utf-8";
  if (method == http::verb::get)
    body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  bool keep = co_await writeSimple(c, p, 301, type, body, std::move(extra));
  co_return keep&& co_await discardBody(c, p);
}

BodyKind bodyKind(std::string_view method, std::string_view clientPath) {
  if (method != "POST") return BodyKind::other;
  if (endsWith(clientPath, "/chat/completions")) return BodyKind::chat;
  // The side endpoints carry the same conversation as their main endpoint: they
  // get the same rewrite, so that a count describes the body that will be sent
  // and no secret leaves by a side door.
  if (endsWith(clientPath, "/messages") || endsWith(clientPath, "/messages/count_tokens"))
    return BodyKind::anthropic;
  if (endsWith(clientPath, "/responses") || endsWith(clientPath, "/responses/input_tokens") ||
      endsWith(clientPath, "/responses/compact"))
    return BodyKind::responses;
  return BodyKind::other;
}

RequestContext::RequestContext(std::shared_ptr<Conn> c, RequestParser& p,
                               std::string_view clientPath, std::string_view query,
                               const Rewriters& workers)
    : conn(std::move(c)),
      parser(p),
      clientPath(clientPath),
      query(query),
      workers(workers),
      view(live()),
      kind(bodyKind(p.get().method_string(), clientPath)) {}

asio::awaitable<StageResult> accessStage(RequestContext& r) {
  const std::string& token = r.view.config->authToken;
  const auto& req = r.parser.get();
  if (token.empty() || authorized(req, token)) co_return StageResult::goOn();
  const bool presented = req.find(kTokenHeader) != req.end() ||
                         req.find(http::field::authorization) != req.end() ||
                         req.find("X-Api-Key") != req.end();
  logRefused("proxy", r.conn->peerIP,
             presented ? "401, the token presented does not match"
                       : "401, no token (X-KEVO-Token, Authorization or X-Api-Key)");
  co_return co_await answerError(r, unauthorizedReply());
}

asio::awaitable<StageResult> routeStage(RequestContext& r) {
  const auto& req = r.parser.get();
  auto chosen = chooseUpstream(req, r.clientPath, r.view.config->upstreams);
  if (auto* refused = std::get_if<ErrorReply>(&chosen)) co_return co_await answerError(r, *refused);
  const Upstream& up = r.upstream.emplace(std::move(std::get<Upstream>(chosen)));
  log::printf("{} {} -> {}://{}{}", req.method_string(), r.clientPath, up.url.scheme, up.host,
              up.url.target);
  r.fwd.req = rewriteRequest(req, r.conn->peerIP, r.view.config->authToken, up, r.query);
  r.fwd.upstreamName = up.name;
  r.rewrite = !globalBypass() && !upstreamBypassed(up.name);
  co_return StageResult::goOn();
}

asio::awaitable<StageResult> bodyStage(RequestContext& r) {
  Conn& c = *r.conn;
  RequestParser& p = r.parser;
  // A body no stage reads goes upstream as it arrives, never held whole. The
  // others go into a kept buffer when this thread has one; relay gives it back
  // once it was sent.
  const bool bodyRead = r.kind != BodyKind::other && r.rewrite;
  if (!bodyRead && worthStreaming(p)) {
    r.fwd.upload = &r.upload.emplace(r.conn, p);
  } else if (!bodyRead && p.chunked() && !p.is_done()) {
    // Of unknown length: whole when it ends within one read, else streamed on chunked.
    std::string first;
    if (auto ec = co_await readBodyUpTo(c, p, first, kStreamFrom))
      co_return StageResult::answeredWith(false);
    if (p.is_done())
      r.fwd.req.body = std::move(first);
    else
      r.fwd.upload = &r.upload.emplace(r.conn, p, std::move(first));
  } else {
    const uint64_t size = p.content_length().value_or(kOffThreadBody);
    if (bodyRead && !p.is_done() && size >= kOffThreadBody)
      r.admitted = co_await rewriteAdmission().enter(size);
    r.fwd.req.body = bodyPool().take(p.content_length().value_or(BufferPool::kWorthKeeping));
    if (auto ec = co_await readBody(c, p, r.fwd.req.body))
      co_return StageResult::answeredWith(false);  // the client left
  }
  co_return StageResult::goOn();
}

asio::awaitable<StageResult> promptCacheStage(RequestContext& r) {
  const auto [prompt, cached] = reply::getCacheUsage(std::string(r.upstream->host));
  r.promptCache = {prompt, cached};
  co_return StageResult::goOn();
}

asio::awaitable<StageResult> chatStage(RequestContext& r) {
  net::Request& out = r.fwd.req;
  const Upstream& up = *r.upstream;
  const Settings& s = r.view.settings;
  // Without a shared store no coroutine is made for it.
  std::optional<SharedTurn> shared;
  if (share::sharedLedger()) shared = co_await readShared(r, false);
  LedgerConversation conversation(r, false, shared);
  const transform::ChatRequest chat{.method = out.method,
                                    .path = up.url.target,
                                    .authorization = out.headers[http::field::authorization],
                                    .upstreamName = up.name,
                                    .upstreamURL = up.configuredURL,
                                    .conversation = &conversation};
  // The body is rewritten in place only when every stage succeeded; a failed stage
  // is logged and counted and the received bytes go on.
  std::optional<transform::ChatDoc> doc;
  bool prepared = false;
  co_await rewriteOn(r.workers, out.body.size(), [&] {
    prepared =
        transform::guardedStage("chat", [&] { doc = transform::chatPrepare(chat, out.body, s); });
  });
  if (auto memory = conversation.toStore()) rememberShared(r, std::move(memory));
  if (!prepared || !doc) co_return StageResult::goOn();

  const json::Value* model = doc->root.find("model");
  compress::CompressRequest summary{.model = model ? model->strOr() : std::string_view{},
                                    .upstream = &up.url,
                                    .upstreamHost = up.host,
                                    .upstreamBasePath = up.basePath,
                                    .path = up.url.target,
                                    .authorization = chat.authorization,
                                    .summarizeTarget = summarizerTarget(*r.view.config),
                                    .summarizeModel = r.view.config->summarizeModel,
                                    .promptCache = r.promptCache,
                                    .governor = conversation.governor()};
  std::string failure;
  try {
    co_await compress::maybeCompress(*doc, summary, s);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    transform::stageFailed("summary", failure);
    co_return StageResult::goOn();
  }

  // The rewritten body goes into a kept buffer, and the one it replaces is kept
  // in turn (on this thread: the pool belongs to it).
  std::string spare = bodyPool().take(out.body.size());
  transform::ChatOutcome outcome;
  co_await rewriteOn(r.workers, out.body.size(), [&] {
    transform::guardedStage(
        "chat", [&] { outcome = transform::chatFinish(*doc, chat, out.body, spare, s); });
    doc.reset();  // freeing a large tree takes a while too
  });
  bodyPool().give(std::move(spare));

  r.prunedTokens = outcome.saved;
  if (outcome.summarized > 0)
    r.fwd.extra.set("X-KEVO-Compressed", std::to_string(outcome.summarized));
  if (!outcome.notice.empty() && r.view.config->NotifyOn())
    r.chain.wrap(std::make_unique<reply::notifyWriter>(outcome.notice), reply::FinishRank::notice);
  co_return StageResult::goOn();
}

asio::awaitable<StageResult> cacheStage(RequestContext& r) {
  Forward& fwd = r.fwd;
  if (reply::isStreaming(fwd.req.body)) co_return StageResult::goOn();
  const Upstream& up = *r.upstream;
  std::string hostAndTarget(up.host);
  hostAndTarget.append(fwd.req.url.target);
  std::vector<reply::HeaderField> headers;
  for (const auto& f : fwd.req.headers)
    headers.push_back({std::string(f.name_string()), std::string(f.value())});
  std::string key = reply::cacheKey(up.name, hostAndTarget, headers, fwd.req.body);
  // Hits and coalesced replies pass the notice writer like any other reply.
  if (auto hit = reply::cacheGet(key))
    co_return StageResult::answeredWith(
        co_await replayCached(*r.conn, r.parser, r.chain, fwd.extra, *hit));
  auto [flight, leader] = reply::flightBegin(key);
  if (leader) {
    reply::captureWriter::EndFn onEnd;
    reply::Body body;
    if (share::sharedReplies()) body = co_await sharedReply(key, onEnd);
    if (body) {
      // Another instance's reply: this instance's followers take it too.
      reply::responseCache().put(key, body);
      reply::flightEnd(key, flight, body);
      co_return StageResult::answeredWith(
          co_await replayCached(*r.conn, r.parser, r.chain, fwd.extra, *body));
    }
    r.chain.wrap(std::make_unique<reply::captureWriter>(std::move(key), std::move(flight), nullptr,
                                                        std::move(onEnd)),
                 reply::FinishRank::capture);
    co_return StageResult::goOn();
  }
  co_await waitFlight(flight);
  auto body = flight->body();
  // The leader had nothing to share: go upstream uncached.
  if (!body) co_return StageResult::goOn();
  co_return StageResult::answeredWith(
      co_await replayCached(*r.conn, r.parser, r.chain, fwd.extra, *body));
}

asio::awaitable<StageResult> bridgeStage(RequestContext& r) {
  net::Request& out = r.fwd.req;
  const std::string_view kind =
      r.kind == BodyKind::anthropic ? transform::kAnthropic : transform::kResponses;
  int64_t saved = 0;
  const bool mainEndpoint =
      endsWith(r.clientPath, "/messages") || endsWith(r.clientPath, "/responses");
  std::optional<SharedTurn> shared;
  if (share::sharedLedger()) shared = co_await readShared(r, !mainEndpoint);
  LedgerConversation conversation(r, !mainEndpoint, shared);
  // As in the chat stage: the rewritten body goes into a kept buffer, and the one it
  // replaces is kept in turn.
  std::string spare = bodyPool().take(out.body.size());
  co_await rewriteOn(r.workers, out.body.size(), [&] {
    if (auto why = transform::overRewriteBudget(out.body))
      return transform::stageFailed("bridge", *why);
    saved = transform::transformBridge(out.method, r.upstream->url.target, kind, out.body, spare,
                                       r.view.settings, &conversation);
  });
  bodyPool().give(std::move(spare));
  if (auto memory = conversation.toStore()) rememberShared(r, std::move(memory));
  r.prunedTokens = saved;
  if (saved > 0) r.fwd.extra.set("X-KEVO-Pruned", std::to_string(saved));
  co_return StageResult::goOn();
}

asio::awaitable<StageResult> meterStage(RequestContext& r) {
  counters().requests.fetch_add(1, std::memory_order_relaxed);
  const std::string host(r.upstream->host);
  // A side endpoint's reply (a token count) reports no usage of a model call.
  const bool mainEndpoint = r.kind == BodyKind::chat || endsWith(r.clientPath, "/messages") ||
                            endsWith(r.clientPath, "/responses");
  if (auto format = usageFormat(r.kind); format && mainEndpoint) {
    auto meter = std::make_unique<reply::usageWriter>(host, *format);
    if (!r.conversation.empty())
      meter->onCacheFigures(recordFigures(
          r.conversation, ledger::upstreamKey(r.upstream->host, r.upstream->basePath),
          {.pruned = r.prunedTokens,
           .clientShared = r.clientSharedTokens,
           .caching = r.promptCache.caching(),
           .prices = ledger::pricesOf(r.view.config->upstreamPrices, r.upstream->name)}));
    r.chain.wrap(std::move(meter), reply::FinishRank::meter);
  }
  co_return StageResult::goOn();
}

}  // namespace kevo::srv
