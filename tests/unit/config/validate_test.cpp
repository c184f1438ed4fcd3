#include <gtest/gtest.h>

#include "kevoproxy/config/config.h"

namespace kevo {
namespace {

TEST(ListenAddr, BracketsHostsWithColons) {
  EXPECT_EQ(ListenAddr("0.0.0.0", 5100), "0.0.0.0:5100");
  EXPECT_EQ(ListenAddr("::1", 5100), "[::1]:5100");
  EXPECT_EQ(ListenAddr("localhost", -1), "localhost:-1");
  EXPECT_EQ(ListenAddr("", 80), ":80");
}

TEST(ValidateUpstreams, Messages) {
  const struct {
    const char* host;
    int64_t port;
    const char* url;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {"0.0.0.0", 5100, "http://127.0.0.1:8888", ""},
      {"0.0.0.0", 5100, "https://api.example.com/v1", ""},
      {"0.0.0.0", 5100, "", R"(upstream "u" has bad URL "" (check config.json))"},
      {"0.0.0.0", 5100, "http://", R"(upstream "u" has bad URL "http://" (check config.json))"},
      {"0.0.0.0", 5100, "localhost:5100",
       R"(upstream "u" has bad URL "localhost:5100" (check config.json))"},
      {"0.0.0.0", 5100, "http://bad host/",
       R"(upstream "u" has bad URL "http://bad host/" (check config.json))"},
      {"0.0.0.0", 5100, "http://[::1",
       R"(upstream "u" has bad URL "http://[::1" (check config.json))"},
      {"0.0.0.0", 5100, "http://u:pw@bad host/",
       R"(upstream "u" has bad URL "http://u:xxxxx@bad host/" (check config.json))"},
      {"0.0.0.0", 5100, "ftp://files.example.com",
       R"(upstream "u" scheme "ftp" unsupported — use http:// or https://)"},
      {"0.0.0.0", 5100, "HTTP://example.com",
       R"(upstream "u" scheme "HTTP" unsupported — use http:// or https://)"},
      {"0.0.0.0", 5100, "//example.com:80/v1",
       R"(upstream "u" scheme "" unsupported — use http:// or https://)"},
      {"0.0.0.0", 5100, "http://localhost:5100",
       R"(upstream "u" (http://localhost:5100) points at the proxy itself on 0.0.0.0:5100 — request loop)"},
      {"0.0.0.0", 5100, "https://127.0.0.1:5100/v1",
       R"(upstream "u" (https://127.0.0.1:5100/v1) points at the proxy itself on 0.0.0.0:5100 — request loop)"},
      {"0.0.0.0", 5100, "http://[::1]:5100",
       R"(upstream "u" (http://[::1]:5100) points at the proxy itself on 0.0.0.0:5100 — request loop)"},
      {"0.0.0.0", 5100, "http://user:secret@localhost:5100/",
       R"(upstream "u" (http://user:xxxxx@localhost:5100/) points at the proxy itself on 0.0.0.0:5100 — request loop)"},
      {"0.0.0.0", 5100, "http://0.0.0.0:5100",
       R"(upstream "u" (http://0.0.0.0:5100) points at the proxy itself on 0.0.0.0:5100 — request loop)"},
      {"0.0.0.0", 5100, "http://localhost", ""},    // no explicit port: never a loop
      {"0.0.0.0", 80, "http://localhost/", ""},     // even when the port would be the same
      {"0.0.0.0", 5100, "http://localhost:/", ""},  // empty port text
      {"0.0.0.0", 5100, "http://localhost:5101", ""},
      {"0.0.0.0", 5100, "http://localhost:05100", ""},   // port compared as text
      {"0.0.0.0", 5100, "http://LOCALHOST:5100", ""},    // host names compared exactly
      {"127.0.0.1", 5100, "http://localhost:5100", ""},  // the loopback names only for 0.0.0.0
      {"192.168.1.5", 5100, "http://192.168.1.5:5100",
       R"(upstream "u" (http://192.168.1.5:5100) points at the proxy itself on 192.168.1.5:5100 — request loop)"},
      {"::1", 5100, "http://[::1]:5100",
       R"(upstream "u" (http://[::1]:5100) points at the proxy itself on [::1]:5100 — request loop)"},
  };
  for (const auto& tc : cases) {
    Config c;
    c.host = tc.host;
    c.port = tc.port;
    c.upstreams = {{"u", tc.url}};
    EXPECT_EQ(ValidateUpstreams(c), tc.want) << tc.host << " " << tc.port << " " << tc.url;
  }
}

TEST(ValidateUpstreams, NamesAreQuotedAndFirstOffenderIsReported) {
  Config c = DefaultConfig();
  c.upstreams["tab\tname"] = "gopher://x";
  EXPECT_EQ(ValidateUpstreams(c),
            R"(upstream "tab\tname" scheme "gopher" unsupported — use http:// or https://)");
  c.upstreams = {{"a", "http://ok"}, {"b", "http://ok"}};
  EXPECT_EQ(ValidateUpstreams(c), "");
}

TEST(RedactedURL, MasksPasswordOnly) {
  EXPECT_EQ(redactedURL("http://user:pw@host:1/p?q"), "http://user:xxxxx@host:1/p?q");
  EXPECT_EQ(redactedURL("http://user@host/"), "http://user@host/");
  EXPECT_EQ(redactedURL("https://host/v1"), "https://host/v1");
  EXPECT_EQ(redactedURL("http://u:p@ss@bad host/x@y"), "http://u:xxxxx@bad host/x@y");
  EXPECT_EQ(redactedURL("not a url"), "not a url");
}

}  // namespace
}  // namespace kevo
