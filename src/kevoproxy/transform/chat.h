#pragma once
// The chat-completions request transformation: the entry point of every saving
// the proxy makes on a "messages" conversation.

#include <cstdint>
#include <string>
#include <string_view>

#include "kevoproxy/config/live.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/prune.h"

namespace kevo::transform {

// What the handler hands over: the request as it will be forwarded.
struct ChatRequest {
  std::string_view method;
  std::string_view path;           // the upstream path (after routing and rewrite)
  std::string_view authorization;  // the Authorization header value, empty when absent
  std::string_view upstreamName;
  std::string_view upstreamURL;  // the chosen upstream's configured URL
};

struct ChatOutcome {
  int64_t summarized = 0;  // older messages a summary stands for; 0 when none
  std::string notice;      // compression notice, empty when none is due
};

// Rewrites `body` in place when a stage changed something; otherwise leaves the
// received bytes untouched. Never throws and never fails the request. The settings
// overload runs every stage with the given snapshot.
ChatOutcome transformRequest(const ChatRequest& req, std::string& body);
ChatOutcome transformRequest(const ChatRequest& req, std::string& body, const Settings& s);

// The token estimate used everywhere: compact serialization length / 4.
int64_t estTokens(const json::Value& messages);
int64_t estTokens(const json::Array& messages);

// Makes `bytes` the request body. The handler sets Content-Length from the body's
// size when it forwards, so replacing the bytes is all a stage does.
void putBody(std::string& body, std::string&& bytes);

// The saving bar: 12 cells, the filled share being the saved share.
std::string bar(int64_t before, int64_t after);

// The compression notice for a fresh summary covering `summarized` messages.
std::string compressionNotice(int64_t summarized, int64_t before, int64_t after, int64_t filtered);

// The per-request log line of a rewritten request.
std::string transformLogLine(std::string_view method, std::string_view path, size_t messages,
                             int64_t before, int64_t after, const tStats& t, int64_t summarized,
                             int64_t trimmed);

}  // namespace kevo::transform
