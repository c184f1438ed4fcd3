// mock-upstream: an OpenAI-compatible fake upstream for tests, benchmarks and demos.
//
//   mock-upstream [--host 127.0.0.1] [--port 0] [--tls] [--threads 2] [--exit-with-parent]
//
// Prints "listening on HOST:PORT" as its first line of standard output (port 0
// picks a free port), then serves until killed. --tls serves HTTPS with a
// throwaway self-signed certificate (CN and SAN "localhost" and 127.0.0.1)
// made at start; nothing is written to disk. --exit-with-parent ends it when
// the process that started it ends (test programs).
//
// Routes:
//   GET  .../models              model list
//   POST .../chat/completions    chat reply with usage; "stream":true gives SSE
//   POST .../messages            Anthropic-style message reply with usage (not streamed)
//   POST .../responses           Responses-style reply with usage (not streamed)
//   GET  /_mock/last             the last body posted in the conversation named by
//                                the conversation control (404 when none)
//   ANY  .../fixed/N             N bytes of "x" (benchmarks); keep-alive
//   POST .../messages, .../responses with "stream":true: an Anthropic or Responses
//                                SSE reply whose first event names the body length received
//   GET  /_mock/stats            {"connections_open":..,"connections_total":..,"requests":..}
//   POST .../chat/completions    whose only message begins with the history-summary
//                                prompt: a deterministic summary (see serveSummary)
//   GET  /_mock/summaries        {"count":N,"last":<body of the last summary request>}
//   anything else                404 JSON error (or the echo reply, below)
//
// Controls, as a request header X-Mock-<Name> or a query parameter <name>:
//   delay_ms=N        wait N ms before sending the reply header
//   chunk_delay_ms=N  wait N ms before each SSE chunk
//   chunks=N          number of content chunks of a streamed reply (default 5)
//   status=N          answer status N with an OpenAI-style error body
//   reset_after=N     send the header and N body pieces (SSE chunks; for other
//                     replies N=0 cuts before any body byte), then reset the
//                     connection (TCP RST)
//   stall=headers     never answer (the connection stays open until the client leaves)
//   stall=body        send the header and the first chunk, then never continue
//   echo=1            reply 200 with JSON {"method","target","headers":[[name,value]..],
//                     "body","body_len"} describing the request as received
//   echo=digest       the same with "body_sha256" (lower-case hex) in place of "body":
//                     a large body checked byte for byte without sending it back
//   content=TEXT      assistant text of the chat reply (default "Hello from mock")
//   cached_tokens=N   prompt_tokens_details.cached_tokens in the usage (default 0)
//   chunked=1         frame a non-streamed reply with chunked encoding
//   close=1           answer with Connection: close and close afterwards
//   drop_next=1       keep-alive, but close the connection without a reply when
//                     the next request's header arrives on it, its body unread
//                     (a server that timed out the idle connection just as the
//                     client reused it)
//   early_status=N    answer status N with an OpenAI-style error body right
//                     after the request header, without reading the body, and
//                     close the connection (a server refusing a key or a size
//                     before the upload ended)
//   trailer=1         end a chunked reply with the trailer X-Mock-Trailer: done
//   idle_close_ms=N   keep-alive, but close the connection when no next request
//                     arrived N ms after the reply (an upstream's idle timeout)
//   conversation=ID   names the conversation a POST belongs to (default ""); its
//                     last body is kept for /_mock/last and the prompt cache
//   prompt_cache=1    report prompt caching like a provider: cached tokens = the
//                     bytes this body shares as a prefix with the conversation's
//                     previous body, / 4 (chat "prompt_tokens_details.cached_tokens",
//                     Anthropic "cache_read_input_tokens", Responses
//                     "input_tokens_details.cached_tokens"); overrides cached_tokens
//   gate=NAME         hold the request before anything else until the gate NAME
//                     is opened by POST /_mock/gate?open=NAME (gates stay open)
//
// /_mock/stats also reports chat_requests (POST .../chat/completions received)
// and gated (requests held at a gate right now).
//
// Every reply carries X-Mock-Connection (sequence number of the TCP connection,
// from 1) and X-Mock-Request (sequence number of the request on it, from 1), so
// tests can see connection reuse.

#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include "cert.h"
#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace json = kevo::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

std::atomic<int64_t> connectionsOpen{0};
std::atomic<int64_t> connectionsTotal{0};
std::atomic<int64_t> requestsTotal{0};

