#pragma once
// The environment proxy rules of outbound calls, as pure functions so they can
// be tested without a network.
//
// Variables: http_proxy / HTTP_PROXY for http destinations, https_proxy /
// HTTPS_PROXY for https destinations, no_proxy / NO_PROXY for exclusions. The
// lower-case form wins when both are set and non-empty. Loopback and localhost
// destinations never go through a proxy, whatever the variables say.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kevo::net {

struct ProxyEnv {
  std::string httpProxy;   // value of http_proxy / HTTP_PROXY
  std::string httpsProxy;  // value of https_proxy / HTTPS_PROXY
  std::string noProxy;     // value of no_proxy / NO_PROXY
};

// Reads the variables of this process. The client reads them once, at its
// construction, so a later change of the environment needs a restart.
ProxyEnv proxyEnvFromEnvironment();

// An HTTP proxy to send a request through.
struct Proxy {
  std::string host;  // IPv6 without brackets
  uint16_t port = 0;
  // "Basic <base64>" from the user information of the proxy URL, empty when it
  // has none. Sent as Proxy-Authorization; never logged.
  std::string authorization;

  // host:port; safe for logs and error texts (no credentials).
  std::string hostPort() const;
  bool operator==(const Proxy&) const = default;
};

struct ProxyChoice {
  std::optional<Proxy> proxy;  // none: connect directly
  std::string error;           // non-empty: the proxy variable is unusable
};

// Decides the proxy for a destination. A proxy value without a scheme is taken
// as http://; only http:// proxies are supported (https goes through CONNECT on
// them), any other scheme gives an error naming the variable. The default proxy
// port is 80.
//
// no_proxy: entries separated by commas or blanks; "*" matches every host; an
// IP address or CIDR range matches addresses inside it; a name matches itself
// and its subdomains (a leading "." or "*." is allowed); an entry with ":port"
// matches only that port. Names compare case-insensitively.
ProxyChoice proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     uint16_t port);

// True when the no_proxy list excludes host:port from proxying.
bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace kevo::net
