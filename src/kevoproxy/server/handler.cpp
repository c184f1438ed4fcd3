#include "kevoproxy/server/handler.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/server/access.h"
#include "kevoproxy/server/clean_path.h"
#include "kevoproxy/server/error_reply.h"
#include "kevoproxy/server/relay.h"
#include "kevoproxy/server/routing.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/util/counters.h"
#include "kevoproxy/util/log.h"

namespace kevo::srv {
namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

struct Target {
  std::string_view path;
  std::string_view query;  // without "?"; empty when none
};

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target.
std::optional<Target> splitTarget(std::string_view t) {
  if (startsWithNoCase(t, "http://") || startsWithNoCase(t, "https://")) {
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

std::string basicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + password.size() + 1);
  plain.append(user);
  plain += ':';
  plain.append(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

std::string_view headerValue(const http::request_header<>& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view(it->value());
}

asio::awaitable<bool> replyError(Conn& c, RequestParser& p, const ErrorReply& r) {
  bool keep = co_await writeSimple(c, p, r.status, "application/json", r.body);
  co_return keep&& co_await discardBody(c, p);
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

// The proxy pipeline for one request. Every co_return ends the handling.
asio::awaitable<bool> proxy(std::shared_ptr<Conn> c, RequestParser& p, std::string_view clientPath,
                            std::string_view query) {
  const auto& req = p.get();

  // Settings, read once: upstream table, access token, notice switch.
  const auto cfg = liveConfig();
  const UpstreamTable& table = cfg->upstreams;
  const std::string& token = cfg->authToken;

  // Access.
  if (!token.empty() && !authorized(req, token))
    co_return co_await replyError(*c, p, unauthorizedReply());

  // An explicitly named upstream must exist and be enabled.
  const std::string_view named = headerValue(req, "X-KEVO-Upstream");
  if (!named.empty()) {
    auto it = table.find(std::string(named));
    if (it == table.end() || it->second.empty())
      co_return co_await replyError(*c, p, unknownUpstreamReply(named));
  }

  // Routing.
  Route r = route(named, clientPath, table);
  auto up = table.find(r.name);
  if (up != table.end() && up->second.empty())
    co_return co_await replyError(*c, p, disabledUpstreamReply(r.name));
  if (up == table.end()) {
    r.name = "default";
    up = table.find(r.name);
    if (up == table.end() || up->second.empty())
      co_return co_await replyError(*c, p, disabledUpstreamReply(r.name));
  }
  const std::string& name = r.name;
  auto parsedUrl = boost::urls::parse_uri(up->second);
  auto target = parsedUrl ? net::parseUrl(up->second) : std::nullopt;
  if (!target) {
    // Validation on start and save keeps such URLs out; answer as unreachable.
    log::printf("upstream {}: {}", name, "URL does not parse");
    co_return co_await replyError(*c, p, unreachableReply(name, "URL does not parse"));
  }
  const std::string_view upHost = parsedUrl->encoded_host_and_port();

  const std::string method(req.method_string());
  const bool chat = method == "POST" && endsWith(clientPath, "/chat/completions");

  // Upstream path, log line, rewrite (the client's query is kept).
  const std::string upPath = upstreamPath(parsedUrl->encoded_path(), r.rest);
  log::printf("{} {} -> {}://{}{}", method, clientPath, target->scheme, upHost, upPath);

  net::Request out;
  out.method = method;
  out.url = std::move(*target);
  out.url.target = upPath.empty() ? "/" : upPath;
  if (!query.empty()) {
    out.url.target += '?';
    out.url.target.append(query);
  }
  out.headers = forwardedFields(req, c->peerIP);
  // Reply bodies must reach the filters and the client uncompressed.
  out.headers.erase("X-KEVO-Upstream");
  out.headers.erase("Accept-Encoding");
  dropProxyToken(out.headers, token);  // the proxy's token never reaches a provider
  out.headers.set(http::field::host, upHost);

  // Upstream credentials from the URL, unless the client brought its own.
  if (out.url.hasUser && out.headers.find(http::field::authorization) == out.headers.end())
    out.headers.set(http::field::authorization, basicAuth(out.url.user, out.url.password));

  if (auto ec = co_await readBody(*c, p, out.body)) co_return false;  // the client left

  // Our reply headers, sent together with the upstream's.
  reply::ReplyHead extra;

  if (chat && !globalBypass() && !upstreamBypassed(name)) {
    // Chat stage: runs only for chat requests while neither the global nor
    // this upstream's bypass is on. The request transformation (body rewritten
    // in place, X-KEVO-Compressed, the notice writer) and the response cache
    // join here.
    const transform::ChatOutcome chatOut =
        transform::transformRequest({.method = method,
                                     .path = upPath,
                                     .authorization = out.headers[http::field::authorization],
                                     .upstreamName = name,
                                     .upstreamURL = up->second},
                                    out.body);
    if (chatOut.summarized > 0) extra.set("X-KEVO-Compressed", std::to_string(chatOut.summarized));
  }

  // From here on the reply filters finish on every way out (ReplyChain's
  // destructor covers the aborted ones).
  ReplyChain chain;

  // The Anthropic/Responses bridge stage joins here, under the same bypass rule.

  counters().requests.fetch_add(1, std::memory_order_relaxed);
  if (chat)
    chain.wrap(std::make_unique<reply::usageWriter>(std::string(upHost)), FinishRank::meter);

  Forward fwd{std::move(out), name, std::move(extra)};
  co_return co_await relay(std::move(c), p, std::move(fwd), chain);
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
  co_return co_await proxy(std::move(c), p, t->path, t->query);
}

std::shared_ptr<const Handler> MakeHandler() {
  return std::make_shared<const Handler>();
}

}  // namespace kevo::srv
