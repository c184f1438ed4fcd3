#pragma once
// The access token and the "/health" reply.

#include <string>
#include <string_view>

#include "kevoproxy/server/routing.h"

namespace kevo {

// True when the request presents the token: the Authorization value is exactly
// "Bearer " + token (that capitalization, one blank), or the X-Api-Key value equals
// the token. Pass the first value of each header, empty when absent. Comparisons
// take time independent of where the bytes differ. Callers check only for a
// non-empty token: an empty token admits everyone (and matches empty headers).
bool authorized(std::string_view authorizationHeader, std::string_view apiKeyHeader,
                std::string_view token);

// The live access token; empty when the proxy is open.
std::string AuthToken();

// The whole "/health" body (Content-Type application/json, status 200): status,
// redacted upstreams, live bypass names, six counters, token rate and decode
// speeds, compact, keys in fixed order, no trailing newline. Counters are read one
// by one: not a consistent cut.
std::string healthBody();

// A copy of the table with every parsable URL's password replaced by "xxxxx" (the
// user name stays). Unparsable URLs are copied, except that a "scheme://user:pass@"
// prefix is still masked so a password never reaches a log or the health reply.
UpstreamTable redactedUpstreams(const UpstreamTable& table);

}  // namespace kevo
