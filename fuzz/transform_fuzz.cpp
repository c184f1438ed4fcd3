// libFuzzer target: the chat transformation on arbitrary request bodies.
//
// Every body runs twice, with the default settings and with settings that make
// every rule fire on small inputs. It must never crash; a body it leaves alone
// comes back byte for byte (trivially: the same string); a body it rewrites must
// parse as a JSON object whose "messages" is a list of the same length, and
// rewriting that result again must not throw or lose the messages.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/transform/chat.h"
#include "kevoproxy/util/log.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "transform_fuzz: %s\n", what);
    abort();
  }
}

const kevo::transform::ChatRequest kReq{"POST", "/v1/chat/completions", "Bearer x", "default",
                                        "http://127.0.0.1:8888"};

size_t messageCount(const std::string& body) {
  auto v = kevo::json::parse(body);
  if (!v || !v->isObject()) return 0;
  const kevo::json::Value* m = v->find("messages");
  return m && m->isArray() ? m->arr().size() : 0;
}

void runOnce(const std::string& in, const kevo::Settings& s) {
  std::string body = in;
  const auto out = kevo::transform::transformRequest(kReq, body, s);
  check(out.summarized == 0 && out.notice.empty(), "no summary without compression");
  if (body == in) return;
  const size_t n = messageCount(in);
  check(n > 0, "only a body with messages is rewritten");
  check(messageCount(body) == n, "the rewritten body parses with every message");
  std::string again = body;
  kevo::transform::transformRequest(kReq, again, s);
  check(messageCount(again) == n, "a second pass keeps every message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One log line per rewritten body: keep them out of the fuzzer's output.
  kevo::log::init("/dev/null", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  kevo::Settings defaults;
  defaults.pruneArchive = false;
  runOnce(in, defaults);

  kevo::Settings eager;
  eager.keepRecent = 0;
  eager.maxToolChars = 40;
  eager.headTail = 7;
  eager.pruneArchive = false;  // the archive has its own tests; no disk writes here
  runOnce(in, eager);
  return 0;
}
