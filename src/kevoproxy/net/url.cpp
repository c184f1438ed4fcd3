/*
 * Takes http and https URLs apart into the fields of Url and puts host and port together again for
 * headers and messages. The host is stored without IPv6 brackets, so the functions that build text
 * add them back whenever the host contains a colon. The loopback test works on host text alone and
 * does no name lookup.
 */
#include "kevoproxy/net/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include "kevoproxy/util/ascii.h"

namespace kevo::net {

namespace {}  // namespace

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

std::string Url::hostPort() const {
  return joinHostPort(host, port);
}

// For https, port 443 gives just the host and port 8443 gives "host:8443"; an http URL on port 443
// keeps its port.
std::string Url::authority() const {
  const uint16_t dflt = tls() ? 443 : 80;
  if (port == dflt) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  return joinHostPort(host, port);
}

std::optional<Url> parseUrl(std::string_view text) {
  auto r = boost::urls::parse_absolute_uri(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  Url out;
  out.scheme = ascii::lowered(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      out.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::name:
      out.host = ascii::lowered(u.host_name());
      break;
    // Other host forms, such as the IPvFuture literals of RFC 3986, are refused.
    default:
      return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  if (u.has_port()) {
    std::string_view p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // A present but empty port ("host:") is refused too, as are 0 and 65536; the range is checked
    // before the narrowing cast to 16 bits.
    if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || v == 0 || v > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<uint16_t>(v);
  } else {
    out.port = out.tls() ? 443 : 80;
  }
  // Path and query keep their percent-escapes, so the target can go into a request line as it
  // stands; the user information below is decoded.
  std::string_view path = u.encoded_path();
  out.target = path.empty() ? "/" : std::string(path);
  if (u.has_query()) out.target.append("?").append(u.encoded_query());
  if (u.has_userinfo()) {
    out.hasUser = true;
    out.user = u.user();
    out.hasPassword = u.has_password();
    out.password = u.password();
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = ascii::lowered(host);
  // A fully qualified "localhost." counts like "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  // ".localhost" has 10 characters, so at least one must come before it.
  if (h.size() > 10 && h.ends_with(".localhost")) return true;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

}  // namespace kevo::net
