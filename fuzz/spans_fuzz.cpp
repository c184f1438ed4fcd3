// libFuzzer target: the raw scan of a body's history list against the parser.
//
// For every input: the scan never reads out of bounds and its spans are ordered and
// inside the text. For an input that parses as an object whose scan succeeds: the
// list has as many elements as the scan found, and each element's text parses alone
// to the same tree as the list's element (what reuse by raw bytes relies on).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kevoproxy/json/parse.h"
#include "kevoproxy/json/spans.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "spans_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kevo::json;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::optional<ListSpans> spans = findListSpans(in, "messages", {"model"});
  if (!spans) return 0;
  check(spans->open < spans->close && spans->close < in.size(), "list inside the text");
  size_t at = spans->open;
  for (const Span& e : spans->elements) {
    check(at < e.begin && e.begin < e.end && e.end <= spans->close, "elements in order");
    at = e.end;
  }
  const std::optional<Value> root = parse(in);
  if (!root || !root->isObject()) return 0;
  const Value* list = root->find("messages");
  check(list && list->isArray(), "the scanned list is the parsed one");
  check(list->arr().size() == spans->elements.size(), "as many elements");
  for (size_t i = 0; i < spans->elements.size(); ++i) {
    const std::optional<Value> alone = parse(spans->elements[i].of(in));
    check(alone && *alone == list->arr()[i], "an element parses alone to the same tree");
  }
  return 0;
}
