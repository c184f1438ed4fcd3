/*
 * Runs the control panel's requests against the proxy core. A call arrives as a method name with a
 * JSON array, is looked up in a static table, has its argument count and kinds checked, and only
 * then reaches the lambda that does the work and wraps the outcome in a CallResult. Configuration,
 * savings, archive and listener work goes to the core directly. The two network checks build
 * coroutines with fetchLimited and hand them to Net, whose single thread runs them while the
 * calling thread waits. Error texts follow one convention throughout: an empty string means
 * success.
 */
#include "gui/app.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/config/paths.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/net/basic_auth.h"
#include "kevoproxy/net/http_client.h"
#include "kevoproxy/server/access.h"
#include "kevoproxy/server/server.h"
#include "kevoproxy/server/stats.h"
#include "kevoproxy/store/archive.h"
#include "kevoproxy/store/savings.h"

namespace kevo::gui {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr size_t kProbeLimit = 1048576;
constexpr auto kChatTimeout = std::chrono::seconds(60);
constexpr size_t kChatLimit = 4194304;
constexpr int64_t kArchiveListing = 50;
constexpr std::string_view kBlank = " \t\r\n\v\f";

// Returns an empty string when s is nothing but blanks; the early return also keeps npos out of
// the length sum below.
std::string trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kBlank) - b + 1));
}

