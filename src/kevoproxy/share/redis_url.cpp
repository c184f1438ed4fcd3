/*
 * Splits the configured Redis address into its parts and prints it back with the password hidden.
 * The parser takes off the scheme, then reads everything up to the first slash as credentials and
 * host, and what follows as the database number. A failure comes back as the variant's string, a
 * fixed message that quotes none of the input; a port or database left out keeps RedisUrl's
 * default.
 */
#include "kevoproxy/share/redis_url.h"

#include <charconv>

#include <fmt/format.h>

namespace kevo::share {
namespace {

// %XX escapes in the user and password (a password may hold '@' or ':').
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    unsigned v = 0;
    // Both digits must be there: in "a%4" the escape starts at index 1, and 1 + 2 reaches the size
    // 3, so it is refused before from_chars could read past the end.
    if (i + 2 >= in.size()) return false;
    const auto [end, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
    // "%4g" stops after one digit and is refused.
    if (ec != std::errc() || end != in.data() + i + 3) return false;
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return true;
}

// The whole text must be the number: "6379x" stops early and fails, as does a value T cannot hold,
// such as 70000 for the uint16_t port.
template <class T>
bool readNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::variant<RedisUrl, std::string> parseRedisUrl(std::string_view text) {
  constexpr std::string_view kScheme = "redis://";
  if (text.starts_with("rediss://"))
    return std::string(
        "sharedStore: rediss:// (TLS) is not supported: this build's hiredis (Debian's 0.14) has "
        "no TLS; use redis:// on a trusted network or a TLS tunnel to the Redis host");
  if (!text.starts_with(kScheme))
    return std::string("sharedStore: want redis://[:password@]host:port/db");
  text.remove_prefix(kScheme.size());
  RedisUrl url;
  // The credentials end at the last '@' before the path: a password may hold '/'
  // only escaped, but '@' is taken as written.
  const size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : text.substr(slash + 1);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits, so "u:a:b" gives user "u" and password "a:b". Unescaping comes after
    // the split, which lets a user name hold a colon as %3A.
    const size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!unescape(user, url.user) || !unescape(password, url.password))
      return std::string("sharedStore: a bad %-escape in the user or password");
    if (colon == std::string_view::npos) {
      // redis://secret@host: a lone userinfo is the password, as most clients read it.
      url.password = std::move(url.user);
      url.user.clear();
    }
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("sharedStore: unclosed [ in the host");
    // The brackets are dropped: "[::1]:6380" has its close at 4, so three characters from index 1
    // give "::1".
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::string("sharedStore: junk after the host");
      port = rest.substr(1);
      if (port.empty()) return std::string("sharedStore: empty port");
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::string("sharedStore: empty port");
    }
  }
  if (url.host.empty()) return std::string("sharedStore: no host");
  if (!port.empty() && (!readNumber(port, url.port) || url.port == 0))
    return std::string("sharedStore: the port must be a number from 1 to 65535");
  // The sign check is needed because db is signed and "-1" parses; "host/" has an empty path and
  // keeps database 0.
  if (!path.empty() && (!readNumber(path, url.db) || url.db < 0))
    return std::string("sharedStore: the database must be a number from 0");
  return url;
}

std::string maskedRedisUrl(const RedisUrl& url) {
  // Parsing stripped the brackets, so a colon in the host is what tells that they must be put
  // back.
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string credentials;
  if (!url.password.empty()) credentials = url.user + ":***@";
  return fmt::format("redis://{}{}{}{}:{}/{}", credentials, v6 ? "[" : "", url.host, v6 ? "]" : "",
                     url.port, url.db);
}

}  // namespace kevo::share
