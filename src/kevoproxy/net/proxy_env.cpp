/*
 * Decides whether an outbound request goes through a proxy, and which one, from settings read out
 * of the environment. The settings are taken once into a ProxyEnv, and proxyFor then works on that
 * value alone. It picks the value for the scheme, drops it for loopback or exempted hosts, and
 * parses what is left. Exemption splits the no_proxy list and tests each entry against a host
 * already lowercased and, where possible, parsed as an address.
 */
#include "kevoproxy/net/proxy_env.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "kevoproxy/net/basic_auth.h"
#include "kevoproxy/net/url.h"
#include "kevoproxy/util/ascii.h"

namespace kevo::net {

namespace {

namespace ip = boost::asio::ip;

std::string envAny(const char* lowerName, const char* upperName) {
  for (const char* name : {lowerName, upperName}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty lowercase name still falls through to the
    // uppercase one.
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::optional<uint16_t> parsePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check rejects trailing characters: "80x" parses as 80 but stops before the x. Zero and
  // values above 65535 are refused before the narrowing cast.
  if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || v == 0 || v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<ip::address> parseIp(std::string_view s) {
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// One no_proxy entry against one destination.
bool entryMatches(std::string entry, const std::string& host,
                  const std::optional<ip::address>& hostIp, uint16_t port) {
  if (entry == "*") return true;
  // CIDR range (no port form).
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    if (!hostIp) return false;
    boost::system::error_code ec;
    if (hostIp->is_v4()) {
      auto net = ip::make_network_v4(entry, ec);
      if (ec) return false;
      auto a = hostIp->to_v4().to_uint();
      auto mask = net.netmask().to_uint();
      return (a & mask) == (net.network().to_uint() & mask);
    }
    auto net = ip::make_network_v6(entry, ec);
    if (ec) return false;
    auto a = ip::make_network_v6(hostIp->to_v6(), net.prefix_length());
    return a.network() == net.network();
  }
  // Optional ":port" suffix: "[v6]:p", "name:p", "v4:p"; a bare IPv6 has several colons.
  std::optional<uint16_t> wantPort;
  std::string name = entry;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    name = entry.substr(1, close - 1);
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      wantPort = parsePort(std::string_view(entry).substr(close + 2));
      if (!wantPort) return false;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    name = entry.substr(0, colon);
    wantPort = parsePort(std::string_view(entry).substr(colon + 1));
    if (!wantPort) return false;
  }
  if (wantPort && *wantPort != port) return false;
  if (auto entryIp = parseIp(name)) return hostIp && *hostIp == *entryIp;
  if (hostIp) return false;
  // "*.example.com", ".example.com" and "example.com" all reduce to the same name, so each covers
  // the domain itself and its subdomains.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  // The dot must stand right before the suffix: a.example.com matches example.com, notexample.com
  // does not.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

ProxyEnv proxyEnvFromEnvironment() {
  return ProxyEnv{envAny("http_proxy", "HTTP_PROXY"), envAny("https_proxy", "HTTPS_PROXY"),
                  envAny("no_proxy", "NO_PROXY")};
}

std::string Proxy::hostPort() const {
  return joinHostPort(host, port);
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  std::string host = ascii::lowered(hostIn);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  const auto hostIp = parseIp(host);
  std::string list = ascii::lowered(noProxy);
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t j = list.find_first_of(", \t", i);
    if (j == std::string::npos) j = list.size();
    // Adjacent separators, as in "a, b", give empty pieces, which are skipped.
    if (j > i && entryMatches(list.substr(i, j - i), host, hostIp, port)) return true;
    i = j + 1;
  }
  return false;
}

ProxyChoice proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     uint16_t port) {
  const bool https = ascii::lowered(scheme) == "https";
  const std::string& value = https ? env.httpsProxy : env.httpProxy;
  // An empty result carries neither proxy nor error, unlike the failures below, which name the
  // variable but not its value, since that may hold credentials.
  if (value.empty() || isLoopbackHost(host) || noProxyMatches(env.noProxy, host, port)) return {};
  const char* var = https ? "HTTPS_PROXY" : "HTTP_PROXY";
  std::string text = value;
  // Accepts the bare "host:port" form, which has no scheme to parse.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = parseUrl(text);
  if (!u) return {std::nullopt, std::string("invalid proxy address in ") + var};
  if (u->scheme != "http")
    return {std::nullopt, std::string("unsupported proxy scheme \"https\" in ") + var};
  Proxy p;
  p.host = u->host;
  // A proxy URL without a port means 80 whatever the scheme parsing assumed.
  p.port = u->port;
  if (u->hasUser) p.authorization = basicAuth(u->user, u->password);
  return {p, {}};
}

}  // namespace kevo::net
