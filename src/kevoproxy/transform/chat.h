#pragma once
// The chat-completions request transformation: the entry point of every saving
// the proxy makes on a "messages" conversation.

#include <cstdint>
#include <string>
#include <string_view>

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
// received bytes untouched. Never throws and never fails the request.
ChatOutcome transformRequest(const ChatRequest& req, std::string& body);

}  // namespace kevo::transform
