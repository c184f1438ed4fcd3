// libFuzzer target: Anthropic and Responses pruning on arbitrary request bodies.
//
// Each body runs as both kinds, with settings that make every rule fire on small
// inputs. It must never crash; a body it rewrites must parse as a JSON object whose
// list ("messages" or "input") keeps its length.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/transform/bridge.h"
#include "kevoproxy/util/log.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "bridge_fuzz: %s\n", what);
    abort();
  }
}

size_t listLength(const std::string& body, const char* member) {
  auto v = kevo::json::parse(body);
  if (!v || !v->isObject()) return 0;
  const kevo::json::Value* m = v->find(member);
  return m && m->isArray() ? m->arr().size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kevo::log::init("/dev/null", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  kevo::Settings eager;
  eager.keepRecent = 0;
  eager.maxToolChars = 40;
  eager.headTail = 7;
  eager.pruneArchive = false;
  for (const auto& [kind, member] : {std::pair{kevo::transform::kAnthropic, "messages"},
                                     std::pair{kevo::transform::kResponses, "input"}}) {
    std::string body = in;
    const int64_t saved = kevo::transform::transformBridge("POST", "/v1/x", kind, body, eager);
    check(saved >= 0, "the saving is never negative");
    if (body == in) continue;
    const size_t n = listLength(in, member);
    check(n > 0, "only a body with a list is rewritten");
    check(listLength(body, member) == n, "the rewritten body keeps every entry");
  }
  return 0;
}