// Gates: requests that wait for a test to let them go, and the count of chat
// requests, so that tests can tell how many requests reached the upstream.
std::atomic<int64_t> chatRequests{0};
std::atomic<int64_t> gatedNow{0};
std::mutex gateMu;
std::set<std::string> openGates;

bool gateOpen(const std::string& name) {
  std::lock_guard lk(gateMu);
  return openGates.contains(name);
}

void openGate(const std::string& name) {
  std::lock_guard lk(gateMu);
  openGates.insert(name);
}

struct Controls {
  int delayMs = 0;
  int chunkDelayMs = 0;
  int chunks = 5;
  int status = 0;
  int resetAfter = -1;
  std::string stall;
  bool echo = false;
  bool echoDigest = false;  // echo with the body's SHA-256 instead of the body
  std::string content = "Hello from mock";
  int cachedTokens = 0;
  bool chunked = false;
  bool close = false;
  int idleCloseMs = 0;
  bool dropNext = false;
  bool trailer = false;
  bool headOnly = false;  // a HEAD request: the reply header without its body
  std::optional<std::string> conversation;
  bool promptCache = false;
  std::string gate;
};

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

int toInt(std::string_view s, int fallback) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : fallback;
}

Controls readControls(const http::request<http::string_body>& req,
                      const boost::urls::url_view& url) {
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto params = url.params();
    if (auto it = params.find(name); it != params.end() && (*it).has_value)
      return std::string((*it).value);
    std::string header = "X-Mock-";
    bool up = true;
    for (char c : name) {
      if (c == '_') {
        header += '-';
        up = true;
      } else {
        header += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
      }
    }
    if (auto it = req.find(header); it != req.end()) return std::string(it->value());
    return std::nullopt;
  };
  Controls c;
  if (auto v = get("delay_ms")) c.delayMs = toInt(*v, 0);
  if (auto v = get("chunk_delay_ms")) c.chunkDelayMs = toInt(*v, 0);
  if (auto v = get("chunks")) c.chunks = toInt(*v, 5);
  if (auto v = get("status")) c.status = toInt(*v, 0);
  if (auto v = get("reset_after")) c.resetAfter = toInt(*v, -1);
  if (auto v = get("stall")) c.stall = *v;
  if (auto v = get("echo")) {
    c.echoDigest = *v == "digest";
    c.echo = *v == "1" || *v == "true" || c.echoDigest;
  }
  if (auto v = get("content")) c.content = *v;
  if (auto v = get("cached_tokens")) c.cachedTokens = toInt(*v, 0);
  if (auto v = get("chunked")) c.chunked = *v == "1" || *v == "true";
  if (auto v = get("close")) c.close = *v == "1" || *v == "true";
  if (auto v = get("idle_close_ms")) c.idleCloseMs = toInt(*v, 0);
  if (auto v = get("drop_next")) c.dropNext = *v == "1" || *v == "true";
  if (auto v = get("trailer")) c.trailer = *v == "1" || *v == "true";
  if (auto v = get("conversation")) c.conversation = *v;
  if (auto v = get("prompt_cache")) c.promptCache = *v == "1" || *v == "true";
  if (auto v = get("gate")) c.gate = *v;
  return c;
}

template <class Stream>
tcp::socket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// Resets the connection: RST instead of an orderly close.
template <class Stream>
void resetConnection(Stream& s) {
  error_code ec;
  auto& sock = lowest(s);
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
}

template <class Stream>
asio::awaitable<bool> writeAll(Stream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), tuple_awaitable);
  co_return !ec;
}

asio::awaitable<void> sleepMs(int ms) {
  if (ms <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(tuple_awaitable);
}

asio::awaitable<void> passGate(const std::string& name) {
  if (name.empty()) co_return;
  ++gatedNow;
  while (!gateOpen(name)) co_await sleepMs(2);
  --gatedNow;
}

// Waits until the client closes or sends something more (used to stall).
template <class Stream>
asio::awaitable<void> waitForClose(Stream& s) {
  char buf[512];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) co_return;
  }
}

std::string head(int status, std::string_view reason, std::string_view contentType,
                 const std::string& extra, std::optional<size_t> length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  h += "Content-Type: " + std::string(contentType) + "\r\n";
  h += extra;
  if (length) {
    h += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    h += "Transfer-Encoding: chunked\r\n";
  }
  h += "\r\n";
  return h;
}

