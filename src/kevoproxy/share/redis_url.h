#pragma once
// The shared store's address as configured: redis://[[user]:password@]host[:port][/db].

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kevo::share {

struct RedisUrl {
  std::string host{};
  uint16_t port = 6379;
  int64_t db = 0;
  std::string user{};      // empty: the default user
  std::string password{};  // empty: no AUTH

  bool operator==(const RedisUrl&) const = default;
};

// The URL parsed, or why it cannot be used (the text never repeats the password).
// rediss:// is refused: the Debian hiredis this program is built with has no TLS.
std::variant<RedisUrl, std::string> parseRedisUrl(std::string_view text);

// The URL for logs and errors, the password masked: redis://:***@host:port/db.
std::string maskedRedisUrl(const RedisUrl& url);

}  // namespace kevo::share
