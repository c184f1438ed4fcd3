/*
 * Checks cleanPath against a table of request paths: repeated slashes collapse, dot segments are
 * resolved, climbing stops at the root, and an empty path becomes a slash.
 */
#include "kevoproxy/server/clean_path.h"

#include <gtest/gtest.h>

namespace kevo::srv {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/v1/chat/completions", "/v1/chat/completions"},
      {"//v1//chat/completions", "/v1/chat/completions"},
      {"/v1/./models", "/v1/models"},
      {"/v1/chat/../models", "/v1/models"},
      {"/../../health", "/health"},
      {"/v1/models/", "/v1/models/"},  // a trailing slash stays
      {"/v1/x/../", "/v1/"},
      {"/v1/.", "/v1"},
      {"/.", "/"},
      {"/a//", "/a/"},
      {"/..", "/"},
      {"/.hidden/..x", "/.hidden/..x"},  // dots inside names are names
  };
  // Streaming the input names the failing row, and EXPECT_EQ lets the rows after it run.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kevo::srv
