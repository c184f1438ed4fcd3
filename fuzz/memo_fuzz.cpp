// libFuzzer target: the memo never changes a result.
//
// The first two bytes pick settings, the rest is a request body (and, for the
// direct checks, a tool output). Each input runs with the memo off, then on twice
// (a miss, then a hit); the memo is shared by all inputs and settings of the run, so
// a setting or flag missing from a key shows as a wrong answer for a later input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kevoproxy/transform/chat.h"
#include "kevoproxy/transform/memo.h"
#include "kevoproxy/transform/prune.h"
#include "kevoproxy/transform/redact.h"
#include "kevoproxy/util/log.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "memo_fuzz: %s\n", what);
    abort();
  }
}

const kevo::transform::ChatRequest kReq{"POST", "/v1/chat/completions", "", "default",
                                        "http://127.0.0.1:8888"};

kevo::Settings pick(uint8_t a, uint8_t b) {
  static constexpr int64_t kMaxTool[] = {40, 300, 6000, 0};
  static constexpr int64_t kHeadTail[] = {7, 100, 1500, 0};
  kevo::Settings s;
  s.keepRecent = a & 7;
  s.maxToolChars = kMaxTool[(a >> 3) & 3];
  s.headTail = kHeadTail[(a >> 5) & 3];
  s.filterToolOutput = b & 1;
  s.redactSecrets = b & 2;
  s.stripReasoning = b & 4;
  s.pruneBatchTokens = (b & 64) ? 50 : 8192;
  s.pruneRunKeepTokens = (b & 128) ? 30 : 0;
  s.pruneArchive = false;  // the request path would write the archive file
  return s;
}

struct Run {
  std::string body;
  kevo::transform::ChatOutcome out;
};

Run chat(std::string_view in, const kevo::Settings& s, bool caching) {
  Run r{std::string(in), {}};
  kevo::transform::ChatRequest req = kReq;
  // A conversation whose governor defers every cut: only what it remembers changes.
  struct Deferring : kevo::transform::Conversation {
    void begin(const kevo::json::Array&, std::string_view,
               kevo::transform::Remembered& m) override {
      m.governor = [](const kevo::transform::CutEstimate&) { return false; };
    }
    void end(kevo::transform::Remembered&) override {}
  } deferring;
  if (caching) req.conversation = &deferring;
  r.out = kevo::transform::transformRequest(req, r.body, s);
  return r;
}

bool same(const kevo::transform::OutputDecision& a, const kevo::transform::OutputDecision& b) {
  return a.text == b.text && a.tally == b.tally && a.archive == b.archive;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kevo::log::init("/dev/null", false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const kevo::Settings s = pick(data[0], data[1]);
  const bool caching = data[1] & 32;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  using namespace kevo::transform;

  setMemoEnabled(false);
  const Run want = chat(in, s, caching);
  const std::string masked = redactText(in);
  // The output rules on the input as a tool output, the archive flag both ways; the
  // call key is the input's first line.
  const std::string key = std::string("bash\0", 5) + std::string(in.substr(0, in.find('\n')));
  OutputCase c;
  c.text = in;
  c.key = key;
  c.errorFlag = data[1] & 8;
  c.leaveMarked = data[1] & 16;
  kevo::Settings archiving = s;
  archiving.pruneArchive = true;
  const OutputDecision plain = pruneOutput(c, s);
  const OutputDecision plainArchiving = pruneOutput(c, archiving);

  setMemoEnabled(true);
  for (int pass = 0; pass < 2; ++pass) {
    const Run got = chat(in, s, caching);
    check(got.body == want.body, "the body differs with the memo");
    check(got.out.summarized == want.out.summarized && got.out.notice == want.out.notice,
          "the outcome differs with the memo");
    check(redactText(in) == masked, "masking differs with the memo");
    check(same(pruneOutputMemo(c, s), plain), "an output decision differs with the memo");
    check(same(pruneOutputMemo(c, archiving), plainArchiving),
          "an archiving output decision differs with the memo");
  }
  return 0;
}
