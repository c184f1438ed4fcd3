#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kevoproxy/config/config.h"
#include "kevoproxy/util/text.h"

namespace kevo {
namespace {

// Masks "scheme://user:pass@" in a text that does not parse as a URL.
std::string maskUserinfo(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace

std::string redactedURL(std::string_view url) {
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return maskUserinfo(url);
  if (!r->has_password()) return std::string(url);
  boost::urls::url u(*r);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

std::string ValidateUpstreams(const Config& c) {
  const std::string self = ListenAddr(c.host, c.port);
  const std::string port = std::to_string(c.port);
  for (const auto& [name, url] : c.upstreams) {
    auto r = boost::urls::parse_uri_reference(url);
    if (!r || r->host_address().empty()) {
      return fmt::format("upstream {} has bad URL {} (check config.json)", text::quote(name),
                         text::quote(redactedURL(url)));
    }
    const std::string_view scheme = r->scheme();
    if (scheme != "http" && scheme != "https") {
      return fmt::format("upstream {} scheme {} unsupported — use http:// or https://",
                         text::quote(name), text::quote(scheme));
    }
    const std::string hostName = r->host_address();
    const bool sameHost = hostName == c.host ||
                          (c.host == "0.0.0.0" && (hostName == "127.0.0.1" ||
                                                   hostName == "localhost" || hostName == "::1"));
    // A URL without an explicit port never counts as a loop.
    if (sameHost && r->has_port() && r->port() == port) {
      return fmt::format("upstream {} ({}) points at the proxy itself on {} — request loop",
                         text::quote(name), redactedURL(url), self);
    }
  }
  return "";
}

}  // namespace kevo
