// libFuzzer target: the context-window trim on random conversations.
//
// The input bytes describe a conversation (system, user, assistant messages with
// parallel calls, tool results, call ids from a small alphabet so that ids repeat,
// results before or far from their calls) and the window and keepRecent. The trim
// must keep every system message and the last user message, keep the order, and
// never leave a result without its call or a call without its result when the
// pair was complete before.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "kevoproxy/json/value.h"
#include "kevoproxy/transform/context_limit.h"

namespace {

using kevo::json::Array;
using kevo::json::Object;
using kevo::json::Value;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "context_limit_fuzz: %s\n", what);
    abort();
  }
}

struct Bytes {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

std::string idOf(uint8_t b) {
  return std::string(1, static_cast<char>('a' + b % 6));
}

Value message(Bytes& in, size_t serial) {
  const uint8_t kind = in.next() % 4;
  // A content of 0 to 2550 bytes, marked with the serial so messages differ.
  Object o{{"content", Value(std::to_string(serial) + std::string(in.next() * 10u, 'x'))}};
  switch (kind) {
    case 0:
      o.emplace_back("role", Value("system"));
      break;
    case 1:
      o.emplace_back("role", Value("user"));
      break;
    case 2: {
      o.emplace_back("role", Value("assistant"));
      Array calls;
      for (int c = in.next() % 4; c > 0; --c)
        calls.push_back(Value(Object{{"id", Value(idOf(in.next()))},
                                     {"function", Value(Object{{"name", Value("f")}})}}));
      if (!calls.empty()) o.emplace_back("tool_calls", Value(std::move(calls)));
      break;
    }
    default:
      o.emplace_back("role", Value("tool"));
      o.emplace_back("tool_call_id", Value(idOf(in.next())));
  }
  return Value(std::move(o));
}

std::string roleOf(const Value& m) {
  return m.find("role")->str();
}

// Ids with a call, and ids with a result, in a list.
std::pair<std::set<std::string>, std::set<std::string>> ids(const Array& list) {
  std::set<std::string> calls, results;
  for (const Value& m : list) {
    if (roleOf(m) == "tool") results.insert(m.find("tool_call_id")->str());
    if (const Value* cs = m.find("tool_calls"))
      for (const Value& c : cs->arr()) calls.insert(c.find("id")->str());
  }
  return {calls, results};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  kevo::Settings s;
  s.contextWindow = 256 + in.next() * 64;
  s.keepRecent = in.next() % 8;
  Array list;
  while (in.n > 0 && list.size() < 200) list.push_back(message(in, list.size()));

  Array out = list;
  const int64_t dropped = kevo::transform::enforceContextLimit(out, s);
  check(dropped >= 0 && static_cast<size_t>(dropped) + out.size() == list.size(),
        "the dropped count is what left");

  // Order kept: the result is a subsequence of the input (contents are unique).
  size_t j = 0;
  for (const Value& m : list)
    if (j < out.size() && m == out[j]) ++j;
  check(j == out.size(), "the order of the messages is kept");

  size_t systemsIn = 0, systemsOut = 0;
  for (const Value& m : list) systemsIn += roleOf(m) == "system";
  for (const Value& m : out) systemsOut += roleOf(m) == "system";
  check(systemsIn == systemsOut, "system messages are never dropped");

  auto lastUser = std::find_if(list.rbegin(), list.rend(),
                               [](const Value& m) { return roleOf(m) == "user"; });
  if (lastUser != list.rend())
    check(std::find(out.begin(), out.end(), *lastUser) != out.end(),
          "the last user message is kept");

  const auto [callsIn, resultsIn] = ids(list);
  const auto [callsOut, resultsOut] = ids(out);
  for (const std::string& id : resultsOut)
    check(!callsIn.count(id) || callsOut.count(id), "a kept result keeps its call");
  for (const std::string& id : callsOut)
    check(!resultsIn.count(id) || resultsOut.count(id), "a kept call keeps its result");
  return 0;
}
