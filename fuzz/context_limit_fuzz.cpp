// libFuzzer target: the context-window trim on random conversations.
//
// The input bytes describe a conversation (system, user, assistant messages with
// parallel calls, tool results, call ids from a small alphabet so that ids repeat,
// results before or far from their calls) and the window and keepRecent. The trim
// must keep every system message and the last user message, keep the order, and
// never leave a result without its call or a call without its result when the
// pair was complete before (a call pairs with the first later result of its id).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

std::vector<std::string> callIds(const Value& m) {
  std::vector<std::string> ids;
  if (const Value* cs = m.find("tool_calls"))
    for (const Value& c : cs->arr()) ids.push_back(c.find("id")->str());
  return ids;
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
  std::vector<bool> kept(list.size(), false);
  size_t j = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (j < out.size() && list[i] == out[j]) {
      kept[i] = true;
      ++j;
    }
  check(j == out.size(), "the order of the messages is kept");

  for (size_t i = 0; i < list.size(); ++i)
    if (roleOf(list[i]) == "system") check(kept[i], "system messages are never dropped");
  for (size_t i = list.size(); i-- > 0;)
    if (roleOf(list[i]) == "user") {
      check(kept[i], "the last user message is kept");
      break;
    }

  // A call's partner is the first later result with its id; a result's partner the
  // nearest earlier call with its id. A kept one keeps its partner.
  for (size_t i = 0; i < list.size(); ++i) {
    for (const std::string& id : callIds(list[i]))
      for (size_t r = i + 1; r < list.size(); ++r)
        if (roleOf(list[r]) == "tool" && list[r].find("tool_call_id")->str() == id) {
          if (kept[i]) check(kept[r], "a kept call keeps its result");
          break;
        }
    if (roleOf(list[i]) != "tool") continue;
    const std::string& id = list[i].find("tool_call_id")->str();
    for (size_t c = i; c-- > 0;) {
      const auto ids = callIds(list[c]);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
      if (kept[i]) check(kept[c], "a kept result keeps its call");
      break;
    }
  }
  return 0;
}
