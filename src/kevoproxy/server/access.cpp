/*
 * Checks whether a request presents the proxy's access token, takes that token off headers bound
 * for an upstream, and builds the health reply. The check over a request's headers hands two of
 * them to the check over plain views, then tries the proxy's own header. The health reply is put
 * together from masked copies of the upstream URLs and the token counts by format. No state is
 * kept here: configuration and counters are read anew on each call.
 */
#include "kevoproxy/server/access.h"

#include <array>
#include <iterator>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kevoproxy/config/bypass.h"
#include "kevoproxy/config/live.h"
#include "kevoproxy/json/value.h"
#include "kevoproxy/json/write.h"
#include "kevoproxy/reply/usage_meter.h"
#include "kevoproxy/server/stats.h"
#include "kevoproxy/share/shared_store.h"
#include "kevoproxy/util/counters.h"

namespace kevo::srv {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kMask = "xxxxx";

// The n == 0 test keeps the null data pointer of an empty view out of CRYPTO_memcmp. Otherwise
// both ranges must hold n bytes, and the time taken depends on n, not on their content.
bool sameBytes(const char* a, const char* b, size_t n) {
  return n == 0 || CRYPTO_memcmp(a, b, n) == 0;
}

// Masks the password of a URL text that does not parse: the part between the
// first ":" after "scheme://" and the last "@" of the authority.
std::string maskUnparsed(const std::string& text) {
  auto scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  size_t start = scheme + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  auto at = text.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return text;
  auto colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  std::string out = text.substr(0, colon + 1);
  out.append(kMask).append(text, at, std::string::npos);
  return out;
}

}  // namespace

bool authorized(std::string_view authorizationHeader, std::string_view apiKeyHeader,
                std::string_view token) {
  // Length differences may show in timing; the token's bytes never do.
  if (authorizationHeader.size() == kBearer.size() + token.size()) {
    // The size test above keeps both reads in range. Both comparisons run before either result is
    // looked at, so a wrong prefix does not skip the token's comparison.
    bool prefix = sameBytes(authorizationHeader.data(), kBearer.data(), kBearer.size());
    bool rest = sameBytes(authorizationHeader.data() + kBearer.size(), token.data(), token.size());
    if (prefix & rest) return true;
  }
  return apiKeyHeader.size() == token.size() &&
         sameBytes(apiKeyHeader.data(), token.data(), token.size());
}

namespace {

// An absent header and an empty one look the same to the caller. The view is valid only while h
// keeps that field.
std::string_view firstValue(const boost::beast::http::fields& h, std::string_view name) {
  auto it = h.find(name);
  return it == h.end() ? std::string_view{} : std::string_view(it->value());
}

bool isToken(std::string_view value, std::string_view token) {
  return value.size() == token.size() && sameBytes(value.data(), token.data(), token.size());
}

bool isBearerToken(std::string_view value, std::string_view token) {
  return value.size() == kBearer.size() + token.size() && value.starts_with(kBearer) &&
         isToken(value.substr(kBearer.size()), token);
}

}  // namespace

bool authorized(const boost::beast::http::fields& headers, std::string_view token) {
  if (authorized(firstValue(headers, "Authorization"), firstValue(headers, "X-Api-Key"), token))
    return true;
  return isToken(firstValue(headers, kTokenHeader), token);
}

void dropProxyToken(boost::beast::http::fields& forwarded, std::string_view token) {
  forwarded.erase(kTokenHeader);
  // An empty token would match an empty X-Api-Key value and remove a field that is not the
  // proxy's.
  if (token.empty()) return;
  for (auto it = forwarded.begin(); it != forwarded.end();) {
    const auto name = it->name();
    // With token "t1", "Bearer t1" is dropped and "Bearer p2" stays. A header may be repeated, so
    // the loop goes on after a match, from the iterator erase returns.
    const bool carries =
        (name == boost::beast::http::field::authorization && isBearerToken(it->value(), token)) ||
        (boost::beast::iequals(it->name_string(), "X-Api-Key") && isToken(it->value(), token));
    it = carries ? forwarded.erase(it) : std::next(it);
  }
}

std::string AuthToken() {
  // Without a live configuration the token is empty, the same as for an open proxy.
  auto cfg = liveConfig();
  return cfg ? cfg->authToken : std::string();
}

