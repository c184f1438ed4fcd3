#include "kevoproxy/net/proxy_env.h"

#include <gtest/gtest.h>

#include "kevoproxy/net/url.h"

namespace kevo::net {
namespace {

struct ProxyCase {
  const char* name;
  ProxyEnv env;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* wantHostPort;  // "" = direct
  const char* wantAuth;
  const char* wantErrorPart;  // "" = no error
};

TEST(ProxyFor, DecisionTable) {
  const ProxyCase cases[] = {
      {"no variables", {}, "http", "api.example.com", 80, "", "", ""},
      {"http uses HTTP_PROXY",
       {"proxy:3128", "", ""},
       "http",
       "api.example.com",
       80,
       "proxy:3128",
       "",
       ""},
      {"https uses HTTPS_PROXY",
       {"http://p1:1", "http://p2:2", ""},
       "https",
       "api.example.com",
       443,
       "p2:2",
       "",
       ""},
      {"https ignores HTTP_PROXY",
       {"http://p1:1", "", ""},
       "https",
       "api.example.com",
       443,
       "",
       "",
       ""},
      {"default proxy port 80",
       {"http://proxy", "", ""},
       "http",
       "a.example",
       80,
       "proxy:80",
       "",
       ""},
      {"credentials become Basic",
       {"http://us%40er:p%3Aw@proxy:8080", "", ""},
       "http",
       "a.example",
       80,
       "proxy:8080",
       "Basic dXNAZXI6cDp3",
       ""},
      {"user without password",
       {"http://user@proxy:8080", "", ""},
       "http",
       "a.example",
       80,
       "proxy:8080",
       "Basic dXNlcjo=",
       ""},
      {"localhost never proxied",
       {"http://proxy:1", "", ""},
       "http",
       "localhost",
       8080,
       "",
       "",
       ""},
      {"sub.localhost never proxied",
       {"http://proxy:1", "", ""},
       "http",
       "llm.localhost",
       8080,
       "",
       "",
       ""},
      {"127.x never proxied", {"http://proxy:1", "", ""}, "http", "127.0.0.2", 8080, "", "", ""},
      {"::1 never proxied", {"", "http://proxy:1", ""}, "https", "::1", 443, "", "", ""},
      {"no_proxy star", {"http://proxy:1", "", "*"}, "http", "a.example", 80, "", "", ""},
      {"no_proxy domain matches subdomain",
       {"http://proxy:1", "", "example.com"},
       "http",
       "api.example.com",
       80,
       "",
       "",
       ""},
      {"no_proxy domain matches itself",
       {"http://proxy:1", "", ".example.com"},
       "http",
       "example.com",
       80,
       "",
       "",
       ""},
      {"no_proxy suffix is not a label match",
       {"http://proxy:1", "", "example.com"},
       "http",
       "badexample.com",
       80,
       "proxy:1",
       "",
       ""},
      {"no_proxy case-insensitive, blanks",
       {"http://proxy:1", "", " foo.org ,  EXAMPLE.com"},
       "http",
       "Api.Example.COM",
       80,
       "",
       "",
       ""},
      {"no_proxy port must match",
       {"http://proxy:1", "", "example.com:8080"},
       "http",
       "example.com",
       80,
       "proxy:1",
       "",
       ""},
      {"no_proxy port matches",
       {"http://proxy:1", "", "example.com:8080"},
       "http",
       "example.com",
       8080,
       "",
       "",
       ""},
      {"no_proxy CIDR", {"http://proxy:1", "", "10.0.0.0/8"}, "http", "10.1.2.3", 80, "", "", ""},
      {"no_proxy CIDR miss",
       {"http://proxy:1", "", "10.0.0.0/8"},
       "http",
       "11.1.2.3",
       80,
       "proxy:1",
       "",
       ""},
      {"no_proxy IPv6",
       {"http://proxy:1", "", "[2001:db8::1]"},
       "http",
       "2001:db8::1",
       80,
       "",
       "",
       ""},
      {"no_proxy IP does not match a name",
       {"http://proxy:1", "", "10.0.0.1"},
       "http",
       "a.example",
       80,
       "proxy:1",
       "",
       ""},
      {"socks proxy refused",
       {"socks5://proxy:1080", "", ""},
       "http",
       "a.example",
       80,
       "",
       "",
       "HTTP_PROXY"},
      {"https proxy scheme refused",
       {"", "https://proxy:443", ""},
       "https",
       "a.example",
       443,
       "",
       "",
       "HTTPS_PROXY"},
      {"garbage refused",
       {"http://[bad", "", ""},
       "http",
       "a.example",
       80,
       "",
       "",
       "invalid proxy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyChoice got = proxyFor(c.env, c.scheme, c.host, c.port);
    if (*c.wantErrorPart) {
      EXPECT_NE(got.error.find(c.wantErrorPart), std::string::npos) << got.error;
      EXPECT_FALSE(got.proxy);
      // The message names the variable, never its value (it may hold a password).
      EXPECT_EQ(got.error.find("proxy:"), std::string::npos) << got.error;
      continue;
    }
    EXPECT_EQ(got.error, "");
    if (*c.wantHostPort == '\0') {
      EXPECT_FALSE(got.proxy) << got.proxy->hostPort();
      continue;
    }
    ASSERT_TRUE(got.proxy);
    EXPECT_EQ(got.proxy->hostPort(), c.wantHostPort);
    EXPECT_EQ(got.proxy->authorization, c.wantAuth);
  }
}

TEST(ProxyEnvFromEnvironment, LowerCaseWinsOverUpperCase) {
  setenv("HTTP_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:2", 1);
  setenv("HTTPS_PROXY", "http://upper:3", 1);
  unsetenv("https_proxy");
  setenv("no_proxy", "", 1);  // empty counts as unset
  setenv("NO_PROXY", "example.com", 1);
  ProxyEnv env = proxyEnvFromEnvironment();
  EXPECT_EQ(env.httpProxy, "http://lower:2");
  EXPECT_EQ(env.httpsProxy, "http://upper:3");
  EXPECT_EQ(env.noProxy, "example.com");
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(v);
}

struct UrlCase {
  const char* text;
  bool ok;
  const char* host;
  uint16_t port;
  const char* target;
  const char* authority;
};

TEST(ParseUrl, Table) {
  const UrlCase cases[] = {
      {"http://Example.COM/v1/chat?x=1&y=%20", true, "example.com", 80, "/v1/chat?x=1&y=%20",
       "example.com"},
      {"https://h:8443", true, "h", 8443, "/", "h:8443"},
      {"HTTPS://h/", true, "h", 443, "/", "h"},
      {"http://[::1]:9000/p", true, "::1", 9000, "/p", "[::1]:9000"},
      {"http://127.0.0.1:0/", false, "", 0, "", ""},
      {"http://h:70000/", false, "", 0, "", ""},
      {"ftp://h/", false, "", 0, "", ""},
      {"/relative", false, "", 0, "", ""},
      {"http:///nohost", false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->authority(), c.authority);
  }
  auto u = parseUrl("https://us%3Aer:p%40ss@h/");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUser && u->hasPassword);
  EXPECT_EQ(u->user, "us:er");
  EXPECT_EQ(u->password, "p@ss");
  EXPECT_EQ(u->hostPort(), "h:443");  // what error texts show: no credentials
}

}  // namespace
}  // namespace kevo::net
