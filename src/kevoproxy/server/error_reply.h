#pragma once
// The proxy's own error replies. Each is sent with Content-Type
// "application/json" and a body {"error":{"message":M,"type":T}}, compact, with
// no trailing newline.

#include <string>
#include <string_view>

namespace kevo::srv {

struct ErrorReply {
  int status = 0;
  std::string body;
};

// 401: the request did not present the access token.
ErrorReply unauthorizedReply();
// 400: X-KEVO-Upstream names no usable upstream.
ErrorReply unknownUpstreamReply(std::string_view name);
// 400: the chosen upstream's URL is empty.
ErrorReply disabledUpstreamReply(std::string_view name);
// 502: the upstream could not be reached or failed before its reply started.
ErrorReply unreachableReply(std::string_view name, std::string_view error);

}  // namespace kevo::srv