std::string chunk(std::string_view data) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<size_t>(n));
  out.append(data).append("\r\n");
  return out;
}

json::Value usage(int64_t prompt, int64_t completion, int64_t cached) {
  return json::Value(json::Object{
      {"prompt_tokens", json::Value::integer(prompt)},
      {"completion_tokens", json::Value::integer(completion)},
      {"total_tokens", json::Value::integer(prompt + completion)},
      {"prompt_tokens_details",
       json::Value(json::Object{{"cached_tokens", json::Value::integer(cached)}})},
  });
}

std::string reasonOf(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Status" : std::string(r);
}

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string_view shared;  // used instead of body when set (the fixed replies)
  std::string_view bytes() const { return shared.data() ? shared : std::string_view(body); }
};

// The bytes of the fixed replies up to 4 MiB, shared by every connection.
constexpr size_t kSharedFixed = 4 << 20;
std::string_view fixedBytes(size_t n) {
  static const std::string pool(kSharedFixed, 'x');
  return std::string_view(pool).substr(0, n);
}

// Sends a whole (non-streamed) reply, honouring chunked / reset_after.
template <class Stream>
asio::awaitable<bool> sendWhole(Stream& s, const Controls& c, const std::string& extra,
                                const Reply& r) {
  const std::string_view body = r.bytes();
  if (c.resetAfter == 0) {
    std::string h = head(r.status, reasonOf(r.status), r.contentType, extra, body.size());
    co_await writeAll(s, h);
    resetConnection(s);
    co_return false;
  }
  if (!c.chunked) {
    // Header and body in one gathered write: no copy of the body.
    const std::string h = head(r.status, reasonOf(r.status), r.contentType, extra, body.size());
    std::array<asio::const_buffer, 2> bufs{asio::buffer(h),
                                           asio::buffer(body.data(), c.headOnly ? 0 : body.size())};
    auto [ec, n] = co_await asio::async_write(s, bufs, tuple_awaitable);
    co_return !ec;
  }
  std::string out = head(r.status, reasonOf(r.status), r.contentType, extra, std::nullopt);
  if (!c.headOnly) {
    if (!body.empty()) out += chunk(body);
    out += c.trailer ? "0\r\nX-Mock-Trailer: done\r\n\r\n" : "0\r\n\r\n";
  }
  co_return co_await writeAll(s, out);
}

// The "created" of every streamed chunk: a fixed time, so tests can tell it apart.
constexpr int64_t kStreamCreated = 1700000000;

template <class Stream>
asio::awaitable<bool> sendStream(Stream& s, const Controls& c, const std::string& extra,
                                 const std::string& model, int64_t promptTokens) {
  // Temporaries stay out of co_await expressions: GCC 12 may destroy them twice.
  const std::string header =
      head(200, "OK", "text/event-stream", extra + "Cache-Control: no-cache\r\n", std::nullopt);
  if (!co_await writeAll(s, header)) {
    co_return false;
  }
  auto event = [&](json::Value v) { return "data: " + json::writeCompact(v) + "\n\n"; };
  auto base = [&](json::Value delta, json::Value finish) {
    return json::Value(json::Object{
        {"id", "chatcmpl-mock"},
        {"object", "chat.completion.chunk"},
        {"created", json::Value::integer(kStreamCreated)},
        {"model", model},
        {"choices",
         json::Value(json::Array{json::Value(json::Object{{"index", json::Value::integer(0)},
                                                          {"delta", std::move(delta)},
                                                          {"finish_reason", finish}})})},
    });
  };
  for (int i = 0; i < c.chunks; ++i) {
    if (c.resetAfter >= 0 && i == c.resetAfter) {
      resetConnection(s);
      co_return false;
    }
    if (c.stall == "body" && i == 1) {
      co_await waitForClose(s);
      co_return false;
    }
    co_await sleepMs(c.chunkDelayMs);
    std::string text = i == 0 ? c.content : " tok" + std::to_string(i);
    json::Value delta(json::Object{{"content", text}});
    if (i == 0) delta.set("role", "assistant");
    const std::string piece = chunk(event(base(std::move(delta), nullptr)));
    if (!co_await writeAll(s, piece)) co_return false;
  }
  if (c.resetAfter >= c.chunks) {
    resetConnection(s);
    co_return false;
  }
  json::Value last = base(json::Value::object(), "stop");
  last.set("usage", usage(promptTokens, c.chunks, c.cachedTokens));
  std::string tail = event(std::move(last)) + "data: [DONE]\n\n";
  const std::string end = chunk(tail) + "0\r\n\r\n";
  co_return co_await writeAll(s, end);
}

