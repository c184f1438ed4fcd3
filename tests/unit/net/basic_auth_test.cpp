#include "kevoproxy/net/basic_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace kevo::net {
namespace {

TEST(BasicAuth, EncodesUserColonPassword) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string user, password;
    const char* want;
  };
  const Case cases[] = {
      {"both empty", "", "", "Basic Og=="},
      {"empty password", "user", "", "Basic dXNlcjo="},
      {"empty user", "", "pw", "Basic OnB3"},
      {"3 bytes: no padding", "a", "b", "Basic YTpi"},
      {"4 bytes: two pad characters", "ab", "c", "Basic YWI6Yw=="},
      {"5 bytes: one pad character", "ab", "cd", "Basic YWI6Y2Q="},
      {"the usual example", "Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"colon inside the password", "us", "p:w", "Basic dXM6cDp3"},
      {"UTF-8 bytes as given", "Jos\xC3\xA9", "p\xC3\xA4ss\xE2\x82\xAC",
       "Basic Sm9zw6k6cMOkc3Pigqw="},
      {"NUL and high bytes", "u", "\xFF\0\xFE"s, "Basic dTr/AP4="},
      {"long: one line, no breaks", "u", std::string(60, 'x'),
       "Basic "
       "dTp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg="},
  };
  for (const auto& c : cases) EXPECT_EQ(basicAuth(c.user, c.password), c.want) << c.name;
}

}  // namespace
}  // namespace kevo::net
