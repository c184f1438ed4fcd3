#include "kevoproxy/share/redis_url.h"

#include <gtest/gtest.h>

namespace kevo::share {
namespace {

TEST(RedisUrl, ReadsEachFormOfTheAddress) {
  struct Case {
    const char* text;
    RedisUrl want;
  };
  // Parts missing from the text keep the defaults of RedisUrl: port 6379 and database 0, as the
  // masked form prints them.
  const Case cases[] = {
      {"redis://cache", {.host = "cache"}},
      {"redis://10.0.0.5:6380", {.host = "10.0.0.5", .port = 6380}},
      {"redis://127.0.0.1:6379/3", {.host = "127.0.0.1", .db = 3}},
      {"redis://:s3cret@h:7000/1", {.host = "h", .port = 7000, .db = 1, .password = "s3cret"}},
      {"redis://kevo:pw@h/0", {.host = "h", .user = "kevo", .password = "pw"}},
      // A lone userinfo is the password; '@' and ':' in a password come escaped,
      // or as written before the last '@'.
      {"redis://pw@h", {.host = "h", .password = "pw"}},
      {"redis://:a%40b%3Ac@h", {.host = "h", .password = "a@b:c"}},
      {"redis://:a@b@h", {.host = "h", .password = "a@b"}},
      {"redis://[::1]:6390/2", {.host = "::1", .port = 6390, .db = 2}},
      {"redis://[::1]", {.host = "::1"}},
  };
  for (const Case& c : cases) {
    auto got = parseRedisUrl(c.text);
    // The message is evaluated only when the assertion fails, which is when the variant holds the
    // error text.
    ASSERT_TRUE(std::holds_alternative<RedisUrl>(got))
        << c.text << ": " << std::get<std::string>(got);
    EXPECT_EQ(std::get<RedisUrl>(got), c.want) << c.text;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  struct Case {
    const char* text;
    const char* says;  // a part of the error
  };
  // 0 and 70000 lie outside the port range, and 63x9 begins with digits, so reading just a leading
  // number would wrongly accept it. The %4 lacks its second hex digit.
  const Case cases[] = {
      {"rediss://:topsecret@h:6380", "TLS"},
      {"http://h:6379", "want redis://"},
      {"redis://", "no host"},
      {"redis://:topsecret@:6379", "no host"},
      {"redis://h:", "empty port"},
      {"redis://h:0", "port"},
      {"redis://h:70000", "port"},
      {"redis://h:63x9", "port"},
      {"redis://h/-1", "database"},
      {"redis://h/one", "database"},
      {"redis://:topsecret%4@h", "escape"},
      {"redis://[::1:6379", "unclosed"},
  };
  for (const Case& c : cases) {
    auto got = parseRedisUrl(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
    const std::string& err = std::get<std::string>(got);
    EXPECT_NE(err.find(c.says), std::string::npos) << c.text << ": " << err;
    // Rows without a password pass this trivially; it bites on those that contain topsecret.
    EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
  }
}

// Port and database are printed even at their defaults, an IPv6 host gets its brackets back, and
// no userinfo appears when there is no password.
TEST(RedisUrl, MaskedFormHidesThePasswordOnly) {
  EXPECT_EQ(maskedRedisUrl({.host = "h", .port = 7000, .db = 1, .password = "s3cret"}),
            "redis://:***@h:7000/1");
  EXPECT_EQ(maskedRedisUrl({.host = "h", .user = "kevo", .password = "s3cret"}),
            "redis://kevo:***@h:6379/0");
  EXPECT_EQ(maskedRedisUrl({.host = "::1", .port = 6390}), "redis://[::1]:6390/0");
}

}  // namespace
}  // namespace kevo::share