// ---- History summaries --------------------------------------------------
// A request whose only message starts with the summary prompt gets a summary
// made from its text, so compression runs without a model. The summarizer's
// model name scripts faults (the model is the only thing a test controls on a
// request the proxy makes itself):
//   ...sum-status-NNN...  answer status NNN with an error body
//   ...sum-stall...       never answer (the caller's time limit ends it)
//   ...sum-degenerate...  the summary "ok"
//   ...sum-blank...       only white space in every text
//   ...sum-notjson...     status 200 with an HTML page
//   ...sum-reasoning...   empty content, the summary in "reasoning_content"
// A first summary names the transcript's length and digest and is padded to a
// fortieth of it; an extension carries the existing summary forward and adds
// one "## Update" section, so it always contains its predecessor.

constexpr std::string_view kSummaryPromptStart =
    "You are compressing an AI coding agent's conversation history";
constexpr std::string_view kExistingSummary = "Existing summary of earlier messages:\n";
constexpr std::string_view kFoldIn = "\n\nMessages since then, to fold into an updated summary:\n";
constexpr std::string_view kPromptEnd = "No text outside the sections.\n\n";

std::mutex summaryMu;
int64_t summaryCount = 0;
std::string lastSummaryBody;

std::string summaryContent(const json::Value& body) {
  const json::Value* msgs = body.find("messages");
  if (!msgs || !msgs->isArray() || msgs->arr().size() != 1) return {};
  const json::Value* content = msgs->arr().front().find("content");
  return content && content->isString() ? content->str() : std::string();
}

bool isSummaryRequest(const std::string& path, const http::request<http::string_body>& req) {
  if (req.method() != http::verb::post || !path.ends_with("/chat/completions")) return false;
  if (req.body().find(kSummaryPromptStart) == std::string::npos) return false;
  auto body = json::parse(req.body());
  return body && body->isObject() && summaryContent(*body).starts_with(kSummaryPromptStart);
}

