#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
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

// Whether this machine can listen on addr: a bind to it with port 0, which
// tests the address without touching any port (a running listener's included).
// Empty when it can (or when no socket is left to try with).
std::string bindProblem(const addrinfo& addr) {
  const int fd = ::socket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (fd < 0) return {};
  if (addr.ai_family == AF_INET6) {
    const int off = 0;  // the listener takes IPv4 too on "::"
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage probe{};
  std::memcpy(&probe, addr.ai_addr, addr.ai_addrlen);
  if (addr.ai_family == AF_INET) reinterpret_cast<sockaddr_in&>(probe).sin_port = 0;
  if (addr.ai_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(probe).sin6_port = 0;
  std::string problem;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&probe), addr.ai_addrlen) != 0)
    problem = std::strerror(errno);
  ::close(fd);
  return problem;
}

}  // namespace

std::string ValidateListen(const Config& c) {
  if (c.port < 1 || c.port > 65535) return "port must be between 1 and 65535";
  if (c.host.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return "listen host must not be empty";
  // The system resolver, as the listener itself resolves: passive, the first
  // answer is the address it binds.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(c.host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fmt::format("host {} does not resolve: {}", text::quote(c.host), why);
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (auto problem = bindProblem(*found); !problem.empty())
    return fmt::format("host {} cannot be listened on: {}", text::quote(c.host), problem);
  return "";
}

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
