#pragma once
// Chat conversations built round by round, for tests that send an agent's
// growing history.

#include <string>

#include <fmt/format.h>

#include "kevoproxy/json/value.h"

namespace kevo::testsupport {

inline json::Value chatMessage(const std::string& role, const std::string& content) {
  return json::Value(json::Object{{"role", json::Value(role)}, {"content", json::Value(content)}});
}

// One round: a call and its 8,000-byte output, then the user's next turn.
inline void addToolRound(json::Array& m, int r) {
  const std::string id = fmt::format("c{}", r);
  m.push_back(json::Value(json::Object{
      {"role", json::Value("assistant")},
      {"content", json::Value("")},
      {"tool_calls",
       json::Value(json::Array{json::Value(json::Object{
           {"id", json::Value(id)},
           {"type", json::Value("function")},
           {"function", json::Value(json::Object{
                            {"name", json::Value("lookup")},
                            {"arguments", json::Value(fmt::format(R"({{"n":{}}})", r))}})}})})}}));
  m.push_back(json::Value(json::Object{{"role", json::Value("tool")},
                                       {"tool_call_id", json::Value(id)},
                                       {"content", json::Value(std::string(8000, 'a' + r))}}));
  m.push_back(chatMessage("user", "next"));
}

}  // namespace kevo::testsupport