// Uses the steady clock, so a change of the system time during a request cannot distort the
// latency.
int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The first n bytes of s, without a broken UTF-8 sequence at the cut.
std::string head(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte dropped and exists because s is longer than n. While it is a
  // continuation byte (10xxxxxx) the cut would split a character, so it moves back to that
  // character's lead byte. With n = 200 and a three-byte character at 199 to 201, end goes from
  // 200 to 199 and the whole character is left out.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// One outbound exchange read up to a byte limit.
struct Got {
  std::string error;      // transport failure; empty when an answer arrived
  // Set together with error, so a caller that only tests error still sees the failure.
  bool unusable = false;  // the request could not be built
  unsigned status = 0;
  std::string body;
};

// Takes its arguments by value so that they live in the coroutine frame, which runs on the Net
// thread rather than the caller's. Failures before an answer come back in Got::error; an HTTP
// error status is not a failure here and is left to the caller to judge.
asio::awaitable<Got> fetchLimited(std::string url, std::string method, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers,
                                  std::chrono::milliseconds timeout, size_t limit) {
  Got got;
  auto parsed = net::parseUrl(url);
  if (!parsed) {
    got.unusable = true;
    got.error = "invalid URL \"" + url + "\"";
    co_return got;
  }
  net::Request req{method, *parsed, {}, std::move(body)};
  for (auto& [k, v] : headers) req.headers.set(k, v);
  // Credentials written into the URL are applied after the caller's headers. The proxy address
  // built in SendTestMessage carries none, so its bearer token stays in place.
  if (parsed->hasUser)
    req.headers.set("Authorization", net::basicAuth(parsed->user, parsed->password));
  net::Options opt;
  opt.timeout = timeout;
  auto r = co_await net::outboundClient().open(std::move(req), opt);
  if (r.error) {
    got.error = r.error.message;
    co_return got;
  }
  got.status = r.exchange.status();
  // The size is tested between reads, and one read may carry the body past the limit; the resize
  // below trims that excess. A body cut this way is not flagged, so callers meet it as JSON that
  // does not parse.
  while (!r.exchange.done() && got.body.size() < limit) {
    if (co_await r.exchange.readSome(got.body)) break;
  }
  if (got.body.size() > limit) got.body.resize(limit);
  co_return got;
}

// The kind as an argument error names it.
const char* kindName(json::Kind k) {
  switch (k) {
    case json::Kind::Bool:
      return "a boolean";
    case json::Kind::String:
      return "a text";
    case json::Kind::Object:
      return "an object";
    case json::Kind::Number:
      return "a number";
    case json::Kind::Array:
      return "an array";
    // Null shares the return after the switch, which also gives the function a value on every
    // path.
    case json::Kind::Null:
      break;
  }
  return "null";
}

// Why args is not an array of values of the given kinds; empty when it is.
std::string argumentError(std::string_view method, const json::Value& args,
                          const std::vector<json::Kind>& kinds) {
  if (!args.isArray() || args.arr().size() != kinds.size())
    return fmt::format("{}: want {} argument{}", method, kinds.size(),
                       kinds.size() == 1 ? "" : "s");
  // Positions are reported from 1: a text as the second argument of SetUpstreamBypass gives
  // "SetUpstreamBypass: argument 2 must be a boolean".
  for (size_t i = 0; i < kinds.size(); ++i)
    if (args.arr()[i].kind() != kinds[i])
      return fmt::format("{}: argument {} must be {}", method, i + 1, kindName(kinds[i]));
  return {};
}

// Maps the core's error-text convention to a call result: empty becomes success with a null value,
// anything else rejects the call.
CallResult fromError(const std::string& error) {
  return error.empty() ? CallResult::ok(json::Value()) : CallResult::fail(error);
}

CallResult done() {
  return CallResult::ok(json::Value());
}

// Goes through the encoder's text and parses it again, so the page sees the same keys the encoder
// writes and no second field list has to be kept in step. Text that does not parse yields an empty
// object.
json::Value configJSON(const Config& c) {
  auto v = json::parse(encodeConfig(c));
  return v ? *v : json::Value::object();
}

json::Value statsJSON(const srv::Stats& s) {
  auto v = json::parse(toJSON(s));
  return v ? *v : json::Value::object();
}

json::Value strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value floatValue(double d) {
  return json::Value::number(srv::jsonFloat(d));
}

// The daily savings for the page's chart; null when there is no history yet.
json::Value savingsJSON() {
  // No history is answered as null, which the page can tell apart from an empty list.
  const auto days = store::GetSavings();
  if (!days) return json::Value();
  json::Array list;
  for (const auto& d : *days) {
    json::Object tokens;
    // The names and the day's counters are parallel arrays over the same index, so their order has
    // to match.
    for (size_t f = 0; f < kTokenFormats; ++f)
      tokens.emplace_back(kTokenFormatNames[f], json::Value::integer(d.Tokens[f]));
    list.emplace_back(json::Object{{"date", d.Date},
                                   {"savedTok", json::Value::integer(d.SavedTok)},
                                   {"reqs", json::Value::integer(d.Reqs)},
                                   {"tokens", json::Value(std::move(tokens))}});
  }
  return json::Value(std::move(list));
}

// The newest archived originals, for the page's archive list.
json::Value archiveJSON() {
  json::Array list;
  for (const auto& e : store::ListArchive(kArchiveListing))
    list.emplace_back(json::Object{{"id", e.ID},
                                   {"ts", json::Value::integer(e.TS)},
                                   {"chars", json::Value::integer(e.Chars)},
                                   {"text", e.Text}});
  return json::Value(std::move(list));
}

}  // namespace

json::Value toJSON(const UpstreamTest& t) {
  return json::Value(json::Object{{"ok", t.OK},
                                  {"status", json::Value::integer(t.Status)},
                                  {"latencyMs", json::Value::integer(t.LatencyMs)},
                                  {"models", strings(t.Models)},
                                  {"error", t.Error}});
}

json::Value toJSON(const MessageTest& t) {
  return json::Value(json::Object{{"ok", t.OK},
                                  {"reply", t.Reply},
                                  {"model", t.Model},
                                  {"latencyMs", json::Value::integer(t.LatencyMs)},
                                  {"completionTokens", json::Value::integer(t.CompletionTokens)},
                                  {"tps", floatValue(t.Tps)},
                                  {"error", t.Error},
                                  {"viaProxy", t.ViaProxy}});
}