std::string fnvHex(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

std::string mockSummary(std::string_view content) {
  auto end = content.find(kPromptEnd);
  std::string_view text =
      end == std::string_view::npos ? content : content.substr(end + kPromptEnd.size());
  if (text.starts_with(kExistingSummary)) {
    std::string_view rest = text.substr(kExistingSummary.size());
    auto fold = rest.find(kFoldIn);
    std::string_view previous = rest.substr(0, fold);
    std::string_view added =
        fold == std::string_view::npos ? std::string_view{} : rest.substr(fold + kFoldIn.size());
    return std::string(previous) + "\n## Update\nFolded " + std::to_string(added.size()) +
           " more transcript bytes, digest " + fnvHex(added) + ".";
  }
  std::string out = "## Task\nMock summary of " + std::to_string(text.size()) +
                    " transcript bytes, digest " + fnvHex(text) + ".\n## State\n";
  const size_t want = text.size() / 40;
  if (out.size() < want) out.append(want - out.size(), '.');
  return out;
}

std::string summaryReply(const std::string& model, std::string_view content,
                         std::string_view reasoning) {
  json::Value message(json::Object{{"role", "assistant"}, {"content", content}});
  if (!reasoning.empty()) message.set("reasoning_content", reasoning);
  json::Value v(json::Object{
      {"id", "chatcmpl-mock-summary"},
      {"object", "chat.completion"},
      {"created", json::Value::integer(0)},
      {"model", model},
      {"choices",
       json::Value(json::Array{json::Value(json::Object{{"index", json::Value::integer(0)},
                                                        {"message", std::move(message)},
                                                        {"finish_reason", "stop"}})})},
  });
  return json::writeCompact(v);
}

std::string errorBody(int status);

template <class Stream>
asio::awaitable<bool> serveSummary(Stream& s, const Controls& c, const std::string& extra,
                                   const std::string& raw) {
  {
    std::lock_guard lock(summaryMu);
    ++summaryCount;
    lastSummaryBody = raw;
  }
  auto body = json::parse(raw);
  std::string model = "mock-model";
  if (auto* m = body->find("model"); m && m->isString()) model = m->str();
  const std::string content = summaryContent(*body);

  if (auto at = model.find("sum-status-"); at != std::string::npos) {
    const int status = toInt(std::string_view(model).substr(at + 11, 3), 500);
    Reply r{status, "application/json", errorBody(status), {}};
    co_return co_await sendWhole(s, c, extra, r);
  }
  if (model.find("sum-stall") != std::string::npos) {
    co_await waitForClose(s);
    co_return false;
  }
  if (model.find("sum-notjson") != std::string::npos) {
    Reply r{200, "text/html", "<html>\n<p>Gateway busy</p>\n</html>", {}};
    co_return co_await sendWhole(s, c, extra, r);
  }
  std::string text;
  if (model.find("sum-degenerate") != std::string::npos) {
    text = summaryReply(model, "ok", "");
  } else if (model.find("sum-blank") != std::string::npos) {
    text = summaryReply(model, "  \n", " ");
  } else if (model.find("sum-reasoning") != std::string::npos) {
    text = summaryReply(model, "", mockSummary(content));
  } else {
    text = summaryReply(model, mockSummary(content), "");
  }
  Reply r{200, "application/json", std::move(text), {}};
  co_return co_await sendWhole(s, c, extra, r);
}

std::string summariesBody() {
  std::lock_guard lock(summaryMu);
  return json::writeCompact(json::Value(
      json::Object{{"count", json::Value::integer(summaryCount)}, {"last", lastSummaryBody}}));
}

// ---- Prompt caching and conversation capture -------------------------------------

std::mutex conversationsMu;
std::map<std::string, std::string> lastBodies;  // conversation -> last body posted

bool keepsConversation(const Controls& c) {
  return c.promptCache || c.conversation.has_value();
}

// Remembers body as the conversation's last one and returns the bytes it shares as
// a prefix with the one before (0 for the first).
size_t rememberBody(const Controls& c, const std::string& body) {
  const std::string name = c.conversation.value_or("");
  std::lock_guard<std::mutex> lock(conversationsMu);
  std::string& last = lastBodies[name];
  const auto [a, b] = std::mismatch(body.begin(), body.end(), last.begin(), last.end());
  const size_t common = static_cast<size_t>(a - body.begin());
  last = body;
  return common;
}

std::optional<std::string> lastBody(const Controls& c) {
  std::lock_guard<std::mutex> lock(conversationsMu);
  auto it = lastBodies.find(c.conversation.value_or(""));
  if (it == lastBodies.end()) return std::nullopt;
  return it->second;
}

// Called once per model POST: keeps the body and, with prompt caching on, sets the
// cached tokens the usage reports.
void notePrompt(Controls& c, const std::string& body) {
  if (!keepsConversation(c)) return;
  const size_t common = rememberBody(c, body);
  if (c.promptCache) c.cachedTokens = static_cast<int>(common / 4);
}

// ---- Anthropic messages and Responses replies ------------------------------------

std::string anthropicReply(const Controls& c, const std::string& model, int64_t prompt) {
  const int64_t cached = std::min<int64_t>(c.cachedTokens, prompt);
  json::Value v(json::Object{
      {"id", "msg_mock"},
      {"type", "message"},
      {"role", "assistant"},
      {"model", model},
      {"content",
       json::Value(json::Array{json::Value(json::Object{{"type", "text"}, {"text", c.content}})})},
      {"stop_reason", "end_turn"},
      // input_tokens counts only what was not read from the cache.
      {"usage",
       json::Value(json::Object{{"input_tokens", json::Value::integer(prompt - cached)},
                                {"output_tokens", json::Value::integer(7)},
                                {"cache_read_input_tokens", json::Value::integer(cached)},
                                {"cache_creation_input_tokens", json::Value::integer(0)}})},
  });
  return json::writeCompact(v);
}

std::string responsesReply(const Controls& c, const std::string& model, int64_t prompt) {
  const int64_t cached = std::min<int64_t>(c.cachedTokens, prompt);
  json::Value v(json::Object{
      {"id", "resp_mock"},
      {"object", "response"},
      {"model", model},
      {"status", "completed"},
      {"output", json::Value(json::Array{json::Value(json::Object{
                     {"type", "message"},
                     {"role", "assistant"},
                     {"content", json::Value(json::Array{json::Value(
                                     json::Object{{"type", "output_text"}, {"text", c.content}})})},
                 })})},
      {"usage", json::Value(json::Object{
                    {"input_tokens", json::Value::integer(prompt)},
                    {"input_tokens_details",
                     json::Value(json::Object{{"cached_tokens", json::Value::integer(cached)}})},
                    {"output_tokens", json::Value::integer(7)},
                    {"total_tokens", json::Value::integer(prompt + 7)}})},
  });
  return json::writeCompact(v);
}

std::string modelOf(const std::string& body) {
  auto v = json::parse(body);
  if (v && v->isObject())
    if (auto* m = v->find("model"); m && m->isString()) return std::string(m->str());
  return "mock-model";
}

// ----------------------------------------------------------------------------------

// ---- Anthropic and Responses streamed replies ----------------------------------

// The SSE events of a streamed Anthropic (/messages) or Responses reply; the first
// carries the byte length of the request body as it arrived.
std::vector<std::string> bridgeEvents(bool anthropic, size_t bodyLen) {
  const std::string len = std::to_string(bodyLen);
  if (anthropic) {
    return {
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_mock\","
        "\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":" +
            len + "}}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello\"}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
    };
  }
  return {
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":"
      "\"resp_mock\",\"usage\":{\"input_tokens\":" +
          len + "}}}\n\n",
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"delta\":\"Hello\"}\n\n",
      "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n",
  };
}

template <class Stream>
asio::awaitable<bool> sendBridgeStream(Stream& s, const std::string& extra, bool anthropic,
                                       size_t bodyLen) {
  const std::string header =
      head(200, "OK", "text/event-stream", extra + "Cache-Control: no-cache\r\n", std::nullopt);
  if (!co_await writeAll(s, header)) co_return false;
  for (const std::string& e : bridgeEvents(anthropic, bodyLen)) {
    const std::string piece = chunk(e);
    if (!co_await writeAll(s, piece)) co_return false;
  }
  const std::string end = "0\r\n\r\n";
  co_return co_await writeAll(s, end);
}

bool isBridgeStream(const std::string& path, const http::request<http::string_body>& req) {
  if (req.method() != http::verb::post) return false;
  if (!path.ends_with("/messages") && !path.ends_with("/responses")) return false;
  auto body = json::parse(req.body());
  const json::Value* st = body && body->isObject() ? body->find("stream") : nullptr;
  return st && st->isBool() && st->asBool();
}

std::string errorBody(int status) {
  json::Value err(json::Object{
      {"error", json::Value(json::Object{
                    {"message", "mock error " + std::to_string(status)},
                    {"type", status >= 500 ? "server_error" : "invalid_request_error"}})}});
  return json::writeCompact(err);
}

// The early_status control, from a request whose body was not read yet.
int earlyStatus(const http::request<http::string_body>& req) {
  if (auto it = req.find("X-Mock-Early-Status"); it != req.end())
    return toInt(std::string_view(it->value()), 0);
  if (auto parsed = boost::urls::parse_uri_reference(req.target())) {
    auto params = parsed->params();
    if (auto it = params.find("early_status"); it != params.end() && (*it).has_value)
      return toInt(std::string((*it).value), 0);
  }
  return 0;
}

template <class Stream>
asio::awaitable<void> serveConnection(Stream& s, int64_t connId) {
  beast::flat_buffer buf;
  bool dropNext = false;
  for (int64_t reqNo = 1;; ++reqNo) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    {
      auto [ec, n] = co_await http::async_read_header(s, buf, parser, tuple_awaitable);
      if (ec || dropNext) co_return;
    }
    if (int early = earlyStatus(parser.get()); early >= 100) {
      ++requestsTotal;
      const std::string body = errorBody(early);
      const std::string reply =
          head(early, http::obsolete_reason(http::int_to_status(static_cast<unsigned>(early))),
               "application/json",
               "X-Mock-Connection: " + std::to_string(connId) + "\r\nConnection: close\r\n",
               body.size()) +
          body;
      co_await writeAll(s, reply);
      boost::system::error_code ignored;
      lowest(s).shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, n] = co_await http::async_read(s, buf, parser, tuple_awaitable);
    if (ec) co_return;
    ++requestsTotal;
    auto req = parser.release();
    std::string target(req.target());
    // Origin form, or the absolute form a client sends to an HTTP proxy.
    auto parsed = boost::urls::parse_uri_reference(target);
    if (!parsed) {
      const std::string bad = head(400, "Bad Request", "text/plain", "", 0);
      co_await writeAll(s, bad);
      co_return;
    }
    boost::urls::url_view url = *parsed;
    const std::string path(url.path());
    Controls c = readControls(req, url);
    c.headOnly = req.method() == http::verb::head;
    const bool keepAlive = req.keep_alive() && !c.close;

    std::string extra = "X-Mock-Connection: " + std::to_string(connId) +
                        "\r\nX-Mock-Request: " + std::to_string(reqNo) + "\r\n";
    if (!keepAlive) extra += "Connection: close\r\n";

    if (path.ends_with("/chat/completions") && req.method() == http::verb::post) ++chatRequests;
    if (path == "/_mock/gate") {
      if (auto it = url.params().find("open"); it != url.params().end() && (*it).has_value)
        openGate(std::string((*it).value));
      const std::string done = head(200, "OK", "text/plain", extra, 0);
      if (!co_await writeAll(s, done) || !keepAlive) co_return;
      continue;
    }
    co_await passGate(c.gate);

    if (c.stall == "headers") {
      co_await waitForClose(s);
      co_return;
    }
    co_await sleepMs(c.delayMs);

    bool ok = true;
    if (c.echo) {
      json::Array headers;
      for (const auto& f : req) {
        headers.push_back(json::Value(json::Array{json::Value(std::string_view(f.name_string())),
                                                  json::Value(std::string_view(f.value()))}));
      }
      json::Value v(json::Object{
          {"method", std::string_view(req.method_string())},
          {"target", target},
          {"headers", json::Value(std::move(headers))},
          {"body_len", json::Value::integer(static_cast<int64_t>(req.body().size()))},
      });
      v.set(c.echoDigest ? "body_sha256" : "body",
            c.echoDigest ? json::Value(sha256Hex(req.body())) : json::Value(req.body()));
      Reply r{200, "application/json", json::writeCompact(v), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (c.status >= 100) {
      Reply r{c.status, "application/json", errorBody(c.status), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (path == "/_mock/summaries") {
      Reply r{200, "application/json", summariesBody(), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (isSummaryRequest(path, req)) {
      ok = co_await serveSummary(s, c, extra, req.body());
    } else if (path == "/_mock/last") {
      auto last = lastBody(c);
      Reply r = last ? Reply{200, "application/json", std::move(*last), {}}
                     : Reply{404, "application/json", errorBody(404), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (req.method() == http::verb::post && !isBridgeStream(path, req) &&
               (path.ends_with("/messages") || path.ends_with("/responses"))) {
      notePrompt(c, req.body());
      const int64_t prompt = static_cast<int64_t>(req.body().size() / 4);
      const std::string model = modelOf(req.body());
      Reply r{200,
              "application/json",
              path.ends_with("/messages") ? anthropicReply(c, model, prompt)
                                          : responsesReply(c, model, prompt),
              {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (path == "/_mock/stats") {
      json::Value v(
          json::Object{{"connections_open", json::Value::integer(connectionsOpen.load())},
                       {"connections_total", json::Value::integer(connectionsTotal.load())},
                       {"requests", json::Value::integer(requestsTotal.load())},
                       {"chat_requests", json::Value::integer(chatRequests.load())},
                       {"gated", json::Value::integer(gatedNow.load())}});
      Reply r{200, "application/json", json::writeCompact(v), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (auto pos = path.rfind("/fixed/"); pos != std::string::npos) {
      int size = toInt(std::string_view(path).substr(pos + 7), -1);
      if (size < 0) size = 0;
      Reply r{200, "application/octet-stream", {}, {}};
      if (static_cast<size_t>(size) <= kSharedFixed) {
        r.shared = fixedBytes(static_cast<size_t>(size));
      } else {
        r.body.assign(static_cast<size_t>(size), 'x');
      }
      ok = co_await sendWhole(s, c, extra, r);
    } else if (path.ends_with("/models")) {
      json::Value v(json::Object{{"object", "list"},
                                 {"data", json::Value(json::Array{json::Value(
                                              json::Object{{"id", "mock-model"},
                                                           {"object", "model"},
                                                           {"created", json::Value::integer(0)},
                                                           {"owned_by", "mock"}})})}});
      Reply r{200, "application/json", json::writeCompact(v), {}};
      ok = co_await sendWhole(s, c, extra, r);
    } else if (isBridgeStream(path, req)) {
      notePrompt(c, req.body());
      ok = co_await sendBridgeStream(s, extra, path.ends_with("/messages"), req.body().size());
    } else if (path.ends_with("/chat/completions") && req.method() == http::verb::post) {
      auto body = json::parse(req.body());
      std::string model = "mock-model";
      bool stream = false;
      if (body && body->isObject()) {
        if (auto* m = body->find("model"); m && m->isString()) model = m->str();
        if (auto* st = body->find("stream"); st && st->isBool()) stream = st->asBool();
      }
      const int64_t promptTokens = static_cast<int64_t>(req.body().size() / 4);
      notePrompt(c, req.body());
      if (stream) {
        ok = co_await sendStream(s, c, extra, model, promptTokens);
      } else {
        json::Value v(json::Object{
            {"id", "chatcmpl-mock"},
            {"object", "chat.completion"},
            {"created", json::Value::integer(0)},
            {"model", model},
            {"choices", json::Value(json::Array{json::Value(json::Object{
                            {"index", json::Value::integer(0)},
                            {"message", json::Value(json::Object{{"role", "assistant"},
                                                                 {"content", c.content}})},
                            {"finish_reason", "stop"}})})},
            {"usage", usage(promptTokens, 7, c.cachedTokens)},
        });
        Reply r{200, "application/json", json::writeCompact(v), {}};
        ok = co_await sendWhole(s, c, extra, r);
      }
    } else {
      Reply r{404, "application/json", errorBody(404), {}};
      ok = co_await sendWhole(s, c, extra, r);
    }
    if (!ok || !keepAlive) co_return;
    dropNext = c.dropNext;
    if (c.idleCloseMs > 0 && buf.size() == 0) {
      co_await sleepMs(c.idleCloseMs);
      error_code aec;
      if (lowest(s).available(aec) == 0) co_return;
    }
  }
}

struct Counted {
  Counted() {
    ++connectionsOpen;
    id = ++connectionsTotal;
  }
  ~Counted() { --connectionsOpen; }
  int64_t id;
};

asio::awaitable<void> plainSession(tcp::socket sock) {
  Counted counted;
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  co_await serveConnection(sock, counted.id);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

asio::awaitable<void> tlsSession(tcp::socket sock, ssl::context& ctx) {
  Counted counted;
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  ssl::stream<tcp::socket> s(std::move(sock), ctx);
  auto [hec] = co_await s.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (!hec) co_await serveConnection(s, counted.id);
  s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  s.next_layer().close(ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, ssl::context* tls) {
  auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), tuple_awaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto ex = sock.get_executor();
    if (tls) {
      asio::co_spawn(ex, tlsSession(std::move(sock), *tls), asio::detached);
    } else {
      asio::co_spawn(ex, plainSession(std::move(sock)), asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 2;
  bool useTls = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") {
      host = next();
    } else if (a == "--port") {
      port = toInt(next(), -1);
    } else if (a == "--threads") {
      threads = std::max(1, toInt(next(), 2));
    } else if (a == "--tls") {
      useTls = true;
    } else if (a == "--exit-with-parent") {
      // For test programs: a test that crashes must not leave its mock behind
      // (holding the test runner's output pipe open).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) return 0;
    } else {
      std::cerr << "usage: mock-upstream [--host H] [--port N] [--tls] [--threads N] "
                   "[--exit-with-parent]\n";
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    std::cerr << "bad port\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context ioc(threads);
  std::optional<ssl::context> tls;
  if (useTls) {
    tls.emplace(ssl::context::tls_server);
    std::string err;
    if (!mock::useSelfSignedCertificate(tls->native_handle(), err)) {
      std::cerr << "certificate: " << err << "\n";
      return 1;
    }
  }
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    std::cerr << "bad host " << host << ": " << ec.message() << "\n";
    return 2;
  }
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "listen " << host << ":" << port << ": " << ec.message() << "\n";
    return 1;
  }
  auto local = acceptor.local_endpoint();
  std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                              : local.address().to_string();
  std::cout << "listening on " << shown << ":" << local.port() << std::endl;

  asio::co_spawn(ioc, acceptLoop(acceptor, tls ? &*tls : nullptr), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
