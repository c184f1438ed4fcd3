/*
 * Builds the proxy's JSON error replies: each public function picks a status, message and type,
 * and one shared helper writes them into the same body shape.
 */
#include "kevoproxy/server/error_reply.h"

#include "kevoproxy/json/write.h"
#include "kevoproxy/util/text.h"

namespace kevo::srv {
namespace {

ErrorReply envelope(int status, std::string_view message, std::string_view type) {
  ErrorReply r{status, {}};
  // The fixed text and the four quotes take 34 bytes, so 40 leaves a little room for escapes; a
  // longer result just grows the string.
  r.body.reserve(message.size() + type.size() + 40);
  r.body += R"({"error":{"message":)";
  // writeString supplies the surrounding quotes, which the literals here leave out.
  json::writeString(message, r.body);
  r.body += R"(,"type":)";
  json::writeString(type, r.body);
  r.body += "}}";
  return r;
}

}  // namespace

ErrorReply unauthorizedReply() {
  return envelope(401, "KEVO-proxy: missing or invalid access token", "authentication_error");
}

ErrorReply unknownUpstreamReply(std::string_view name) {
  return envelope(400, "KEVO-proxy: unknown upstream " + text::quote(name),
                  "invalid_request_error");
}

ErrorReply disabledUpstreamReply(std::string_view name) {
  return envelope(
      400, "KEVO-proxy: upstream " + text::quote(name) + " is disabled (empty URL in config)",
      "invalid_request_error");
}

ErrorReply unreachableReply(std::string_view name, std::string_view error) {
  std::string m = "KEVO-proxy: upstream " + text::quote(name) + " unreachable (";
  m.append(error);
  m += ')';
  return envelope(502, m, "upstream_error");
}

}  // namespace kevo::srv