// Recognises the case by the system's text for EADDRINUSE inside the error. An empty error
// contains no such text and comes back empty, so success passes through as well.
std::string takenPortMessage(const std::string& startError, int64_t port) {
  if (startError.find("Address already in use") == std::string::npos) return startError;
  return fmt::format(
      "port {} is already in use — another KEVO Proxy (check the system tray) or another app is "
      "listening there. Change the port in Listener settings.",
      port);
}

std::string trimURL(std::string_view url) {
  std::string s = trim(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> chatPaths(std::string_view trimmedURL) {
  auto u = net::parseUrl(trimmedURL);
  std::string path;
  // Without a "?" find gives npos and substr keeps the whole target.
  if (u) path = u->target.substr(0, u->target.find('?'));
  // An address that names a path of its own (such as .../v1) gets the short path first.
  const bool ownPath = u && !path.empty() && path != "/";
  if (ownPath) return {"/chat/completions", "/v1/chat/completions"};
  return {"/v1/chat/completions", "/chat/completions"};
}

std::string loopbackAddr(const std::string& addr) {
  std::string host, port;
  // Bracketed IPv6 form: "[::]:8888" splits into host "::" and port "8888". Without "]:" there is
  // no port to split off and the text is returned unchanged.
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find("]:");
    if (close == std::string::npos) return addr;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    // The first and last colon must be the same one. A bare IPv6 address has several, so host and
    // port cannot be told apart and it is returned as it came.
    if (colon == std::string::npos || addr.find(':') != colon) return addr;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // The brackets were stripped above; an IPv6 host needs them back to keep its colons apart from
  // the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The first failing check decides the text, so an upstream problem shows up only once the listen
// values are accepted.
std::string validateForSave(const Config& c) {
  if (auto e = ValidateListen(c); !e.empty()) return e;
  return ValidateUpstreams(c);
}

// A loop of its own for the outbound calls: the pooled client's connections
// live on it, and bound methods block on their results.
struct ProxyApp::Net {
  // The declaration order matters: members are initialised from top to bottom, and the thread
  // starts running ctx as soon as it is constructed, so ctx and the work guard must exist by then.
  asio::io_context ctx{1};
  // Keeps ctx.run() from returning while no request is pending; without it the thread would end at
  // once and later calls would wait for ever.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};

  ~Net() {
    // Shutdown order: drop the guard, close the pooled connections while their io_context still
    // exists, stop the loop, then join. The join has to come before the members are destroyed,
    // because destroying a joinable std::thread terminates the program.
    work.reset();
    net::outboundClient().closeIdle();
    ctx.stop();
    thread.join();
  }

  // Blocks the calling thread until the coroutine finishes, and rethrows what it threw. It must
  // not be called from the loop's own thread, which would then wait for work only it can do.
  Got run(asio::awaitable<Got> aw) {
    return asio::co_spawn(ctx, std::move(aw), asio::use_future).get();
  }
};

// Keeps references to the server and the desktop, so both must outlive this object. Creating Net
// starts its thread.
ProxyApp::ProxyApp(srv::Server& server, Desktop& desktop)
    : server_(server), desktop_(desktop), net_(std::make_unique<Net>()) {}

// Defined here because the header only declares Net, and unique_ptr needs the complete type to
// delete it.
ProxyApp::~ProxyApp() = default;

Config ProxyApp::GetConfig() {
  return Load();
}

std::string ProxyApp::SaveConfig(const Config& c) {
  if (auto e = validateForSave(c); !e.empty()) return e;
  // The new listener is started before the file is written: when it cannot
  // start (a port another program holds), the old values, listener and file
  // are all left as they were.
  const auto before = liveConfig();
  // Compared before Apply, while the server still has its old address. A stopped server is not
  // started by a save, and an unchanged address spares the running one a restart.
  const bool moves = server_.Running() && server_.Addr() != ListenAddr(c.host, c.port);
  // Undoes Apply and, if the listener was to move, restarts it with the old values. The result of
  // that restart is not reported; the caller returns the error that led here.
  const auto restore = [&] {
    Apply(*before);
    if (moves) server_.Restart();
  };
  Apply(c);
  if (moves) {
    if (auto e = server_.Restart(); !e.empty()) {
      restore();
      return takenPortMessage(e, c.port);
    }
  }
  // The qualifier is needed: inside this member a plain SaveConfig would name the member itself.
  if (auto e = kevo::SaveConfig(ConfigPath(), c); !e.empty()) {
    restore();
    return e;
  }
  return {};
}

std::string ProxyApp::StartServer() {
  const std::string err = server_.Start();
  if (err.empty()) return err;
  return takenPortMessage(err, server_.Port());
}

void ProxyApp::StopServer() {
  server_.Stop();
}

void ProxyApp::QuitApp() {
  // The listener stops before the window is told to quit. The hook may be empty, and calling an
  // empty std::function would throw.
  server_.Stop();
  if (hooks_.quit) hooks_.quit();
}

std::string ProxyApp::proxyLoopbackAddr() {
  return loopbackAddr(server_.Addr());
}

UpstreamTest ProxyApp::TestUpstream(std::string_view rawURL) {
  UpstreamTest r;
  const std::string url = trimURL(rawURL);
  if (url.empty()) {
    r.Error = "empty URL";
    return r;
  }
  // The longer path is tried first, and any status other than 200 moves on to the next. An address
  // ending in /v1 therefore asks for /v1/v1/models, and after a 404 for /v1/models. A transport
  // error ends the probe at once, since the second path goes to the same host.
  for (const char* path : {"/v1/models", "/models"}) {
    const auto start = Clock::now();
    Got got = net_->run(fetchLimited(url + path, "GET", {}, {}, kProbeTimeout, kProbeLimit));
    r.LatencyMs = msSince(start);
    if (!got.error.empty()) {
      r.Error = got.error;
      return r;
    }
    if (got.status == 200) {
      r.Status = 200;
      const auto doc = json::parse(got.body);
      const json::Value* data = doc && doc->isObject() ? doc->find("data") : nullptr;
      // A listing is an object whose "data" is an array, null or absent, or a bare null document;
      // the last forms count as success with no models. Anything else under status 200 is an
      // error, and the other path is not tried.
      if (!doc || !(doc->isObject() || doc->isNull()) ||
          (data && !data->isArray() && !data->isNull())) {
        r.Error = std::string("invalid JSON from ") + path + ": " +
                  (doc ? "not a model listing" : "not valid JSON");
        return r;
      }
      if (data && data->isArray())
        for (const auto& m : data->arr())
          if (const json::Value* id = m.find("id"); id && id->isString())
            r.Models.push_back(id->str());
      r.OK = true;
      // Drops the text that a failed first path left behind.
      r.Error.clear();
      return r;
    }
    // Kept while the loop goes on, so if both paths fail the caller sees the second one's answer.
    r.Error = fmt::format("HTTP {}: {}", got.status, head(got.body, 200));
  }
  return r;
}

MessageTest ProxyApp::SendTestMessage(const std::string& name, std::string_view rawURL,
                                      bool viaProxy) {
  MessageTest r;
  r.ViaProxy = viaProxy;
  const std::string url = trimURL(rawURL);
  if (url.empty()) {
    r.Error = "no URL configured for " + name;
    return r;
  }
  // The probe goes straight to the upstream even when the message will go through the proxy. It
  // supplies the model to ask for, so nothing is sent unless at least one model is listed.
  const UpstreamTest probe = TestUpstream(url);
  if (!probe.OK) {
    r.Error = "cannot list models: " + probe.Error;
    return r;
  }
  if (probe.Models.empty()) {
    r.Error = name + " lists no models";
    return r;
  }
  r.Model = probe.Models.front();

  std::string base = url;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (viaProxy) {
    if (!server_.Running()) {
      r.Error = "proxy is not running — start it first";
      return r;
    }
    base = "http://" + proxyLoopbackAddr() + "/" + name;
    if (const std::string token = srv::AuthToken(); !token.empty())
      headers.emplace_back("Authorization", "Bearer " + token);
  }
  const json::Value body(json::Object{
      {"model", r.Model},
      {"messages", json::Value(json::Array{
                       json::Value(json::Object{{"role", "user"}, {"content", kTestPrompt}})})},
      {"stream", false}});
  const std::string bodyText = json::writeCompact(body);

  // Set once before the loop, so the latency covers both tries when the first path is refused.
  const auto start = Clock::now();
  // The order comes from the upstream's address, not from base: the proxy form has the name as its
  // path, and chatPaths would take that for a path of the upstream's own.
  const auto paths = chatPaths(url);
  Got got;
  for (size_t i = 0; i < paths.size(); ++i) {
    got = net_->run(
        fetchLimited(base + paths[i], "POST", bodyText, headers, kChatTimeout, kChatLimit));
    if (got.unusable) {
      r.Error = got.error;
      return r;
    }
    if (!got.error.empty()) {
      r.LatencyMs = msSince(start);
      r.Error = got.error;
      return r;
    }
    // Only 404 and 405 suggest a wrong path. Other statuses are the upstream's real answer, and
    // the last path's status is kept whatever it is.
    if ((got.status == 404 || got.status == 405) && i + 1 < paths.size()) continue;
    break;
  }
  r.LatencyMs = msSince(start);
  if (got.status != 200) {
    r.Error = fmt::format("HTTP {}: {}", got.status, head(got.body, 300));
    return r;
  }
  const auto doc = json::parse(got.body);
  if (!doc || !doc->isObject()) {
    r.Error = "invalid JSON response: not valid JSON";
    return r;
  }
  const json::Value* choices = doc->find("choices");
  if (!choices || !choices->isArray() || choices->arr().empty()) {
    r.Error = "response contained no choices";
    return r;
  }
  if (const json::Value* usage = doc->find("usage"); usage && usage->isObject())
    if (const json::Value* ct = usage->find("completion_tokens"); ct && ct->isNumber())
      r.CompletionTokens = ct->asInt().value_or(0);
  // Both values must be positive, which also rules out a division by zero. 50 tokens in 2000 ms
  // give 50 / 2.0 = 25 tokens per second.
  if (r.CompletionTokens > 0 && r.LatencyMs > 0)
    r.Tps = static_cast<double>(r.CompletionTokens) / (static_cast<double>(r.LatencyMs) / 1000.0);
  const json::Value& first = choices->arr().front();
  if (const json::Value* msg = first.find("message"); msg && msg->isObject()) {
    r.Reply = trim(msg->find("content") ? msg->find("content")->strOr() : "");
    // Falls back to the reasoning text when the content is missing or blank, as with a model that
    // spent its whole answer on reasoning.
    if (r.Reply.empty() && msg->find("reasoning_content"))
      r.Reply = trim(msg->find("reasoning_content")->strOr());
  }
  r.OK = true;
  return r;
}

// Looks the name up linearly by exact match and runs the entry only after argumentError accepts
// the arguments; a new method needs just a table entry.
CallResult ProxyApp::call(std::string_view method, const json::Value& args) {
  const auto& table = methodTable();
  const auto m = std::ranges::find(table, method, &Method::name);
  if (m == table.end()) return CallResult::fail("unknown method " + std::string(method));
  if (auto e = argumentError(method, args, m->args); !e.empty()) return CallResult::fail(e);
  return m->run(*this, args.arr());
}

const std::vector<ProxyApp::Method>& ProxyApp::methodTable() {
  using K = json::Kind;
  using Args = const json::Array&;
  // Built once on first use, which the language makes thread-safe, and constant afterwards, so
  // calls may read it concurrently. The lambdas capture nothing because run is a plain function
  // pointer; the object arrives as app.
  static const std::vector<Method> table = {
      {"GetConfig",
       {},
       [](ProxyApp& app, Args) { return CallResult::ok(configJSON(app.GetConfig())); }},
      {"SaveConfig",
       {K::Object},
       [](ProxyApp& app, Args a) {
         Config c;
         // Goes back to text so that the page's object passes through the same decoder as other
         // configuration text; a decoding error rejects the call before anything changes.
         if (auto e = decodeConfig(json::writeCompact(a[0]), c); !e.empty())
           return CallResult::fail(e);
         // The page has no field for the shared store: a save from it keeps the
         // store the program runs with, which is read at start-up only.
         if (!a[0].find("sharedStore")) {
           const auto running = liveConfig();
           c.sharedStore = running->sharedStore;
           c.sharedStoreTimeoutMs = running->sharedStoreTimeoutMs;
         }
         return fromError(app.SaveConfig(c));
       }},
      {"StartServer", {}, [](ProxyApp& app, Args) { return fromError(app.StartServer()); }},
      {"StopServer",
       {},
       [](ProxyApp& app, Args) {
         app.StopServer();
         return done();
       }},
      {"QuitApp",
       {},
       [](ProxyApp& app, Args) {
         app.QuitApp();
         return done();
       }},
      {"GetStats",
       {},
       [](ProxyApp& app, Args) { return CallResult::ok(statsJSON(app.server_.Snapshot())); }},
      {"SetBypass",
       {K::Bool},
       [](ProxyApp&, Args a) {
         SetBypass(a[0].asBool());
         return CallResult::ok(a[0].asBool());
       }},
      {"SetUpstreamBypass",
       {K::String, K::Bool},
       [](ProxyApp&, Args a) {
         return CallResult::ok(kevo::SetUpstreamBypass(a[0].str(), a[1].asBool()));
       }},
      {"TestUpstream",
       {K::String},
       [](ProxyApp& app, Args a) { return CallResult::ok(toJSON(app.TestUpstream(a[0].str()))); }},
      {"SendTestMessage",
       {K::String, K::String, K::Bool},
       [](ProxyApp& app, Args a) {
         return CallResult::ok(toJSON(app.SendTestMessage(a[0].str(), a[1].str(), a[2].asBool())));
       }},
      {"AutostartEnabled",
       {},
       [](ProxyApp& app, Args) { return CallResult::ok(app.desktop_.AutostartEnabled()); }},
      {"SetAutostart",
       {K::Bool},
       [](ProxyApp& app, Args a) { return fromError(app.desktop_.SetAutostart(a[0].asBool())); }},
      {"OpenConfigFolder",
       {},
       [](ProxyApp& app, Args) {
         // The user folder exists only after the first save; the file manager gets one to show.
         const std::string path = ConfigPath();
         // slash > 0 leaves out a file directly under the root, whose folder name would be empty.
         if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
           makePrivateDir(path.substr(0, slash));
         app.desktop_.OpenConfigFolder(path);
         return done();
       }},
      {"OpenURL",
       {K::String},
       [](ProxyApp& app, Args a) {
         app.desktop_.OpenURL(a[0].str());
         return done();
       }},
      {"GetSavings", {}, [](ProxyApp&, Args) { return CallResult::ok(savingsJSON()); }},
      {"ExportSavingsCSV",
       {},
       [](ProxyApp&, Args) {
         auto [path, err] = store::ExportSavingsCSV();
         return err.empty() ? CallResult::ok(path) : CallResult::fail(err);
       }},
      {"GetArchive", {}, [](ProxyApp&, Args) { return CallResult::ok(archiveJSON()); }},
      {"ClearArchive", {}, [](ProxyApp&, Args) { return fromError(store::ClearArchive()); }},
      {"SetAlwaysOnTop",
       {K::Bool},
       [](ProxyApp& app, Args a) {
         if (app.hooks_.setAlwaysOnTop) app.hooks_.setAlwaysOnTop(a[0].asBool());
         return done();
       }},
  };
  return table;
}

}  // namespace kevo::gui
