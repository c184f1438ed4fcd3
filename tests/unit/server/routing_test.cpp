/*
 * Pins down how a client's path becomes an upstream name and the path sent there. route picks the
 * upstream from the header or the first path segment and returns the remaining path; upstreamPath
 * then joins that rest to the upstream's base without doubling a version segment. The last test
 * chains the two, while the others check one function at a time on literal input.
 */
#include "kevoproxy/server/routing.h"

#include <gtest/gtest.h>

namespace kevo::srv {
namespace {

TEST(UpstreamPath, Table) {
  struct Case {
    const char* base;
    const char* rest;
    const char* want;
  };
  // With an empty base, /chat/completions and /models gain a /v1 but /messages and /responses do
  // not. Under /openai an incoming /v1 is dropped, so /v1/embeddings becomes /openai/embeddings.
  const Case cases[] = {
      {"", "/v1/chat/completions", "/v1/chat/completions"},
      {"", "/chat/completions", "/v1/chat/completions"},
      {"", "/models", "/v1/models"},
      {"", "/messages", "/messages"},
      {"", "/v1/messages", "/v1/messages"},
      {"", "/responses", "/responses"},
      {"", "/v1/v1/models", "/v1/models"},
      {"/", "/chat/completions", "/v1/chat/completions"},
      {"/v1", "/v1/chat/completions", "/v1/chat/completions"},
      {"/v1", "/chat/completions", "/v1/chat/completions"},
      {"/v1", "/v1/messages", "/v1/messages"},
      {"/v1/", "/v1/responses", "/v1/responses"},
      {"/v1", "/v1", "/v1"},
      {"/v1", "/v1/v1/v1/models", "/v1/models"},
      {"/api/v1", "/v1/chat/completions", "/api/v1/chat/completions"},
      {"/api/v1", "/api/v1/chat/completions", "/api/v1/chat/completions"},
      {"/openai", "/embeddings", "/openai/embeddings"},
      {"/openai", "/v1/embeddings", "/openai/embeddings"},
      // A base that is only a textual prefix of the path is still prepended.
      {"/api", "/apix/models", "/api/apix/models"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstreamPath(c.base, c.rest), c.want) << "base=" << c.base << " rest=" << c.rest;
}

TEST(MapClientPath, DoubledSlashesCollapse) {
  EXPECT_EQ(mapClientPath("", "//v1//chat/completions"), "/v1/chat/completions");
  EXPECT_EQ(mapClientPath("", "///chat////completions"), "/v1/chat/completions");
  // The result leaves the base out: under /v1 both leading version segments go and only /models
  // remains, whereas an empty base keeps one /v1 in the path.
  EXPECT_EQ(mapClientPath("/v1", "//v1//v1///models"), "/models");
  EXPECT_EQ(mapClientPath("", "/v1/"), "/v1/");
}

TEST(IsOpenAIEndpoint, Prefixes) {
  EXPECT_TRUE(isOpenAIEndpoint("/models"));
  EXPECT_TRUE(isOpenAIEndpoint("/models/gpt-4o"));
  EXPECT_TRUE(isOpenAIEndpoint("/chat/completions"));
  EXPECT_TRUE(isOpenAIEndpoint("/completions"));
  EXPECT_TRUE(isOpenAIEndpoint("/embeddings"));
  EXPECT_FALSE(isOpenAIEndpoint("/messages"));
  // Paths are matched without their version segment, so this one fails although /models passes.
  EXPECT_FALSE(isOpenAIEndpoint("/v1/models"));
  EXPECT_FALSE(isOpenAIEndpoint(""));
}

TEST(Route, HeaderAndPathPrefix) {
  // The entry with an empty URL behaves differently by source: named in the header it is passed
  // over, named in the path it is still returned.
  const UpstreamTable table = {
      {"default", "http://127.0.0.1:8888"},
      {"local", "http://10.0.0.2:8000/v1"},
      {"off", ""},
  };
  struct Case {
    const char* header;
    const char* path;
    const char* name;
    const char* rest;
  };
  const Case cases[] = {
      // The header names the upstream; its name is stripped from the path once.
      {"local", "/local/v1/chat/completions", "local", "/v1/chat/completions"},
      {"local", "/local", "local", "/"},
      {"local", "/local/local/x", "local", "/local/x"},
      {"local", "/localx/models", "local", "/localx/models"},
      {"local", "/v1/models", "local", "/v1/models"},
      // A header naming nothing usable falls back to the path.
      {"off", "/v1/models", "default", "/v1/models"},
      {"nope", "/local/models", "local", "/models"},
      // The first segment names an upstream only when a slash follows it.
      {"", "/local/v1/chat/completions", "local", "/v1/chat/completions"},
      {"", "/local/", "local", "/"},
      {"", "/local", "default", "/local"},
      // An empty URL still routes by prefix: the caller answers "disabled".
      {"", "/off/chat/completions", "off", "/chat/completions"},
      {"", "/v1/chat/completions", "default", "/v1/chat/completions"},
      {"", "/", "default", "/"},
      {"", "/default/models", "default", "/models"},
  };
  for (const auto& c : cases) {
    // Puts the header and path into the failure message of both checks below.
    SCOPED_TRACE(std::string(c.header) + " " + c.path);
    Route r = route(c.header, c.path, table);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(Route, HeaderThenPathMapping) {
  const UpstreamTable table = {{"default", "http://a"}, {"local", "http://b:1/v1"}};
  Route r = route("local", "/local/v1/chat/completions", table);
  // route strips /local and leaves /v1/chat/completions; the base's own /v1 then absorbs the
  // path's, so the version appears once.
  EXPECT_EQ(upstreamPath("/v1", r.rest), "/v1/chat/completions");
}

}  // namespace
}  // namespace kevo::srv