UpstreamTable redactedUpstreams(const UpstreamTable& table) {
  UpstreamTable out;
  for (const auto& [name, text] : table) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) {
      out.emplace(name, maskUnparsed(text));
    } else if (parsed->has_password()) {
      // The parse result only views text, so the password is replaced in an owning copy.
      boost::urls::url u(*parsed);
      u.set_password(kMask);
      out.emplace(name, std::string(u.buffer()));
    } else {
      out.emplace(name, text);
    }
  }
  return out;
}

json::Value tokensByFormat() {
  const Counters& c = counters();
  json::Object out;
  // Running totals, in the order of entry's fields. Each counter is loaded once and that value is
  // both written and summed, so the total agrees with the formats shown even while counting goes
  // on: inputs of 100, 20 and 5 give a total input of 125.
  int64_t sums[5] = {};
  auto entry = [&](int64_t input, int64_t cached, int64_t write, int64_t output,
                   int64_t reasoning) {
    json::Object o;
    const std::pair<const char*, int64_t> fields[] = {{"input", input},
                                                      {"cached", cached},
                                                      {"cache_write", write},
                                                      {"output", output},
                                                      {"reasoning", reasoning}};
    for (size_t i = 0; i < std::size(fields); ++i) {
      o.emplace_back(fields[i].first, json::Value::integer(fields[i].second));
      sums[i] += fields[i].second;
    }
    return json::Value(std::move(o));
  };
  for (size_t f = 0; f < kTokenFormats; ++f) {
    const TokenCounters& t = c.tokens[f];
    out.emplace_back(kTokenFormatNames[f],
                     entry(t.input.load(), t.cached.load(), t.cache_write.load(), t.output.load(),
                           t.reasoning.load()));
  }
  // entry adds these totals to sums once more, which has no effect on the result because sums is
  // not read again.
  const auto total = std::to_array(sums);
  out.emplace_back("total", entry(total[0], total[1], total[2], total[3], total[4]));
  return json::Value(std::move(out));
}

std::string healthBody() {
  UpstreamTable upstreams;
  // Without a live configuration the table stays empty and the reply is still built.
  if (auto cfg = liveConfig()) upstreams = redactedUpstreams(cfg->upstreams);

  json::Object ups;
  for (auto& [name, url] : upstreams) ups.emplace_back(name, json::Value(std::move(url)));
  json::Array bypassed;
  for (auto& name : liveBypassNames()) bypassed.emplace_back(std::move(name));
  json::Object rates;
  for (const auto& [key, rate] : reply::decodeRates())
    rates.emplace_back(key, json::Value::number(jsonFloat(rate)));

  const Counters& c = counters();
  std::string body;
  body.reserve(512);
  body.append(R"({"status":"ok","upstreams":)");
  json::writeCompact(json::Value(std::move(ups)), body);
  body.append(R"(,"bypassed_ups":)");
  json::writeCompact(json::Value(std::move(bypassed)), body);
  fmt::format_to(std::back_inserter(body),
                 R"(,"requests":{},"saved_est_tokens":{},"compressions":{},"zaft_filtered":{},)"
                 R"("redacted":{},"total_tokens":{},"tokens_per_sec":{:.1f},"decode_tps":{:.1f},)",
                 c.requests.load(), c.saved_est_tokens.load(), c.compressions.load(),
                 c.zaft_filtered.load(), c.redacted.load(), c.total_tokens.load(),
                 reply::tokenRate(), reply::decodeRate(reply::kAllHosts));
  // No comma in front: the formatted piece before it ends with one.
  body.append(R"("decode_tps_by_upstream":)");
  json::writeCompact(json::Value(std::move(rates)), body);
  body.append(R"(,"tokens":)");
  json::writeCompact(tokensByFormat(), body);
  // Against sending every request as the client sent it; negative while cuts have
  // cost more than they saved.
  fmt::format_to(std::back_inserter(body), R"(,"estimated_cost_saved":{:.3f})",
                 c.estimated_cost_saved.load());
  // Instances sharing a store: the same counters summed over all of them.
  if (const auto group = share::groupCounters(); !group.empty()) {
    // The key is left out when there is no group. 17 significant digits let a reader recover the
    // exact double.
    json::Object sums;
    for (const auto& [name, value] : group)
      sums.emplace_back(name, json::Value::number(fmt::format("{:.17g}", value)));
    body.append(R"(,"group":)");
    json::writeCompact(json::Value(std::move(sums)), body);
  }
  body.push_back('}');
  return body;
}

}  // namespace kevo::srv
