#pragma once
// The access token and the "/health" reply.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "kevoproxy/json/value.h"
#include "kevoproxy/server/routing.h"

namespace kevo::srv {

// True when the request presents the token: the Authorization value is exactly
// "Bearer " + token (that capitalization, one blank), or the X-Api-Key value equals
// the token. Pass the first value of each header, empty when absent. Comparisons
// take time independent of where the bytes differ. Callers check only for a
// non-empty token: an empty token admits everyone (and matches empty headers).
bool authorized(std::string_view authorizationHeader, std::string_view apiKeyHeader,
                std::string_view token);

// The proxy's own header for its token: never forwarded.
inline constexpr std::string_view kTokenHeader = "X-KEVO-Token";

// As above over a request's headers (the first value of each), and the token
// is also accepted as the X-KEVO-Token value, the form that leaves
// Authorization and X-Api-Key free for the provider's key.
bool authorized(const boost::beast::http::fields& headers, std::string_view token);

// Takes the proxy's own credential off the headers that go upstream, so the
// token never reaches a provider: every X-KEVO-Token field, and every
// Authorization ("Bearer " + token) or X-Api-Key field whose value is the token.
// The other of the two, holding the provider's key, goes on unchanged. With an
// empty token only X-KEVO-Token is removed.
void dropProxyToken(boost::beast::http::fields& forwarded, std::string_view token);

// The live access token; empty when the proxy is open.
std::string AuthToken();

// The token counters by format and in total: {"chat": {"input", "cached",
// "cache_write", "output", "reasoning"}, "anthropic": ..., "responses": ...,
// "total": ...}.
json::Value tokensByFormat();

// The whole "/health" body (Content-Type application/json, status 200): status,
// redacted upstreams, live bypass names, six counters, token rate and decode
// speeds, the tokens by format; compact, keys in fixed order, no trailing newline.
// Counters are read one by one: not a consistent cut.
std::string healthBody();

// A copy of the table with every parsable URL's password replaced by "xxxxx" (the
// user name stays). Unparsable URLs are copied, except that a "scheme://user:pass@"
// prefix is still masked so a password never reaches a log or the health reply.
UpstreamTable redactedUpstreams(const UpstreamTable& table);

}  // namespace kevo::srv
